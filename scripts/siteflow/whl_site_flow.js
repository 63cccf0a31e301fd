// WHL site flow: what the flow knows about the stages of WHL's tracking site.
// The search form opens the results in popup pages (a list, a shipment detail
// and a container's movements); each stage is recognised by its address and
// rebuilt as a small table of the cells a reader sees. The same text runs in
// the carrier page (the relay captures each stage) and in the host (the port
// messages check each stage's address and ask for the next one). Every member
// answers null, false or text instead of throwing.
(function registerWhlSiteFlow(root) {
  "use strict";

  const base = "/views/cargo_track_v2/";
  const referencePattern = /^(?=.{8,18}$)(?:[A-Z0-9]*GX[A-Z0-9]*|\d{3}G\d{6})$/;
  const containerPattern = /^[A-Z]{4}\d{7}$/;
  const excluded = "script,style,noscript,input,textarea,select,iframe,[hidden],[aria-hidden='true']";
  const MAX_URL = 4096;
  const MAX_ROWS = 200;
  const MAX_CELLS = 12;
  const MAX_CELL = 256;
  const MAX_DESCRIBED_KEYS = 8;
  const MAX_DESCRIPTION = 160;
  const PLACE_ROWS = ["place of receipt", "port of loading", "port of discharging", "place of delivery"];

  function clean(value) {
    return String(value === undefined || value === null ? "" : value).replace(/\s+/g, " ").trim();
  }

  function reference(value) {
    return clean(value).replace(/\s+/g, "").toUpperCase();
  }

  function parse(rawUrl) {
    if (typeof rawUrl !== "string" || rawUrl.length > MAX_URL) {
      return null;
    }
    try {
      return new URL(rawUrl);
    } catch (error) {
      return null;
    }
  }

  // The path with its ";" session segments removed.
  function plainPath(url) {
    return url.pathname.replace(/;[^/]*/g, "");
  }

  function sorted(list) {
    return list.slice().sort();
  }

  // The URL's query keys (duplicates counted) are exactly `keys`.
  function exactKeys(url, keys) {
    const found = sorted(Array.from(url.searchParams.keys()));
    const wanted = sorted(keys);
    return found.length === wanted.length && found.every((key, index) => key === wanted[index]);
  }

  function escapeCell(text) {
    return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  }

  function createSiteFlow(origin) {
    const homeUrl = origin + "/";
    const searchUrl = origin + base + "cargoTrack.xhtml";

    function onOrigin(url) {
      return url !== null && url.origin === origin && url.username === "" && url.password === "";
    }

    // ---- Reading a page as a reader sees it

    function hiddenStyle(element) {
      const style = element.style;
      if (style && (style.display === "none" || style.visibility === "hidden")) {
        return true;
      }
      const view = element.ownerDocument ? element.ownerDocument.defaultView : null;
      if (!view || typeof view.getComputedStyle !== "function") {
        return false;
      }
      const computed = view.getComputedStyle(element);
      return computed.display === "none" || computed.visibility === "hidden" || computed.visibility === "collapse";
    }

    function visible(element) {
      for (let node = element; node !== null && node !== undefined && node.nodeType === 1;
        node = node.parentElement) {
        if (node.matches(excluded) || hiddenStyle(node)) {
          return false;
        }
      }
      return true;
    }

    // The clean text of the element without the descendants a reader does not
    // see (judged on the connected elements, not on the copy).
    function text(element) {
      if (!element || !visible(element)) {
        return "";
      }
      const copy = element.cloneNode(true);
      const originals = Array.from(element.querySelectorAll("*"));
      const copies = Array.from(copy.querySelectorAll("*"));
      const hidden = copies.filter((node, index) => !visible(originals[index]));
      for (const node of hidden) {
        node.remove();
      }
      return clean(copy.textContent);
    }

    function cells(row) {
      if (!visible(row)) {
        return [];
      }
      return Array.from(row.children).filter((cell) => cell.tagName === "TD" || cell.tagName === "TH").map(text);
    }

    function table(rows) {
      if (rows.length === 0 || rows.length > MAX_ROWS ||
          rows.some((row) => row.length > MAX_CELLS || row.some((cell) => cell.length > MAX_CELL))) {
        return null;
      }
      return '<table class="tbl-list"><tbody>' +
        rows.map((row) => "<tr>" + row.map((cell) => "<td>" + escapeCell(cell) + "</td>").join("") + "</tr>")
          .join("") +
        "</tbody></table>";
    }

    function linkWithText(row, label) {
      for (const link of Array.from(row.querySelectorAll("a"))) {
        if (visible(link) && text(link) === label) {
          return link;
        }
      }
      return null;
    }

    function listRows(doc) {
      return Array.from(doc.querySelectorAll("table.tbl-list tr"));
    }

    function projectList(doc, expectedReference, queryType) {
      const found = listRows(doc).filter((row) => {
        const values = cells(row);
        return values.length >= 2 && /^\d+$/.test(values[0]) && reference(values[1]) === expectedReference;
      });
      if (found.length !== 1) {
        return null;
      }
      const next = linkWithText(found[0], queryType === "booking" ? "Booking Data" : "B/L Data");
      const html = table([cells(found[0]).slice(0, 5)]);
      return next === null || html === null ? null : { html, next };
    }

    function projectDetail(doc, expectedReference, queryType) {
      const label = queryType === "booking" ? /^(?:Booking no\.|Book No\.)$/i : /^BL no\.$/i;
      const rows = Array.from(doc.querySelectorAll("tr"));
      const named = [];
      for (const row of rows) {
        const values = cells(row);
        values.forEach((value, index) => {
          if (label.test(value)) {
            named.push(reference(values[index + 1]));
          }
        });
      }
      if (named.length === 0 || named.some((value) => value !== expectedReference)) {
        return null;
      }
      const containers = listRows(doc).filter((row) => {
        const values = cells(row);
        return values.length >= 2 && /^\d+$/.test(values[0]) && containerPattern.test(reference(values[1]));
      });
      if (containers.length === 0) {
        return null;
      }
      const containerNo = reference(cells(containers[0])[1]);
      const next = linkWithText(containers[0], containerNo);
      const detailRows = [];
      let loading = false;
      let discharging = false;
      for (const row of rows) {
        const values = cells(row);
        const name = values[0];
        if (name === undefined) {
          continue;
        }
        const at = (index, empty) => (values[index] === undefined ? empty : values[index]);
        if (/^(?:BL|Booking|Book) no\.$/i.test(name)) {
          detailRows.push(values.slice(0, 2));
        } else if (name === "Vessel Name") {
          const row2 = [name, at(1, "")];
          if (values[2] === "Voyage") {
            row2.push(values[2], at(3, ""));
          }
          detailRows.push(row2);
        } else if (PLACE_ROWS.indexOf(name.toLowerCase()) !== -1) {
          // A fixed ignored column keeps the positions the consumer reads.
          detailRows.push([name, at(1, ""), at(2, "") === "" ? "-" : values[2], "-", at(4, "")]);
          if (name.toLowerCase() === "port of loading" && at(1, "") !== "") {
            loading = true;
          }
          if (name.toLowerCase() === "port of discharging" && at(1, "") !== "") {
            discharging = true;
          }
        }
      }
      if (!loading || !discharging) {
        return null;
      }
      const html = table(detailRows.concat(containers.map((row) => cells(row).slice(0, 4))));
      return html === null || next === null ? null : { html, next, containerNo };
    }

    function projectMovement(doc, expectedContainer) {
      if (typeof expectedContainer !== "string" || !containerPattern.test(expectedContainer)) {
        return null;
      }
      const heading = Array.from(doc.querySelectorAll("a.subtitle"))
        .find((link) => visible(link) && /^Ctnr No\.\s*:/i.test(text(link)));
      const named = heading ? /^Ctnr No\.\s*:\s*([A-Z]{4}\d{7})$/i.exec(text(heading)) : null;
      if (named === null || named[1] !== expectedContainer) {
        return null;
      }
      const rows = listRows(doc).map(cells).filter((values) => values.length > 0 &&
        /^\d{4}\/\d{2}\/\d{2}/.test(values[0])).map((values) => values.slice(0, 5));
      const moves = table(rows);
      return moves === null ? null
        : { html: "<p>" + expectedContainer + "</p>" + moves, containerNo: expectedContainer, next: null };
    }

    // The stage's capture of the page: {html, next, containerNo?}, or null.
    function project(doc, stage, expectedReference, queryType, expectedContainer) {
      try {
        if (typeof expectedReference !== "string" || !referencePattern.test(expectedReference) || !doc) {
          return null;
        }
        switch (stage) {
          case "list":
            return projectList(doc, expectedReference, queryType);
          case "detail":
            return projectDetail(doc, expectedReference, queryType);
          case "movement":
            return projectMovement(doc, expectedContainer);
          default:
            return null;
        }
      } catch (error) {
        return null;
      }
    }

    // ---- Addresses

    function pageStage(rawUrl, queryType, expectedReference, containerNo) {
      try {
        const url = parse(rawUrl);
        if (!onOrigin(url) || typeof expectedReference !== "string" || !referencePattern.test(expectedReference)) {
          return null;
        }
        const path = plainPath(url);
        if (path.indexOf("/views/error/") === 0) {
          return null;
        }
        if (path.indexOf(base) !== 0 || path === base + "cargoTrack.xhtml") {
          return "search";
        }
        if (url.href.indexOf("#") !== -1) {
          return null;
        }
        const name = path.slice(base.length);
        const detail = queryType === "booking" ? "booking" : "bl";
        const params = url.searchParams;
        if (name === "tracking_data_page_by_" + detail + "_redirect.xhtml") {
          return exactKeys(url, ["ref_no", "ref_type"]) && params.get("ref_no") === expectedReference &&
            params.get("ref_type") === (queryType === "booking" ? "BKG" : "MFT") ? "detail" : null;
        }
        if (name === "tracking_movement_list_redirect.xhtml") {
          return exactKeys(url, ["ctnr_no", "ref_no"]) && params.get("ref_no") === expectedReference &&
            typeof containerNo === "string" && params.get("ctnr_no") === containerNo ? "movement" : null;
        }
        if (!exactKeys(url, ["file_num", "parent_id", "top_file_num"]) ||
            !["file_num", "parent_id", "top_file_num"].every((key) => /^\d+$/.test(params.get(key)))) {
          return null;
        }
        if (name === "tracking_data_list.xhtml") {
          return "list";
        }
        if (name === "tracking_data_page_by_" + detail + ".xhtml") {
          return "detail";
        }
        return name === "tracking_movement_list.xhtml" ? "movement" : null;
      } catch (error) {
        return null;
      }
    }

    function detailUrl(queryType, expectedReference) {
      const value = reference(expectedReference);
      if (!referencePattern.test(value) || (queryType !== "bl" && queryType !== "booking")) {
        return null;
      }
      const detail = queryType === "booking" ? "booking" : "bl";
      return origin + base + "tracking_data_page_by_" + detail + "_redirect.xhtml?ref_no=" +
        encodeURIComponent(value) + "&ref_type=" + (queryType === "booking" ? "BKG" : "MFT");
    }

    // The popup stages are opened through the site's own redirect addresses:
    // the list's links open new windows only from a person's click.
    function movementUrl(expectedReference, containerNo) {
      const value = reference(expectedReference);
      const container = reference(containerNo);
      if (!referencePattern.test(value) || !containerPattern.test(container)) {
        return null;
      }
      return origin + base + "tracking_movement_list_redirect.xhtml?ctnr_no=" + encodeURIComponent(container) +
        "&ref_no=" + encodeURIComponent(value);
    }

    function busyPage(rawUrl) {
      const url = parse(rawUrl);
      return onOrigin(url) && plainPath(url) === "/views/error/busy.xhtml";
    }

    // The address without values: path (";" segments cut to ";"), sorted
    // query keys and a fragment mark.
    function describeUrl(rawUrl) {
      const url = parse(rawUrl);
      if (url === null) {
        return "invalid";
      }
      if (url.origin !== origin) {
        return "other-origin";
      }
      let described = url.pathname.replace(/;[^/]*/g, ";");
      const keys = sorted(Array.from(new Set(url.searchParams.keys()))).slice(0, MAX_DESCRIBED_KEYS);
      if (keys.length > 0) {
        described += "?" + keys.join(",");
      }
      if (url.href.indexOf("#") !== -1) {
        described += "#";
      }
      return described.slice(0, MAX_DESCRIPTION);
    }

    return Object.freeze({
      busyPage,
      describeUrl,
      detailUrl,
      homeUrl,
      movementUrl,
      origin,
      pageStage,
      project,
      searchUrl,
    });
  }

  const whl = createSiteFlow("@ORIGIN(site.WHL)@");
  const flows = Object.freeze({ WHL: whl });
  root.QUOLVAT_WHL_SITE_FLOW = whl;
  root.QUOLVAT_SITE_FLOWS = flows;
  if (typeof module === "object" && module !== null && module.exports) {
    module.exports = flows;
  }
})(globalThis);
