// RCL capture: recognises, bounds and projects the answer of RCL's cargo
// tracking API, and finds the site's search box and button. The same text runs
// in the carrier page (the relay fills the form and relays the answer) and in
// the host (capture judging checks the answer again through validatedResult).
// Every projection keeps named fields only, caps texts at 256 characters and
// lists at fixed lengths, and refuses the whole record when anything does not
// fit, so it can run again on its own output.
(function registerRclCapture(root) {
  "use strict";

  const endpoint = "@ORIGIN(site.RCL)@/CargoTracking/cargoApi/cargoTracking";
  const topFields = ["bookingNo", "eta", "etd", "pol", "pol_code", "pod", "pod_code", "fk_vessel", "load_voyage"];
  const rowFields = ["bkgNo", "blNo", "containerNo"];
  const movementFields = ["activityName", "containerStatus", "date", "movementType", "location", "port", "portCode"];
  const sailingKey = /vessel|voyage|vsl|voy/i;
  const refusedKey =
    /token|secret|password|credential|cookie|auth|session|csrf|xsrf|nonce|jwt|bearer|sensor|viewstate|email|phone|mobile|customer|shipper|consignee/i;
  const dropReasons = [
    "none",
    "body_size",
    "body_read",
    "content_type",
    "invalid_json",
    "invalid_payload",
    "reference_mismatch",
    "capture_rule",
    "challenge",
  ];
  const sizeBuckets = ["unknown", "under_16k", "under_256k", "under_1m", "over_1m"];
  const containerPattern = /^[A-Z]{4}\d{7}$/;
  const limitText = /number\s+of\s+tracking\s+limit\s+exceeded\s+for\s+this\s+input/i;
  const MAX_TEXT = 256;
  const MAX_ROWS = 200;
  const MAX_MOVES = 200;
  const MAX_MOVE_KEYS = 20;
  const MAX_BYTES = 1000000;

  function object(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function normalize(value) {
    return typeof value === "string" ? value.trim().toUpperCase().replace(/\s+/g, "") : "";
  }

  function bytesWithin(value) {
    try {
      return new TextEncoder().encode(JSON.stringify(value)).length <= MAX_BYTES;
    } catch (error) {
      return false;
    }
  }

  function isStatus(value, low, high) {
    return Number.isInteger(value) && value >= low && value <= high;
  }

  function sizeBucket(bytes) {
    if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) {
      return "unknown";
    }
    if (bytes <= 16384) {
      return "under_16k";
    }
    if (bytes <= 262144) {
      return "under_256k";
    }
    if (bytes <= MAX_BYTES) {
      return "under_1m";
    }
    return "over_1m";
  }

  function observation(value) {
    if (!object(value) || !isStatus(value.lastStatus, 200, 599) ||
        dropReasons.indexOf(value.dropReason) === -1 || sizeBuckets.indexOf(value.sizeBucket) === -1) {
      return null;
    }
    return { lastStatus: value.lastStatus, dropReason: value.dropReason, sizeBucket: value.sizeBucket };
  }

  function referenceLimited(status, payload) {
    if (status === 429) {
      return true;
    }
    if (object(payload) && payload.referenceLimited === true) {
      return true;
    }
    let text;
    try {
      text = typeof payload === "string" ? payload : JSON.stringify(payload);
    } catch (error) {
      return false;
    }
    return typeof text === "string" && text.length <= MAX_BYTES && limitText.test(text);
  }

  function matchesEndpoint(method, rawUrl) {
    return method === "POST" && rawUrl === endpoint;
  }

  // The allowed keys of `value`, each a text of at most 256 characters, copied
  // trimmed; null when `value` is not an object or any of them does not fit.
  function fields(value, allowed) {
    if (!object(value)) {
      return null;
    }
    const out = {};
    for (const key of allowed) {
      const item = value[key];
      if (item === undefined || item === null) {
        continue;
      }
      if (typeof item !== "string" || item.length > MAX_TEXT) {
        return null;
      }
      out[key] = item.trim();
    }
    return out;
  }

  function projectMovement(move) {
    const out = fields(move, movementFields);
    if (out === null) {
      return null;
    }
    for (const key of Object.keys(move)) {
      if (movementFields.indexOf(key) !== -1 || key.length > 64 || !sailingKey.test(key) || refusedKey.test(key)) {
        continue;
      }
      const item = move[key];
      if (typeof item !== "string" || item.length > MAX_TEXT) {
        continue;
      }
      if (Object.keys(out).length >= MAX_MOVE_KEYS) {
        return null;
      }
      out[key] = item.trim();
    }
    return out;
  }

  function project(payload) {
    const out = fields(payload, topFields);
    if (out === null) {
      return null;
    }
    const list = payload.containerList;
    if (!Array.isArray(list) || list.length < 1 || list.length > MAX_ROWS) {
      return null;
    }
    const rows = [];
    for (const entry of list) {
      const row = fields(entry, rowFields);
      if (row === null || !containerPattern.test(normalize(row.containerNo).replace(/-/g, ""))) {
        return null;
      }
      row.movementDetails = [];
      const moves = entry.movementDetails;
      if (moves !== undefined && moves !== null) {
        if (!Array.isArray(moves) || moves.length > MAX_MOVES) {
          return null;
        }
        for (const move of moves) {
          const projected = projectMovement(move);
          if (projected === null) {
            return null;
          }
          row.movementDetails.push(projected);
        }
      }
      rows.push(row);
    }
    out.containerList = rows;
    return bytesWithin(out) ? out : null;
  }

  function matchesReference(payload, queryType, reference) {
    if (!object(payload) || (queryType !== "bl" && queryType !== "booking") ||
        typeof reference !== "string" || reference === "" || normalize(reference) !== reference) {
      return false;
    }
    const rows = payload.containerList;
    if (!Array.isArray(rows) || rows.length === 0 || !rows.every(object)) {
      return false;
    }
    const combined = typeof payload.bookingNo === "string" ? payload.bookingNo.trim().split("/") : [];
    if (combined.length > 2) {
      return false;
    }
    let matched = false;
    const fieldsByPart = ["blNo", "bkgNo"];
    for (let part = 0; part < fieldsByPart.length; part += 1) {
      const field = fieldsByPart[part];
      let observed = normalize(combined[part]);
      for (const row of rows) {
        const value = normalize(row[field]);
        if (value === "") {
          continue;
        }
        if (observed !== "" && observed !== value) {
          return false;
        }
        observed = value;
      }
      if (observed !== "" && observed === reference) {
        matched = true;
      }
    }
    return matched;
  }

  function jsonContentType(value) {
    return typeof value === "string" && value.split(";")[0].trim().toLowerCase() === "application/json";
  }

  function validatedResult(result, queryType, reference) {
    if (!object(result) || !matchesEndpoint(result.method, result.url) || !jsonContentType(result.contentType) ||
        !isStatus(result.status, 200, 599)) {
      return null;
    }
    const answer = (payload) => ({
      contentType: "application/json",
      method: "POST",
      payload,
      status: result.status,
      url: endpoint,
    });
    if (referenceLimited(result.status, result.payload)) {
      return answer({ referenceLimited: true });
    }
    if (result.status >= 300) {
      return answer(null);
    }
    const payload = project(result.payload);
    if (payload === null || !matchesReference(payload, queryType, reference)) {
      return null;
    }
    return answer(payload);
  }

  // A control a person can see and reach: shown through every ancestor, with a
  // box inside the viewport, and on top at its centre.
  function visible(element) {
    if (!element || !element.isConnected) {
      return false;
    }
    const view = element.ownerDocument.defaultView;
    for (let node = element; node !== null && node.nodeType === 1; node = node.parentElement) {
      const style = view.getComputedStyle(node);
      if (style.display === "none" || style.visibility !== "visible" || Number(style.opacity) === 0) {
        return false;
      }
    }
    const box = element.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0) || box.left < 0 || box.top < 0 ||
        box.right > view.innerWidth || box.bottom > view.innerHeight) {
      return false;
    }
    const top = element.ownerDocument.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return top !== null && (top === element || element.contains(top));
  }

  function referenceInput(document) {
    const found = document.querySelectorAll('input[placeholder="Input either BL, BKG or CNTR No"]');
    if (found.length !== 1) {
      return null;
    }
    const input = found[0];
    const view = document.defaultView;
    if (!(input instanceof view.HTMLInputElement) || input.type !== "text" || input.disabled || input.readOnly ||
        !visible(input)) {
      return null;
    }
    return input;
  }

  function searchButton(document, input) {
    if (!input || !input.parentElement) {
      return null;
    }
    const parent = input.parentElement;
    const found = parent.querySelectorAll("button.searchBtnImg");
    if (found.length !== 1) {
      return null;
    }
    const button = found[0];
    const view = document.defaultView;
    if (!(button instanceof view.HTMLButtonElement) || button.parentElement !== parent || !visible(button)) {
      return null;
    }
    return button;
  }

  function canSubmit(document, input, button, reference) {
    return referenceInput(document) === input && searchButton(document, input) === button &&
      input.value === reference && !button.disabled && button.getAttribute("aria-disabled") !== "true";
  }

  const capture = Object.freeze({
    endpoint,
    observation,
    sizeBucket,
    referenceLimited,
    matchesEndpoint,
    matchesReference,
    project,
    validatedResult,
    referenceInput,
    searchButton,
    canSubmit,
  });

  root.QUOLVAT_RCL_CAPTURE = capture;
  if (typeof module === "object" && module !== null && module.exports) {
    module.exports = capture;
  }
})(globalThis);
