// Detail stages of the carrier relay: the second screens of HLC and IAL. The
// relay calls `create` with its shared functions and asks the stages which
// capture rule may answer in this document, how a slot binds to the reference,
// and what to do after each capture (press HLC's Details button, follow IAL's
// detail and history links). Every stage re-reads the live document at each
// use and reports to the host only through the relay's runtime messaging; no
// text of the carrier's page goes into a report.
(function registerRelayStages(root) {
  "use strict";

  const CONTAINER = /^[A-Z]{4}\d{7}$/;
  // The native fetch adapter's collector hook, on the private namespace.
  const COLLECTOR_HOOK = Symbol.for("3vek.native.hlc.collector");

  const HLC_FORM = "#tracing_by_booking_f";
  const HLC_LIST_SLOT = "tracking-result";
  const HLC_DETAIL_SLOT = "tracking-detail";
  const HLC_DETAIL_HEADING = "Tracing by Container";
  const HLC_MOVEMENT_COLUMNS = ["Status", "Place of Activity", "Date", "Time", "Transport", "Voyage No."];
  const HLC_POLL_MS = 150;
  const HLC_SETTLE_MS = 6000;
  const HLC_RESUBMIT_WAIT_MS = 1500;
  const HLC_ROW_PRESSES = 3;
  const HLC_MAX_ROWS = 128;
  const HLC_OBSERVED_STEPS = ["no-row", "radio-unchecked", "button-missing", "button-disabled"];
  const HLC_OBSERVATION = /^[A-Za-z0-9=;,._-]{1,200}$/;
  const HLC_BOOKING_INPUT = "#tracing_by_booking_f\\:hl12";
  const HLC_BILL_INPUT = "#tracing_by_booking_f\\:hl16";

  const DECLARED_POLL_MS = 150;
  const DECLARED_SETTLE_MS = 18000;
  const DECLARED_UNFOLD_MS = 5000;
  const DECLARED_MAX_REPORTS = 24;
  const DECLARED_MAX_SECTIONS = 16;
  const DECLARED_MAX_BLOCKS = 200;
  const DECLARED_MAX_TEXT_TOUCH = 400;
  const DECLARED_MAX_SCRIPTS = 8;
  const CMA_READY_STABLE_MS = 300;
  const CMA_REPRESS_AFTER_MS = 3000;
  const CMA_PRESS_LIMIT = 2;
  const CMA_SUMMARY_DROPS = "article.result-card .result-card--actions, article.result-card .result-card--details";
  const CMA_SHOWS_RESULT = "main#shipmenttracking section#multiresultssection, article.result-card";
  const CMA_SHOWS_ANYTHING = CMA_SHOWS_RESULT + ", main#shipmenttracking section#trackingsearchsection";

  const IAL_DETAIL_PATH = "/service/containerdetail";
  const IAL_HISTORY_PATH = "/service/containerhistory";
  const IAL_LIST_SLOT = "tracking-dom";
  const IAL_DETAIL_SLOT = "tracking-detail";
  const IAL_HISTORY_SLOT = "tracking-history";
  const IAL_MAX_LINKS = 20;
  const IAL_MAX_TABLES = 16;
  const IAL_MAX_ROWS = 201;
  const IAL_MAX_URL = 2048;
  const IAL_HISTORY_HEADINGS = ["EVENTDATE", "DEPOT", "PORT", "EVENTDESCRIPTION", "VOYAGE", "VESSELNAME", "VESSELCODE"];
  const IAL_SHOW_DETAIL = /^\(\s*show\s+detail\s*\)$/i;
  const IAL_SHOW_HISTORY = /^\(?\s*show\s+history\s*\)?$/i;

  function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  function displayNone(element) {
    return element.ownerDocument.defaultView.getComputedStyle(element).display === "none";
  }

  function lowerPath() {
    return location.pathname.toLowerCase().replace(/\/+$/, "");
  }

  function create(shared) {
    const { carrier, comparable, comparableActiveReference, plainText, referenceText } = shared;
    const declared = shared.declaredDetail || null;
    const cmaPlatform = shared.cmaPlatform === true;
    let boundFlow = null;

    // ---- HLC

    const hlc = {
      collectorSent: new Set(),
      generation: 0,
      selectedContainerNo: null,
      listCapturedAt: null,
    };

    // Each point once per document, through the adapter's collector hook.
    function traceHlcCollector(point) {
      const hook = root[COLLECTOR_HOOK];
      if (carrier !== "HLC" || hlc.collectorSent.has(point) || typeof hook !== "function") {
        return;
      }
      hlc.collectorSent.add(point);
      try {
        hook(point);
      } catch (error) {
        // A collector point is diagnostics only; the stage goes on without it.
      }
    }

    function hlcForm() {
      return document.querySelector(HLC_FORM);
    }

    function hlcListDocument() {
      const form = hlcForm();
      return form !== null && form.querySelector("table.hl-tbl.single-select") !== null;
    }

    function headerCells(thead) {
      return Array.from(thead.querySelectorAll("th")).map((cell) => plainText(cell));
    }

    function movementTable(form) {
      for (const table of Array.from(form.querySelectorAll("table.hl-tbl")).slice(0, 8)) {
        const heads = Array.from(table.children).filter((child) =>
          child.tagName === "THEAD" && !child.classList.contains("tableFloatingHeader"));
        if (heads.length !== 1) {
          continue;
        }
        const cells = headerCells(heads[0]);
        if (cells.length === HLC_MOVEMENT_COLUMNS.length &&
            cells.every((text, index) => text === HLC_MOVEMENT_COLUMNS[index])) {
          return table;
        }
      }
      return null;
    }

    function hlcDetailDocument() {
      const form = hlcForm();
      let point = "detail_document";
      if (form === null) {
        point = "form_missing";
      } else if (form.querySelector("table.hl-tbl.single-select") !== null) {
        point = "list_document";
      } else if (plainText(form.querySelector("h1")) !== HLC_DETAIL_HEADING) {
        point = "detail_heading_missing";
      } else if (movementTable(form) === null) {
        point = "movement_headers_missing";
      }
      traceHlcCollector(point);
      return point === "detail_document";
    }

    function cellContainer(cell) {
      const text = comparable(cell.textContent);
      return CONTAINER.test(text) && !displayNone(cell) ? text : null;
    }

    function rowContainer(row) {
      for (const cell of Array.from(row.cells || [])) {
        const number = cellContainer(cell);
        if (number !== null) {
          return number;
        }
      }
      return null;
    }

    function candidateRows() {
      const form = hlcForm();
      if (form === null) {
        return [];
      }
      const table = form.querySelector("table.hl-tbl.single-select");
      const rows = Array.from((table || form).querySelectorAll("tr"));
      const withRadio = rows.filter((row) => row.querySelector("input[type=radio]") !== null).slice(0, HLC_MAX_ROWS);
      if (withRadio.length > 0 || table === null) {
        return withRadio;
      }
      return rows.filter((row) => rowContainer(row) !== null).slice(0, HLC_MAX_ROWS);
    }

    function announce(element) {
      element.dispatchEvent(new Event("input", { bubbles: true }));
      element.dispatchEvent(new Event("change", { bubbles: true }));
    }

    function hlcSelectRow(row) {
      const radio = row.querySelector("input[type=radio]");
      if (radio === null) {
        row.click();
        return;
      }
      const label = radio.id ? document.querySelector('label[for="' + CSS.escape(radio.id) + '"]') : null;
      for (const target of [radio, label, row]) {
        if (target === null) {
          continue;
        }
        target.click();
        if (radio.checked) {
          announce(radio);
          return;
        }
      }
    }

    function detailsButton() {
      const form = hlcForm();
      if (form === null) {
        return null;
      }
      for (const element of Array.from(form.querySelectorAll("button, input[type=submit]"))) {
        const text = element.tagName === "BUTTON" ? element.textContent : element.value;
        if (element.isConnected && String(text || "").replace(/\s+/g, "").toLowerCase() === "details") {
          return element;
        }
      }
      return null;
    }

    function buttonDisabled(button) {
      return button.disabled || button.hasAttribute("disabled") || button.getAttribute("aria-disabled") === "true";
    }

    function clamp(value, low, high) {
      return Math.max(low, Math.min(high, Math.floor(value)));
    }

    function token(text) {
      return String(text || "").slice(0, 24);
    }

    function hlcObservation() {
      const form = hlcForm();
      const table = form ? form.querySelector("table.hl-tbl.single-select") : null;
      const rows = candidateRows();
      const cap = (n) => Math.min(99, n);
      const sections = table === null ? "none"
        : Array.from(table.children).filter((c) => /^T(HEAD|FOOT|BODY)$/.test(c.tagName))
          .map((c) => c.tagName.toLowerCase()).join(",") || "none";
      let hiddenAt = "none";
      const first = rows[0];
      if (first) {
        const cell = Array.from(first.cells || []).find((c) => CONTAINER.test(comparable(c.textContent)));
        for (let node = cell || null; node !== null && node.nodeType === 1; node = node.parentElement) {
          if (displayNone(node)) {
            hiddenAt = token(node.tagName.toLowerCase()) + (node.classList[0] ? "." + token(node.classList[0]) : "");
            break;
          }
        }
      }
      const ready = ["loading", "interactive", "complete"].indexOf(document.readyState) !== -1
        ? document.readyState : "unknown";
      const since = hlc.listCapturedAt === null ? 0 : clamp(Date.now() - hlc.listCapturedAt, 0, 999999);
      const items = [
        "ready=" + ready,
        "form=" + (form ? 1 : 0),
        "list=" + (table ? 1 : 0),
        "tables=" + cap(form ? form.querySelectorAll("table").length : 0),
        "sections=" + sections,
        "rows=" + cap(rows.length),
        "radios=" + cap(form ? form.querySelectorAll("input[type=radio]").length : 0),
        "cells=" + cap(first && first.cells ? first.cells.length : 0),
        "numbered=" + cap(rows.filter((row) => rowContainer(row) !== null).length),
        "hiddenAt=" + hiddenAt,
        "since=" + since,
      ];
      const text = items.join(";");
      return HLC_OBSERVATION.test(text) ? text : undefined;
    }

    function hlcStepReport(step, containerNo) {
      const message = { kind: "HLC_DETAIL_STAGE", requestId: boundFlow.requestId, step, containerNo };
      if (HLC_OBSERVED_STEPS.indexOf(step) !== -1) {
        const observed = hlcObservation();
        if (observed !== undefined) {
          message.observed = observed;
        }
      }
      return shared.runtimeMessage(message);
    }

    // Polls for a selected row and a usable Details button; answers the button
    // and the container number, or the reason it gave up.
    async function hlcDetailGate(flow) {
      const until = Date.now() + HLC_SETTLE_MS;
      let containerNo = null;
      let presses = 0;
      let reason = "no-row";
      for (;;) {
        shared.assertFlow(flow, false);
        const rows = candidateRows();
        if (containerNo === null) {
          for (const row of rows) {
            containerNo = rowContainer(row);
            if (containerNo !== null) {
              break;
            }
          }
        }
        const row = containerNo === null ? undefined : rows.find((r) => rowContainer(r) === containerNo);
        if (row === undefined) {
          reason = "no-row";
        } else {
          const radio = row.querySelector("input[type=radio]");
          if (radio !== null && !radio.checked) {
            reason = "radio-unchecked";
            if (presses < HLC_ROW_PRESSES) {
              presses += 1;
              hlcSelectRow(row);
            }
          } else {
            if (radio === null && presses === 0) {
              presses += 1;
              hlcSelectRow(row);
            }
            const button = detailsButton();
            if (button === null) {
            reason = "button-missing";
            } else if (buttonDisabled(button)) {
              reason = "button-disabled";
            } else {
              return { button, containerNo };
            }
          }
        }
        if (Date.now() >= until) {
          return { reason, containerNo };
        }
        await sleep(HLC_POLL_MS);
      }
    }

    function challengeShown(flow) {
      return flow.challengeKind !== null && flow.challengeKind !== undefined;
    }

    async function followHlcDetail(flow) {
      const generation = ++hlc.generation;
      hlc.listCapturedAt = Date.now();
      const gate = await hlcDetailGate(flow);
      if (generation !== hlc.generation || challengeShown(flow)) {
        return;
      }
      if (!gate.button) {
        await hlcStepReport(gate.reason, gate.containerNo);
        return;
      }
      const answer = await shared.runtimeMessage({
        kind: "HLC_DETAIL_STAGE", requestId: flow.requestId, containerNo: gate.containerNo });
      if (answer === null || typeof answer !== "object" || answer.ok !== true) {
        await hlcStepReport("stage-refused", gate.containerNo);
        return;
      }
      hlc.selectedContainerNo = gate.containerNo;
      await hlcStepReport("pressed", gate.containerNo);
      if (generation !== hlc.generation || challengeShown(flow) || flow.hadChallenge) {
        return;
      }
      const button = detailsButton() || gate.button;
      button.click();
      await sleep(HLC_RESUBMIT_WAIT_MS);
      if (generation !== hlc.generation || challengeShown(flow) || !hlcListDocument()) {
        return;
      }
      const form = hlcForm();
      const live = detailsButton();
      if (form !== null && typeof form.requestSubmit === "function") {
        form.requestSubmit(live !== null && live.form === form ? live : undefined);
        await hlcStepReport("resubmitted", gate.containerNo);
      }
    }

    function containerInput(form) {
      const labels = Array.from(form.querySelectorAll("label"))
        .filter((label) => plainText(label) === "Container No.");
      if (labels.length !== 1) {
        return null;
      }
      const id = labels[0].getAttribute("for");
      if (!id) {
        return null;
      }
      const inputs = Array.from(form.ownerDocument.querySelectorAll('[id="' + CSS.escape(id) + '"]'));
      return inputs.length === 1 && inputs[0].tagName === "INPUT" &&
        (inputs[0].type === "text" || inputs[0].type === "") ? inputs[0] : null;
    }

    // Why an HLC detail element may not answer, or "detail_capture_ready".
    function hlcDetailBinding(element) {
      const form = element.matches(HLC_FORM) ? element : element.closest(HLC_FORM) || hlcForm();
      const table = form ? movementTable(form) : null;
      const dataRows = table ? Array.from(table.querySelectorAll("tbody tr")).filter((r) => r.cells.length > 0) : [];
      if (dataRows.length === 0) {
        return "movement_rows_missing";
      }
      const input = containerInput(form);
      if (input === null) {
        return "container_input_missing";
      }
      const number = comparable(input.value);
      if (!CONTAINER.test(number)) {
        return "container_format_rejected";
      }
      if (hlc.selectedContainerNo !== null && number !== hlc.selectedContainerNo) {
        return "container_binding_rejected";
      }
      return "detail_capture_ready";
    }

    function hlcSnapshot(rule, element, bindReference) {
      const capture = shared.sanitizedTargetCapture(element, location.href);
      if (!bindReference) {
        return capture;
      }
      if (rule.slot === HLC_DETAIL_SLOT) {
        if (capture === null) {
          traceHlcCollector("projection_rejected");
          return null;
        }
        if (comparableActiveReference() === "") {
          traceHlcCollector("reference_context_missing");
          return null;
        }
        const word = hlcDetailBinding(element);
        traceHlcCollector(word);
        return word === "detail_capture_ready" ? capture : null;
      }
      if (rule.slot === HLC_LIST_SLOT) {
        if (capture === null || element.querySelector("table.hl-tbl tr td") === null) {
          return null;
        }
        const wanted = comparableActiveReference();
        const byBooking = boundFlow !== null && boundFlow.queryType === "booking";
        const searched = document.querySelector(byBooking ? HLC_BOOKING_INPUT : HLC_BILL_INPUT);
        const other = document.querySelector(byBooking ? HLC_BILL_INPUT : HLC_BOOKING_INPUT);
        return wanted !== "" && searched !== null && comparable(searched.value) === wanted &&
          (other === null || comparable(other.value) === "") ? capture : null;
      }
      return undefined;
    }

    // ---- IAL

    const ial = { detailFollowed: false, stepsSent: new Set(), historyFollowed: false };

    function ialHistoryStep(flow, step) {
      if (ial.stepsSent.has(step)) {
        return;
      }
      ial.stepsSent.add(step);
      shared.reportPhase(flow.requestId, "ial-history", { step });
    }

    function ialDetailTrigger() {
      const wanted = comparableActiveReference();
      if (wanted === "") {
        return null;
      }
      for (const row of Array.from(document.querySelectorAll("tr")).slice(0, 200)) {
        if (comparable(referenceText(row)).indexOf(wanted) === -1) {
          continue;
        }
        for (const element of Array.from(row.querySelectorAll("*")).slice(0, 200)) {
          if (IAL_SHOW_DETAIL.test(referenceText(element).replace(/\s+/g, " ").trim())) {
            return element;
          }
        }
        return null;
      }
      return null;
    }

    // Follows the "(show detail)" trigger once. An anchor to another origin is
    // neither followed nor clicked: the stage ends as failed at once.
    function followIalDetail(flow) {
      const trigger = ialDetailTrigger();
      if (ial.detailFollowed || trigger === null) {
        return;
      }
      ial.detailFollowed = true;
      const href = trigger.tagName === "A" ? trigger.getAttribute("href") || "" : "";
      if (href === "") {
        trigger.click();
        return;
      }
      const address = shared.sameOriginAddress(href);
      if (address === null) {
        void shared.runtimeMessage({ kind: "DETAIL_STAGE_OBSERVED", requestId: flow.requestId,
          observed: "step=failed", reason: "detail_execution_failed" });
        void shared.runtimeMessage({ kind: "SITE_FLOW_FAILED", requestId: flow.requestId, point: "page_failed",
          reason: "detail_execution_failed" });
        return;
      }
      location.assign(address);
    }

    function headingsOf(table) {
      return Array.from(table.querySelectorAll("th")).map((cell) => comparable(referenceText(cell)));
    }

    function ialHistoryLinks(flow) {
      const wanted = comparableActiveReference();
      const links = [];
      const seen = new Set();
      const tables = Array.from(document.querySelectorAll("table")).filter((table) => {
        const heads = headingsOf(table);
        return heads.indexOf("BLNO") !== -1 && heads.indexOf("CONTAINERNO") !== -1;
      }).slice(0, IAL_MAX_TABLES);
      for (const table of tables) {
        const heads = headingsOf(table);
        const blAt = heads.indexOf("BLNO");
        const containerAt = heads.indexOf("CONTAINERNO");
        const rows = Array.from(table.querySelectorAll("tr")).filter((row) => row.querySelector("td") !== null)
          .slice(0, IAL_MAX_ROWS);
        for (const row of rows) {
          if (links.length >= IAL_MAX_LINKS) {
            return links;
          }
          const blCell = row.cells[blAt];
          const containerCell = row.cells[containerAt];
          if (!blCell || !containerCell) {
            continue;
          }
          const bl = referenceText(blCell).replace(/\(\s*show[^)]*\)/gi, "").replace(/\s+/g, "").toUpperCase();
          if (wanted === "" || bl !== wanted) {
            continue;
          }
          const anchor = Array.from(containerCell.querySelectorAll("a"))
            .find((a) => IAL_SHOW_HISTORY.test(referenceText(a).replace(/\s+/g, " ").trim()));
          const number = comparable(referenceText(containerCell).replace(/\(\s*show[^)]*\)/gi, ""));
          if (!CONTAINER.test(number) || seen.has(number) || anchor === undefined) {
            continue;
          }
          seen.add(number);
          ialHistoryStep(flow, "button");
          const address = shared.sameOriginAddress(anchor.getAttribute("href") || "");
          if (address !== null && address.length <= IAL_MAX_URL &&
              new URL(address).pathname.toLowerCase().replace(/\/+$/, "") === IAL_HISTORY_PATH) {
            links.push({ containerNo: number, url: address });
          }
        }
      }
      return links;
    }

    function ialHistoryTable(element) {
      const heads = headingsOf(element);
      const once = IAL_HISTORY_HEADINGS.every((name) => heads.filter((h) => h === name).length === 1);
      const rows = Array.from(element.querySelectorAll("tr")).filter((row) => row.querySelector("td") !== null);
      return once && rows.length <= IAL_MAX_ROWS && element.querySelector("td") !== null;
    }

    function ialSnapshot(rule, element, bindReference) {
      if (rule.slot === IAL_HISTORY_SLOT) {
        if (!ialHistoryTable(element)) {
          return null;
        }
        return shared.sanitizedTargetCapture(element, location.href);
      }
      // The list carries the history links the host reads after the detail.
      if (rule.slot === IAL_LIST_SLOT && bindReference && boundFlow !== null) {
        const wanted = comparableActiveReference();
        if (wanted === "" || comparable(referenceText(element)).indexOf(wanted) === -1) {
          return null;
        }
        const capture = shared.sanitizedTargetCapture(element, location.href);
        if (capture === null) {
          return null;
        }
        capture.ialHistoryLinks = ialHistoryLinks(boundFlow);
        return capture;
      }
      return undefined;
    }

    function ialBeforeCaptures(flow) {
      if (lowerPath() !== IAL_HISTORY_PATH) {
        return;
      }
      const tables = Array.from(document.querySelectorAll("table"));
      if (tables.length > 0) {
        ialHistoryStep(flow, "table");
      }
      if (tables.some(ialHistoryTable)) {
        ialHistoryStep(flow, "headers");
      }
    }

    function ialAfterCapture(flow, rule, answer) {
      if (rule.slot === IAL_LIST_SLOT) {
        followIalDetail(flow);
        return;
      }
      const url = answer !== null && typeof answer === "object" ? answer.ialHistoryUrl : undefined;
      if (ial.historyFollowed || typeof url !== "string") {
        return;
      }
      const address = shared.sameOriginAddress(url);
      if (address === null || new URL(address).pathname.toLowerCase().replace(/\/+$/, "") !== IAL_HISTORY_PATH) {
        return;
      }
      ial.historyFollowed = true;
      ialHistoryStep(flow, "navigate");
      location.assign(address);
    }


    // ---- WHL: the quick form on the search page, the search sent once more
    // when the form comes back after a challenge, and the popup pages.

    const whl = { context: null, query: null, popupStarted: false };

    function whlSite() {
      const flows = root.QUOLVAT_SITE_FLOWS;
      return flows && typeof flows === "object" && flows.WHL ? flows.WHL : null;
    }

    function fail(word) {
      throw new Error(word);
    }

    function answeredOk(answer) {
      return answer !== null && typeof answer === "object" && answer.ok === true;
    }

    function waitForAnswer(flow, message) {
      return root.QUOLVAT_CARRIER_RUNTIME.waitFor(shared.runtimeMessage(message), flow.controller.signal);
    }

    function whlClickable(element) {
      const view = element.ownerDocument.defaultView;
      return view !== null && element instanceof view.HTMLElement && !element.hasAttribute("disabled") &&
        element.getAttribute("aria-disabled") !== "true";
    }

    // The document and its same-origin frames' documents, outermost first (a
    // frame of another origin gives no document).
    function whlDocuments() {
      const documents = [document];
      for (let at = 0; at < documents.length && documents.length < 16; at += 1) {
        for (const frame of Array.from(documents[at].querySelectorAll("iframe, frame"))) {
          try {
            const inner = frame.contentDocument;
            if (inner && documents.indexOf(inner) === -1) {
              documents.push(inner);
            }
          } catch (error) {
            // Unreadable: no quick form to find there.
          }
        }
      }
      return documents;
    }

    // The quick form: the reference box and its search button.
    function whlQuickForm() {
      for (const doc of whlDocuments()) {
        const input = doc.querySelector("#q_ref_no1");
        const button = doc.querySelector("#quick_ctnr_query");
        if (input !== null && button !== null && whlClickable(button)) {
          return { input, button };
        }
      }
      return null;
    }

    function runWhlQuickForm(query, flow) {
      if (query.queryType !== "bl" && query.queryType !== "booking") {
        return Promise.reject(new Error("carrier_form_unavailable"));
      }
      whl.query = query;
      const siteFlow = shared.siteFlow;
      shared.reportPhase(flow.requestId, "form-progress", { point: "form_wait" });
      let until = Math.min(Date.now() + siteFlow.formReadyTimeoutMs, flow.actionDeadline);
      const find = () => {
        shared.assertFlow(flow, false);
        const form = whlQuickForm();
        if (form !== null) {
          return form;
        }
        if (Date.now() >= until) {
          fail("carrier_form_unavailable");
        }
        return shared.sleepFor(flow, Math.min(siteFlow.messageRetryIntervalMs, until - Date.now()))
          .then(() => shared.waitForChallenge(flow))
          .then((paused) => {
            if (paused) {
              until = Math.min(Date.now() + siteFlow.formReadyTimeoutMs, flow.actionDeadline);
            }
            return find();
          });
      };
      return Promise.resolve().then(find).then((form) => {
        // Unchanged: no challenge, the same controls, connected, holding the
        // reference.
        const check = () => {
          shared.assertFlow(flow, true);
          const now = whlQuickForm();
          if (shared.detectChallenge(document) !== null || now === null || now.input !== form.input ||
              now.button !== form.button || !form.input.isConnected || !form.button.isConnected ||
              form.input.value !== query.reference) {
            fail("carrier_form_unavailable");
          }
        };
        form.input.focus();
        shared.setNativeInputValue(form.input, query.reference);
        shared.reportPhase(flow.requestId, "form-progress", { point: "click_wait" });
        if (form.input.value !== query.reference || !form.input.isConnected || !form.button.isConnected) {
          fail("carrier_form_unavailable");
        }
        let granted = Promise.resolve();
        if (flow.nativeChallengeResubmit && !flow.nativeSubmitted) {
          granted = waitForAnswer(flow, { kind: "SITE_FLOW_WILL_SUBMIT", requestId: flow.requestId }).then((answer) => {
            if (!answeredOk(answer)) {
              fail("site_flow_cancelled");
            }
            flow.nativeSubmitted = true;
          });
        }
        return granted
          .then(check)
          .then(() => shared.sleepFor(flow, siteFlow.messageRetryIntervalMs))
          .then(check)
          .then(() => {
            form.button.click();
            shared.reportPhase(flow.requestId, "form-progress", { point: "after_click" });
          });
      });
    }

    // Once per flow on the search page: watches for a challenge (a page of its
    // own, or one drawn in place after the click) and, when it has cleared and
    // the quick form is back, asks the host once whether the search may be
    // sent again; a refusal ends the watch.
    function startWhlFormReturn(flow) {
      if (!flow.nativeChallengeResubmit || flow.whlFormReturn === true || whl.context === null ||
          whl.context.whlStage !== "search") {
        return;
      }
      flow.whlFormReturn = true;
      const query = whl.query || { queryType: flow.queryType, reference: whl.context.reference };
      const beat = () => {
        if (Date.now() >= flow.deadline) {
          return undefined;
        }
        return shared.sleepFor(flow, shared.siteFlow.messageRetryIntervalMs)
          .then(() => shared.waitForChallenge(flow))
          .then(() => {
            shared.assertFlow(flow, false);
            if (!flow.challengeCleared || whlQuickForm() === null) {
              return beat();
            }
            return waitForAnswer(flow, { kind: "SITE_FLOW_CHALLENGE_FORM_READY", requestId: flow.requestId })
              .then((answer) => {
                if (!answeredOk(answer) || answer.resubmit !== true) {
                  return undefined;
                }
                if (Number.isFinite(answer.formDeadline)) {
                  flow.actionDeadline = Math.min(flow.deadline, answer.formDeadline);
                }
                return runWhlQuickForm(query, flow);
              });
          });
      };
      beat().catch(() => undefined);
    }

    // One popup page (list, detail or movement): once the page shows its
    // stage, its rebuilt table goes to the host, which opens the next stage.
    function runWhlPopup(context, flow) {
      const site = whlSite();
      if (whl.popupStarted || site === null) {
        return;
      }
      whl.popupStarted = true;
      const stage = context.whlStage;
      const containerNo = typeof context.containerNo === "string" ? context.containerNo : null;
      const beat = () => {
        if (Date.now() >= flow.deadline) {
          return undefined;
        }
        return shared.waitForChallenge(flow).then(() => {
          shared.assertFlow(flow, false);
          if (site.pageStage(location.href, flow.queryType, context.reference, containerNo) !== stage) {
            return undefined;
          }
          const capture = site.project(document, stage, context.reference, flow.queryType, containerNo);
          if (capture === null) {
            return shared.sleepFor(flow, shared.siteFlow.messageRetryIntervalMs).then(beat);
          }
          return shared.runtimeMessage({
            kind: "WHL_PAGE_CAPTURE",
            requestId: flow.requestId,
            stage,
            html: capture.html,
            containerNo: typeof capture.containerNo === "string" ? capture.containerNo : null,
          });
        });
      };
      beat().catch(() => undefined);
    }

    function whlContext(flow, context) {
      whl.context = context;
      if (context.whlStage === "search") {
        if (context.resumeAfterSubmit === true) {
          startWhlFormReturn(flow);
        }
      } else if (["list", "detail", "movement"].indexOf(context.whlStage) !== -1) {
        runWhlPopup(context, flow);
      }
    }

    // ---- Declared detail stage (the CMA platform's result cards)

    const stage = {
      followed: false,
      settled: null,
      observations: 0,
      lastObservation: null,
      press: "unobserved",
      cmaPresses: 0,
      cmaPressAtMs: null,
      cmaNewDocument: true,
      cmaDeadline: null,
      directFold: "unobserved",
      directFoldUntil: 0,
    };

    function declaredSlot(name) {
      return declared !== null && typeof declared[name] === "string" ? declared[name] : null;
    }

    function settles() {
      return declared !== null && declared.settles !== null && typeof declared.settles === "object"
        ? declared.settles : null;
    }

    function safeQueryAll(rootNode, selector, limit) {
      if (typeof selector !== "string" || selector === "") {
        return [];
      }
      try {
        return Array.from(rootNode.querySelectorAll(selector)).slice(0, limit);
      } catch (error) {
        return [];
      }
    }

    // Hidden from a reader: itself or an ancestor up to (not above) `section`.
    function shownWithin(node, section) {
      for (let at = node; at !== null && at.nodeType === 1; at = at.parentElement) {
        if (at.hidden || at.getAttribute("aria-hidden") === "true") {
          return false;
        }
        const style = at.ownerDocument.defaultView.getComputedStyle(at);
        if (style.display === "none" || style.visibility === "hidden" || style.visibility === "collapse") {
          return false;
        }
        if (at === section) {
          break;
        }
      }
      return true;
    }

    function declaredBlock(touch) {
      if (touch === null || typeof touch !== "object" || typeof touch.within !== "string") {
        return document;
      }
      const blocks = safeQueryAll(document, touch.within, DECLARED_MAX_BLOCKS);
      if (touch.carryingReference !== true) {
        return blocks[0] || null;
      }
      const wanted = comparableActiveReference();
      if (wanted === "") {
        return null;
      }
      return blocks.find((block) => comparable(referenceText(block)).indexOf(wanted) !== -1) || null;
    }

    function declaredElement(touch) {
      const block = declaredBlock(touch);
      if (block === null || touch === null || typeof touch !== "object") {
        return null;
      }
      if (typeof touch.selector === "string") {
        return safeQueryAll(block, touch.selector, 1)[0] || null;
      }
      if (typeof touch.text !== "string") {
        return null;
      }
      const wanted = touch.text.replace(/\s+/g, " ").trim().toLowerCase();
      let found = null;
      for (const element of safeQueryAll(block, "*", DECLARED_MAX_TEXT_TOUCH)) {
        const printed = element.tagName === "INPUT" ? element.getAttribute("value") || "" : plainText(element);
        if (printed.replace(/\s+/g, " ").trim().toLowerCase() === wanted) {
          found = element;
        }
      }
      return found;
    }

    function pressTouch() {
      return declared !== null && declared.reach && typeof declared.reach === "object" ? declared.reach.press : null;
    }

    function declaredSections() {
      const settle = settles();
      const block = declaredBlock(pressTouch());
      return settle === null || block === null ? [] : safeQueryAll(block, settle.selector, DECLARED_MAX_SECTIONS);
    }

    function declaredSectionRecord(section) {
      const settle = settles();
      if (settle === null || settle.data === undefined || shared.declaredScriptRecord === undefined) {
        return null;
      }
      for (const script of Array.from(section.querySelectorAll("script")).slice(0, DECLARED_MAX_SCRIPTS)) {
        let record = null;
        try {
          record = shared.declaredScriptRecord(settle.data, script.textContent || "");
        } catch (error) {
          record = null;
        }
        if (record !== null && record !== undefined) {
          return record;
        }
      }
      return null;
    }

    function shownCount(section, selector) {
      return safeQueryAll(section, selector, DECLARED_MAX_SECTIONS).filter((node) => shownWithin(node, section)).length;
    }

    function hasWithoutClass(section) {
      const settle = settles();
      return settle !== null && typeof settle.withoutClass === "string" && section.classList.contains(settle.withoutClass);
    }

    function declaredSectionDrawn(section) {
      const settle = settles();
      if (hasWithoutClass(section)) {
        return false;
      }
      if (declaredSectionRecord(section) !== null) {
        return true;
      }
      if (shownCount(section, settle.placeholder) > 0 || shownCount(section, settle.filledBy) === 0) {
        return false;
      }
      return section.children.length > 0 || plainText(section) !== "";
    }

    function declaredSettledPanel() {
      return declaredSections().find(declaredSectionDrawn) || null;
    }

    // The first section still waiting for its content.
    function sectionStalled() {
      const settle = settles();
      const section = declaredSections()[0];
      if (section === undefined) {
        return false;
      }
      return hasWithoutClass(section) || shownCount(section, settle.placeholder) > 0 ||
        (declaredSectionRecord(section) === null && shownCount(section, settle.filledBy) === 0);
    }

    function clampMs(value) {
      return Math.max(0, Math.min(999999, Math.floor(value)));
    }

    function readyWord() {
      return ["loading", "interactive", "complete"].indexOf(document.readyState) !== -1 ? document.readyState : "unknown";
    }

    // A report of where the stage is; no text of the page goes into it.
    function reportDeclaredDetail(flow, step, section, fold, final, reason) {
      const settle = settles() || {};
      const shown = section ? shownWithin(section, section) : false;
      const items = [
        "step=" + step,
        "section=" + (section ? 1 : 0),
        "hidden=" + (section && !shown ? 1 : 0),
        "loader=" + (section && shownCount(section, settle.placeholder) > 0 ? 1 : 0),
        "rows=" + (section ? shownCount(section, settle.filledBy) : 0),
        "nested=" + (section && settle.unfold ? shownCount(section, settle.unfold.filledBy) : 0),
        "data=" + (section && declaredSectionRecord(section) !== null ? 1 : 0),
        "unfold=" + (fold || "none"),
      ];
      const since = stage.cmaPressAtMs === null ? 0 : clampMs(performance.now() - stage.cmaPressAtMs);
      if (cmaPlatform) {
        items.push("pressMs=" + (stage.cmaPressAtMs === null ? 0 : clampMs(stage.cmaPressAtMs)),
          "presses=" + stage.cmaPresses, "ready=" + readyWord(), "reload=" + (stage.cmaNewDocument ? 1 : 0));
      }
      const comparableText = items.join(";");
      if (!final && (comparableText === stage.lastObservation || stage.observations >= DECLARED_MAX_REPORTS)) {
        return;
      }
      stage.lastObservation = comparableText;
      stage.observations += 1;
      const message = { kind: "DETAIL_STAGE_OBSERVED", requestId: flow.requestId,
        observed: comparableText + ";ms=" + since };
      if (cmaPlatform) {
        message.cmaDetail = {
          press: stage.press,
          pressCount: stage.cmaPresses,
          pressAtMs: stage.cmaPressAtMs === null ? null : clampMs(stage.cmaPressAtMs),
          readyState: readyWord(),
          newDocument: stage.cmaNewDocument,
          section: Boolean(section),
          hidden: Boolean(section) && !shown,
          record: Boolean(section) && declaredSectionRecord(section) !== null,
          rows: section ? shownCount(section, settle.filledBy) : 0,
          loader: Boolean(section) && shownCount(section, settle.placeholder) > 0,
          visibility: document.visibilityState === "visible" || document.visibilityState === "hidden"
            ? document.visibilityState : "unknown",
          focused: document.hasFocus(),
        };
      }
      if (reason !== undefined) {
        message.reason = reason;
      }
      void shared.runtimeMessage(message);
    }

    // Waits until the press target stays the same element for 300 ms in a
    // complete document; challenges are waited out on the way.
    async function waitCmaDetailReady(flow, until) {
      let seen = null;
      let since = 0;
      while (Date.now() < until) {
        await shared.waitForChallenge(flow);
        shared.assertFlow(flow, false);
        // A card without the control is as settled as one with it: the
        // press then finds no target.
        const target = declaredElement(pressTouch());
        if (document.readyState !== "complete" || target !== seen) {
          seen = target;
          since = Date.now();
        } else if (Date.now() - since >= CMA_READY_STABLE_MS) {
          return true;
        }
        reportDeclaredDetail(flow, "waiting", declaredSections()[0] || null, undefined, false);
        await sleep(Math.min(DECLARED_POLL_MS, Math.max(0, until - Date.now())));
      }
      return false;
    }

    // One press of the result card's detail control; false when there was
    // nothing to press.
    async function pressCmaDetail(flow, until, retry) {
      if (stage.cmaPresses >= CMA_PRESS_LIMIT || !(await waitCmaDetailReady(flow, until))) {
        return true;
      }
      if (Date.now() >= until || declaredSettledPanel() !== null || (retry && !sectionStalled())) {
        return true;
      }
      const target = declaredElement(pressTouch());
      if (target === null) {
        stage.press = "missing";
        reportDeclaredDetail(flow, "no-target", null, undefined, true);
        return false;
      }
      stage.cmaPresses += 1;
      stage.cmaPressAtMs = clampMs(performance.now());
      stage.press = "started";
      reportDeclaredDetail(flow, "pressing", declaredSections()[0] || null, undefined, false);
      shared.assertFlow(flow, false);
      if (declaredElement(pressTouch()) !== target || !target.isConnected) {
        return true;
      }
      const control = target.tagName === "LABEL" ? target.control : null;
      if (control !== null && control !== undefined && control.type === "checkbox" && control.checked) {
        control.checked = false;
      }
      target.click();
      stage.press = "returned";
      return true;
    }

    async function followDeclaredDetail(flow) {
      if (stage.followed || declared === null) {
        return;
      }
      stage.followed = true;
      const reach = declared.reach && typeof declared.reach === "object" ? declared.reach : {};
      let until = Math.min(Date.now() + DECLARED_SETTLE_MS, flow.deadline);
      if (stage.cmaDeadline !== null) {
        until = Math.min(until, stage.cmaDeadline);
      }
      if (reach.op === "worker-address") {
        return;
      }
      const settle = settles();
      try {
        if (!cmaPlatform && reach.choose) {
          const choice = declaredElement(reach.choose);
          if (choice !== null && (choice.type === "radio" || choice.type === "checkbox") && !choice.checked) {
            choice.click();
            choice.dispatchEvent(new Event("input", { bubbles: true }));
            choice.dispatchEvent(new Event("change", { bubbles: true }));
          }
        }
        const target = declaredElement(reach.press);
        if (!cmaPlatform && target === null) {
          stage.press = "missing";
          if (settle !== null) {
            reportDeclaredDetail(flow, "no-target", null, undefined, true);
          }
          return;
        }
        if (reach.op === "follow-link" && target !== null && target.tagName === "A" &&
            (target.getAttribute("href") || "") !== "") {
          const address = shared.sameOriginAddress(target.getAttribute("href"));
          if (address !== null) {
            location.assign(address);
          }
          return;
        }
        if (cmaPlatform) {
          if (declaredSettledPanel() === null && !(await pressCmaDetail(flow, until, false))) {
            return;
          }
        } else {
          stage.press = "started";
          target.click();
          stage.press = "returned";
        }
        if (settle === null) {
          return;
        }
        reportDeclaredDetail(flow, "pressed", declaredSections()[0] || null, undefined, false);
        let fold = "unobserved";
        let foldUntil = 0;
        for (;;) {
          shared.assertFlow(flow, false);
          const sections = declaredSections();
          const drawn = sections.find(declaredSectionDrawn) || null;
          const record = drawn !== null && declaredSectionRecord(drawn) !== null;
          if (drawn !== null && !record && settle.unfold && fold !== "opened" && fold !== "shut" &&
              fold !== "absent" && fold !== "open") {
            if (fold === "unobserved") {
              if (shownCount(drawn, settle.unfold.filledBy) > 0) {
                fold = "open";
              } else {
                const control = safeQueryAll(drawn, settle.unfold.press, 1)[0];
                if (control === undefined) {
                  fold = "absent";
                } else {
                  control.click();
                  fold = "pressed";
                  foldUntil = Math.min(Date.now() + DECLARED_UNFOLD_MS, until);
                }
              }
            } else if (fold === "pressed") {
              if (shownCount(drawn, settle.unfold.filledBy) > 0) {
                fold = "opened";
              } else if (Date.now() >= foldUntil) {
                fold = "shut";
              }
            }
          }
          if (drawn !== null && (record || !settle.unfold || fold !== "pressed")) {
            reportDeclaredDetail(flow, "settled", drawn, fold, true);
            stage.settled = drawn;
            return;
          }
          if (Date.now() >= until || !document.contains(document.documentElement)) {
            reportDeclaredDetail(flow, "timeout", sections[0] || null, fold, true);
            return;
          }
          if (cmaPlatform && stage.cmaPresses < CMA_PRESS_LIMIT && stage.cmaPressAtMs !== null &&
              performance.now() - stage.cmaPressAtMs >= CMA_REPRESS_AFTER_MS && sectionStalled()) {
            await pressCmaDetail(flow, until, true);
          }
          reportDeclaredDetail(flow, drawn !== null ? "unfolding" : "waiting", sections[0] || null, fold, false);
          await sleep(DECLARED_POLL_MS);
        }
      } catch (error) {
        const word = error && error.message;
        if (word !== "site_flow_page_closed" && word !== "site_flow_cancelled" && word !== "site_flow_timeout") {
          reportDeclaredDetail(flow, "failed", null, undefined, true, "detail_execution_failed");
        }
      }
    }

    // A detail drawn without a list (CMA's search section).
    function directDetailSettled(section) {
      const settle = settles();
      if (settle === null) {
        return true;
      }
      if (shownCount(section, settle.placeholder) > 0 || shownCount(section, settle.filledBy) === 0) {
        return false;
      }
      if (!settle.unfold || shownCount(section, settle.unfold.filledBy) > 0) {
        return true;
      }
      if (stage.directFold === "unobserved") {
        const control = safeQueryAll(section, settle.unfold.press, 1)[0];
        if (control === undefined) {
          return true;
        }
        control.click();
        stage.directFold = "pressed";
        stage.directFoldUntil = Date.now() + DECLARED_UNFOLD_MS;
        return false;
      }
      return Date.now() >= stage.directFoldUntil;
    }

    function cmaBookingLine(section) {
      const lines = safeQueryAll(section, "dl.details-container .detail-item", DECLARED_MAX_SECTIONS)
        .filter((item) => referenceText(item.querySelector(".label-Info")).trim() === "Booking reference");
      return lines.length === 1 ? comparable(referenceText(lines[0].querySelector(".value-Info"))) : "";
    }

    function declaredSnapshot(rule, element, bindReference) {
      const slot = rule.slot;
      const isDetail = slot === declaredSlot("detailSlot");
      const isMiss = slot === declaredSlot("missSlot");
      const isDirect = slot === declaredSlot("directSlot");
      let source = element;
      if (cmaPlatform && !isDetail && !isMiss && !isDirect) {
        source = element.cloneNode(true);
        for (const node of Array.from(source.querySelectorAll(CMA_SUMMARY_DROPS))) {
          node.remove();
        }
      }
      const capture = shared.sanitizedTargetCapture(source, location.href);
      const wanted = comparableActiveReference();
      if (capture === null || (bindReference && wanted === "")) {
        return null;
      }
      if (!bindReference) {
        return capture;
      }
      if (isDetail) {
        if (stage.settled === null || element !== stage.settled) {
          return null;
        }
        const record = declaredSectionRecord(element);
        if (record !== null) {
          capture.record = record;
        }
        return capture;
      }
      if (!cmaPlatform) {
        return comparable(referenceText(element)).indexOf(wanted) !== -1 ? capture : null;
      }
      if (isDirect) {
        const settle = settles();
        const insideSection = settle !== null && typeof settle.selector === "string" &&
          element.closest(settle.selector) !== null;
        if (insideSection || document.querySelector(CMA_SHOWS_RESULT) !== null) {
          return null;
        }
        return cmaBookingLine(element) === wanted && directDetailSettled(element) ? capture : null;
      }
      if (isMiss) {
        if (document.querySelector(CMA_SHOWS_ANYTHING) !== null || plainText(element) === "" ||
            referenceText(element).trim() === "") {
          return null;
        }
        const input = document.querySelector("input#Reference");
        return input !== null && comparable(input.value) === wanted ? capture : null;
      }
      if (element.querySelector("article.result-card") === null) {
        return null;
      }
      const echoes = Array.from(element.querySelectorAll(".resume-filter li strong"))
        .filter((strong) => referenceText(strong).trim().toUpperCase() ===
          String(shared.activeReference() || "").toUpperCase());
      return echoes.length === 1 ? capture : null;
    }

    function bindDeclared(flow, context) {
      if (!cmaPlatform) {
        return;
      }
      const detail = context && typeof context.cmaDetail === "object" && context.cmaDetail !== null
        ? context.cmaDetail : null;
      reportDeclaredDetail(flow, "document", null, undefined, false);
      if (detail !== null) {
        const count = Number.isFinite(detail.pressCount) ? Math.floor(detail.pressCount) : 0;
        stage.cmaPresses = Math.max(0, Math.min(CMA_PRESS_LIMIT, count));
        stage.cmaNewDocument = detail.newDocument !== false;
        stage.cmaPressAtMs = Number.isFinite(detail.pressAtMs) ? clampMs(detail.pressAtMs) : stage.cmaPressAtMs;
      }
      if (context && Number.isFinite(context.cmaDetailDeadline)) {
        stage.cmaDeadline = context.cmaDetailDeadline;
      }
    }

    // ---- HLC resume: after a challenge cleared, the page asks the host to
    // take up the stage it interrupted.

    async function hlcResumeStep(flow, monitor) {
      if (carrier !== "HLC" || !flow.nativeChallengeResume || !flow.challengeCleared || !monitor) {
        return;
      }
      flow.challengeCleared = false;
      if (hlcDetailDocument()) {
        return;
      }
      const resumeStage = hlcListDocument() ? "detail_navigation" : "form_submit";
      const answer = await shared.runtimeMessage({
        kind: "SITE_FLOW_CHALLENGE_RESUME_READY", requestId: flow.requestId, stage: resumeStage });
      shared.assertFlow(flow, false);
      if (answer === null || typeof answer !== "object" || answer.ok !== true) {
        throw new Error("site_flow_cancelled");
      }
      if (answer.resume !== true) {
        return;
      }
      if (Number.isFinite(answer.formDeadline)) {
        flow.actionDeadline = Math.min(flow.deadline, answer.formDeadline);
        flow.resumeResponseDeadline = answer.formDeadline;
      }
      flow.baselines = null;
      hlc.generation += 1;
      monitor.reopen(HLC_LIST_SLOT);
      if (resumeStage === "form_submit") {
        await monitor.runActions();
      }
    }

    // ---- The relay's entry points

    return {
      afterActions(flow) {
        // A challenge cleared before the search was sent needs no resume and
        // no second search.
        if (carrier === "WHL") {
          flow.challengeCleared = false;
          startWhlFormReturn(flow);
        } else if (carrier === "HLC") {
          flow.challengeCleared = false;
        }
      },
      afterCapture(flow, rule, answer) {
        if (carrier === "HLC" && rule.slot === HLC_LIST_SLOT) {
          followHlcDetail(flow).catch(() => undefined);
        } else if (carrier === "IAL") {
          ialAfterCapture(flow, rule, answer);
        } else if (declared !== null && rule.slot === declaredSlot("listSlot")) {
          void followDeclaredDetail(flow);
        }
      },
      beforeCaptures(flow, monitor) {
        if (carrier === "IAL") {
          ialBeforeCaptures(flow);
        }
        return hlcResumeStep(flow, monitor);
      },
      bind(flow, context) {
        boundFlow = flow;
        bindDeclared(flow, context);
        if (carrier === "WHL" && context && typeof context === "object") {
          whl.context = context;
        }
        if (carrier === "HLC" && context && typeof context.hlcContainerNo === "string" &&
            CONTAINER.test(context.hlcContainerNo)) {
          hlc.selectedContainerNo = context.hlcContainerNo;
        }
      },
      boundTargetSnapshot(rule, element, bindReference) {
        if (carrier === "HLC") {
          return hlcSnapshot(rule, element, bindReference);
        }
        if (carrier === "IAL") {
          return ialSnapshot(rule, element, bindReference);
        }
        if (declared !== null) {
          return declaredSnapshot(rule, element, bindReference);
        }
        return undefined;
      },
      captureRuleAppliesHere(rule) {
        if (carrier === "IAL") {
          const path = lowerPath();
          if (rule.slot === IAL_DETAIL_SLOT) {
            return path === IAL_DETAIL_PATH;
          }
          if (rule.slot === IAL_HISTORY_SLOT) {
            return path === IAL_HISTORY_PATH;
          }
          if (rule.slot === IAL_LIST_SLOT) {
            return path !== IAL_DETAIL_PATH && path !== IAL_HISTORY_PATH;
          }
        }
        if (carrier === "HLC") {
          if (rule.slot === HLC_DETAIL_SLOT) {
            return hlcDetailDocument();
          }
          if (rule.slot === HLC_LIST_SLOT) {
            return hlcListDocument();
          }
        }
        return null;
      },
      declaredSettled() {
        return stage.settled !== null && stage.settled.isConnected ? stage.settled : null;
      },
      onChallengeKind() {
        if (carrier === "HLC") {
          hlc.generation += 1;
        }
      },
      recipeFormPresent() {
        return carrier === "WHL" ? whlQuickForm() !== null : null;
      },
      runHook(action, message, flow) {
        if (carrier === "WHL" && action.hookId === "whl-quick-form") {
          return runWhlQuickForm(message, flow);
        }
        return null;
      },
      trace(point) {
        traceHlcCollector(point);
      },
      whlContext(flow, context) {
        if (carrier === "WHL") {
          whlContext(flow, context);
        }
      },
    };
  }

  root.QUOLVAT_RELAY_STAGES = Object.freeze({ create });
})(globalThis);
