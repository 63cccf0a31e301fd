// Carrier relay: the site work inside each carrier document. It binds the
// document to the lookup, fills and submits the carrier's own search form the
// way a person would, pauses while the site shows a human-verification
// challenge and reports it, watches the document until the result is drawn, and
// sends a sanitised copy of the result (or a network response the page observer
// caught) to the host.
//
// It runs last in the per-document script, inside the document's private
// namespace (`globalThis` there is a private object holding the recipes, the
// runtimes, the site-flow scripts and the adapter's `chrome` shim), and talks
// to the host only through that shim's runtime messaging.
(function installCarrierRelay() {
  "use strict";

  const SITE_FLOW = "extension-site-flow-capture";
  const CHALLENGE_ALLOWANCE_MS = 180000;
  const MAX_SNAPSHOT_MATCHES = 16;
  const MAX_RETAINED = 100;
  const EVIDENCE_MARKERS = [
    "Access denied",
    "Forbidden",
    "Too many requests",
    "Just a moment",
    "Verify you are human",
    "Checking your browser",
    "Request blocked",
    "Service unavailable",
  ];
  const TURNSTILE_ORIGIN = "@ORIGIN(vendor.turnstile)@";
  const DATADOME_ORIGIN = "@ORIGIN(vendor.datadome)@";

  // ---- Inputs (read once)

  const ns = globalThis;
  const configs = ns.QUOLVAT_CARRIER_CONFIGS;
  const portable = ns.QUOLVAT_PORTABLE_RECIPE_RUNTIME;
  const carrierRuntime = ns.QUOLVAT_CARRIER_RUNTIME;
  const protocol = ns.QUOLVAT_EXTENSION_PROTOCOL;
  const rcl = ns.QUOLVAT_RCL_CAPTURE;
  const gsl = ns.QUOLVAT_GSL_CAPTURE;
  if (!portable || !carrierRuntime || !protocol) {
    return;
  }
  const recipe = portable.recipeForPageUrl(ns.QUOLVAT_PORTABLE_CARRIER_RECIPES, location.href);
  if (!recipe) {
    return;
  }
  const carrier = recipe.carrier;
  const recipes = { [carrier]: recipe };
  const config = carrierRuntime.configForCarrier(configs, carrier);
  const strategy = portable.strategyForCapability(recipe, SITE_FLOW);
  const extensionApi = carrierRuntime.extensionApi(ns);
  if (!config || !strategy || !extensionApi || !strategy.page) {
    return;
  }
  const siteFlows = ns.QUOLVAT_SITE_FLOWS;
  const siteFlowObject = siteFlows && typeof siteFlows === "object" ? siteFlows[carrier] || null : null;
  const siteFlow = config.siteFlow;
  const retryMs = Number.isFinite(siteFlow.messageRetryIntervalMs) ? siteFlow.messageRetryIntervalMs : 50;
  const actions = Array.isArray(strategy.page.actions) ? strategy.page.actions : [];
  const declaredDetail = portable.detailStage(strategy) || null;
  const cmaPlatform = actions.some((action) => action && action.hookId === "cma-reference-form");
  const rclHook = actions.some((action) => action && action.hookId === "rcl-reference-form");
  const maxPayloadChars = Number.isFinite(protocol.maxPayloadChars) ? protocol.maxPayloadChars : 1000000;
  const maxResponseBytes = recipe.security && Number.isInteger(recipe.security.maxResponseBytes)
    ? recipe.security.maxResponseBytes
    : 0;

  // ---- Document state

  let activeRequestId = null;
  let activeReference = null;
  let activeFlow = null;
  let lastInputBinding = null;
  let reportedStartId = null;
  const cancelledRequests = new Set();
  let initialReadyPending = false;
  let initialContextAbandoned = false;
  let initialReadyDeadline = 0;
  let initialReadyTimer = null;
  let earlyResponse = null;
  let resultRouteReference = null;
  let pageContextPromise = null;
  let pageClosed = false;
  let pageContext = null;

  // ---- Shared functions

  function isObject(value) {
    return value !== null && typeof value === "object";
  }

  function errorWord(error, fallback) {
    return error && typeof error.message === "string" && error.message !== "" ? error.message : fallback;
  }

  function fail(word) {
    throw new Error(word);
  }

  function runtimeMessage(message) {
    return new Promise((resolve) => {
      try {
        extensionApi.runtime.sendMessage(
          Object.assign({ channel: protocol.extensionChannel }, message),
          (response) => {
            const lastError = extensionApi.runtime.lastError;
            resolve(lastError || response === undefined ? null : response);
          }
        );
      } catch (error) {
        resolve(null);
      }
    });
  }

  function reportPhase(requestId, phase, fields) {
    void runtimeMessage(Object.assign({ kind: "SITE_FLOW_PHASE", requestId, phase }, fields || {}));
  }

  function abortFlow(flow, reason) {
    if (!flow.controller.signal.aborted) {
      flow.controller.abort(reason);
    }
  }

  function assertFlow(flow, action) {
    if (flow !== activeFlow) {
      fail("site_flow_cancelled");
    }
    if (Date.now() >= (action ? flow.actionDeadline : flow.deadline)) {
      abortFlow(flow, "site_flow_timeout");
    }
    carrierRuntime.throwIfAborted(flow.controller.signal);
  }

  function armFlowDeadline(flow) {
    clearTimeout(flow.timer);
    flow.timer = setTimeout(() => abortFlow(flow, "site_flow_timeout"), Math.max(0, flow.deadline - Date.now()));
  }

  function sleepFor(flow, ms) {
    return carrierRuntime.sleep(Math.max(0, ms), flow.controller.signal);
  }

  function setNativeInputValue(input, value) {
    const view = input.ownerDocument.defaultView;
    const proto = input instanceof view.HTMLTextAreaElement ? view.HTMLTextAreaElement.prototype
      : view.HTMLInputElement.prototype;
    const descriptor = Object.getOwnPropertyDescriptor(proto, "value");
    if (descriptor && typeof descriptor.set === "function") {
      descriptor.set.call(input, value);
    } else {
      input.value = value;
    }
    input.dispatchEvent(new view.Event("input", { bubbles: true }));
    input.dispatchEvent(new view.Event("change", { bubbles: true }));
  }

  const READER_HIDDEN_TAGS = new Set(["INPUT", "TEXTAREA", "SELECT", "OPTION", "BUTTON", "SCRIPT", "STYLE", "NOSCRIPT"]);

  function hiddenFromReader(element) {
    if (READER_HIDDEN_TAGS.has(element.tagName) || element.hidden ||
        element.getAttribute("aria-hidden") === "true") {
      return true;
    }
    const style = element.ownerDocument.defaultView.getComputedStyle(element);
    return style.display === "none" || style.visibility === "hidden" || style.visibility === "collapse";
  }

  function hiddenThroughAncestors(element) {
    for (let node = element; node !== null && node.nodeType === 1; node = node.parentElement) {
      if (hiddenFromReader(node)) {
        return true;
      }
    }
    return false;
  }

  // The text a reader sees in `element`: hidden nodes (form controls, scripts,
  // hidden and aria-hidden elements, display none) are left out.
  function referenceText(element) {
    if (!element || hiddenThroughAncestors(element)) {
      return "";
    }
    // Iterative, so a page of any depth cannot exhaust the stack.
    let text = "";
    const pending = [element.firstChild];
    while (pending.length > 0) {
      const node = pending.pop();
      if (node === null) {
        continue;
      }
      pending.push(node.nextSibling);
      if (node.nodeType === 3) {
        text += node.nodeValue;
      } else if (node.nodeType === 1 && !hiddenFromReader(node)) {
        pending.push(node.firstChild);
      }
    }
    return text;
  }

  function comparable(text) {
    return String(text === undefined || text === null ? "" : text).toUpperCase().replace(/[^A-Z0-9]/g, "");
  }

  function comparableActiveReference() {
    return comparable(activeReference);
  }

  function plainText(element) {
    return String(element && element.textContent ? element.textContent : "").replace(/\s+/g, " ").trim();
  }

  function documentEvidenceField() {
    const title = String(document.title || "").slice(0, 4096).toLowerCase();
    const found = EVIDENCE_MARKERS.filter((marker) => title.indexOf(marker.toLowerCase()) !== -1);
    let cookiePresent = null;
    try {
      cookiePresent = document.cookie !== "";
    } catch (error) {
      cookiePresent = null;
    }
    return {
      documentSignature: found.length === 0 ? null : found.join(" · ").slice(0, 60),
      cookiePresent,
    };
  }

  function documentStatusField() {
    try {
      const entry = performance.getEntriesByType("navigation")[0];
      const status = entry ? entry.responseStatus : undefined;
      return Number.isInteger(status) && status >= 100 && status <= 599 ? { documentStatus: status } : {};
    } catch (error) {
      return {};
    }
  }

  function sameOriginAddress(href) {
    try {
      const url = new URL(href, location.href);
      return url.protocol === "https:" && url.origin === location.origin && url.username === "" &&
        url.password === "" ? url.href : null;
    } catch (error) {
      return null;
    }
  }

  function normalizesToItself(queryType, reference) {
    try {
      return typeof reference === "string" && portable.normalizeReference(recipe, queryType, reference) === reference;
    } catch (error) {
      return false;
    }
  }

  // ---- Sanitiser

  const SENSITIVE_IDENTIFIER =
    /cookie|token|sensor|viewstate|authorization|csrf|xsrf|nonce|session|jsessionid|jwt|secret|bearer/i;
  const STRUCTURED_SENSITIVE = new RegExp(
    "(?:^|[?&#;,\\s{_-])[\"']?(?:cookie|token|sensor|viewstate|authorization|csrf|xsrf|nonce|session|jsessionid|" +
      "jwt|secret|bearer)[\"']?\\s*[=:]|^\\s*bearer\\s+\\S",
    "i"
  );
  const URL_ATTRIBUTE = /(?:^|[-_:])(?:action|formaction|href|src|url|uri)$/i;

  function decodeForInspection(text) {
    const spaced = String(text).replace(/\+/g, " ");
    try {
      return decodeURIComponent(spaced);
    } catch (error) {
      return String(text);
    }
  }

  // Drops path parameters (";..." segments) and the query or fragment
  // parameters whose decoded name is a sensitive identifier.
  function sanitizeUrl(rawUrl, removed) {
    let rest = String(rawUrl);
    let fragment = null;
    const hash = rest.indexOf("#");
    if (hash !== -1) {
      fragment = rest.slice(hash + 1);
      rest = rest.slice(0, hash);
    }
    let query = null;
    const mark = rest.indexOf("?");
    if (mark !== -1) {
      query = rest.slice(mark + 1);
      rest = rest.slice(0, mark);
    }
    const path = rest.replace(/;[^;/?#]*/g, () => {
      removed.urlPathParameter += 1;
      return "";
    });
    const keep = (part) => {
      const equals = part.indexOf("=");
      const name = decodeForInspection(equals === -1 ? part : part.slice(0, equals));
      if (SENSITIVE_IDENTIFIER.test(name)) {
        removed.urlQueryParameter += 1;
        return false;
      }
      return true;
    };
    const cleanQuery = query === null ? "" : query.split("&").filter(keep).join("&");
    const cleanFragment = fragment === null ? "" : fragment.split("&").filter(keep).join("&");
    return path + (cleanQuery !== "" ? "?" + cleanQuery : "") + (cleanFragment !== "" ? "#" + cleanFragment : "");
  }

  // Only http(s) addresses may stay in a captured page: a script address,
  // inline data or any other scheme is dropped with its attribute.
  function webAddress(value) {
    try {
      const url = new URL(String(value).trim(), document.baseURI);
      return url.protocol === "https:" || url.protocol === "http:";
    } catch (error) {
      return false;
    }
  }

  function sanitizedTargetCapture(element, rawUrl, maxChars) {
    const limit = Number.isFinite(maxChars) ? maxChars : maxPayloadChars;
    const removed = {
      executableElement: 0,
      hiddenInput: 0,
      sensitiveAttributeName: 0,
      sensitiveAttributeValue: 0,
      sensitiveElementIdentity: 0,
      urlPathParameter: 0,
      urlQueryParameter: 0,
    };
    const retained = [];
    const retainedIndex = new Map();
    const retain = (elementName, attribute) => {
      const key = elementName + " " + attribute;
      const known = retainedIndex.get(key);
      if (known !== undefined) {
        known.count += 1;
      } else if (retained.length < MAX_RETAINED) {
        const entry = { attribute, count: 1, element: elementName, reason: "unclassifiedSensitiveValue" };
        retainedIndex.set(key, entry);
        retained.push(entry);
      }
    };

    const copy = element.cloneNode(true);
    for (const node of Array.from(copy.querySelectorAll("script, style, noscript"))) {
      node.remove();
      removed.executableElement += 1;
    }
    for (const input of Array.from(copy.querySelectorAll("input"))) {
      const type = String(input.getAttribute("type") || "").trim().toLowerCase();
      if (input.hasAttribute("hidden") || type === "hidden") {
        input.remove();
        removed.hiddenInput += 1;
      }
    }
    const identity = (node) => (node.getAttribute("id") || "") + " " + (node.getAttribute("name") || "");
    if (SENSITIVE_IDENTIFIER.test(identity(copy))) {
      return null;
    }
    const visit = (node) => {
      for (const attribute of Array.from(node.attributes)) {
        const name = attribute.name;
        const lower = name.toLowerCase();
        if (SENSITIVE_IDENTIFIER.test(name)) {
          node.removeAttribute(name);
          removed.sensitiveAttributeName += 1;
          continue;
        }
        if (lower.startsWith("on") || lower === "srcdoc") {
          node.removeAttribute(name);
          removed.executableElement += 1;
          continue;
        }
        let value = attribute.value;
        if (URL_ATTRIBUTE.test(name)) {
          if (value.trim() !== "" && !webAddress(value)) {
            node.removeAttribute(name);
            removed.executableElement += 1;
            continue;
          }
          value = sanitizeUrl(value, removed);
        }
        const decoded = decodeForInspection(value);
        if (STRUCTURED_SENSITIVE.test(decoded)) {
          node.removeAttribute(name);
          removed.sensitiveAttributeValue += 1;
          continue;
        }
        if (SENSITIVE_IDENTIFIER.test(decoded)) {
          retain(node.tagName.toLowerCase(), lower);
        }
        if (value !== attribute.value) {
          node.setAttribute(name, value);
        }
      }
    };
    visit(copy);
    for (const node of Array.from(copy.querySelectorAll("*"))) {
      if (!copy.contains(node)) {
        continue;
      }
      if (SENSITIVE_IDENTIFIER.test(identity(node))) {
        node.remove();
        removed.sensitiveElementIdentity += 1;
        continue;
      }
      visit(node);
    }
    const html = copy.outerHTML;
    if (html.length > limit) {
      return null;
    }
    const url = sanitizeUrl(rawUrl, removed);
    const decodedUrl = decodeForInspection(url);
    if (STRUCTURED_SENSITIVE.test(decodedUrl)) {
      return null;
    }
    if (SENSITIVE_IDENTIFIER.test(decodedUrl)) {
      retain("document", "url");
    }
    return { html, sanitization: { removed, retained }, url };
  }

  // ---- Challenges

  function frameSources(doc) {
    return Array.from(doc.querySelectorAll("iframe[src], frame[src]")).map((frame) => frame.getAttribute("src") || "");
  }

  // Whether `source` (a frame or script address) is served by the vendor of
  // `origin`: its host, or, with `wholeDomain`, any host of its domain.
  function fromOrigin(source, origin, wholeDomain) {
    try {
      const host = new URL(source, document.baseURI).host;
      const vendor = new URL(origin).host;
      if (host === vendor) {
        return true;
      }
      const domain = vendor.split(".").slice(-2).join(".");
      return wholeDomain === true && (host === domain || host.endsWith("." + domain));
    } catch (error) {
      return false;
    }
  }

  function rclSearchEnabled(doc) {
    if (!rcl) {
      return false;
    }
    const input = rcl.referenceInput(doc);
    const button = input ? rcl.searchButton(doc, input) : null;
    return button !== null && !button.disabled && button.getAttribute("aria-disabled") !== "true";
  }

  const HOOK_FORMS = {
    "cma-reference-form": "#Reference",
    "gsl-reference-form": "#containerid",
    "hlc-reference-form": "#tracing_by_booking_f",
    "ial-cargo-form": 'form[data-fetch-key="formContainerSearch.:0"]',
    "oocl-reference-form": "#tablist1-panel1 #SEARCH_NUMBER",
    "whl-quick-form": "#q_ref_no1",
  };

  function hasRecipeForm(doc) {
    try {
      const staged = doc === document ? relayStages.recipeFormPresent() : null;
      if (staged !== null) {
        return staged;
      }
      if (rclHook && rcl) {
        return rcl.referenceInput(doc) !== null;
      }
      if (isObject(siteFlow.form) && typeof siteFlow.form.formSelector === "string" &&
          doc.querySelector(siteFlow.form.formSelector) !== null) {
        return true;
      }
      for (const action of actions) {
        const selector = action.op === "hook" ? HOOK_FORMS[action.hookId] : action.selector;
        if (typeof selector === "string" && doc.querySelector(selector) !== null) {
          return true;
        }
      }
    } catch (error) {
      return false;
    }
    return false;
  }

  function detectChallenge(doc, formPresent) {
    const title = String(doc.title || "").trim();
    if (/^just a moment(?:\.\.\.|…)?$/i.test(title) || doc.querySelector("#challenge-form, #challenge-running") ||
        Array.from(doc.querySelectorAll("script[src]")).some((script) =>
          (script.getAttribute("src") || "").indexOf("/cdn-cgi/challenge-platform/") !== -1)) {
      return "cloudflare";
    }
    const frames = frameSources(doc);
    if (doc.querySelector('input[name="cf-turnstile-response"]')) {
      if (!(carrier === "RCL" && rclSearchEnabled(doc))) {
        return "turnstile";
      }
    } else if (frames.some((source) => fromOrigin(source, TURNSTILE_ORIGIN))) {
      return "turnstile";
    }
    const hasForm = formPresent === undefined ? hasRecipeForm(doc) : formPresent;
    if (!hasForm) {
      const scripts = Array.from(doc.querySelectorAll("script[src]")).map((script) => script.getAttribute("src") || "");
      if (frames.concat(scripts).some((source) => fromOrigin(source, DATADOME_ORIGIN, true))) {
        return "datadome";
      }
      for (const kind of ["recaptcha", "hcaptcha"]) {
        if (frames.some((source) => source.indexOf(kind) !== -1)) {
          return kind;
        }
      }
      if (frames.some((source) => source.indexOf("_Incapsula_Resource") !== -1)) {
        return "incapsula";
      }
    }
    return null;
  }

  function challengeWidgets(doc) {
    return Array.from(doc.querySelectorAll('input[name="cf-turnstile-response"], iframe')).filter((node) =>
      node.tagName === "INPUT" || fromOrigin(node.getAttribute("src") || "", TURNSTILE_ORIGIN));
  }

  function captureChallenge(flow) {
    if (carrier !== "RCL" || flow.rclSubmittedWidget === null) {
      return detectChallenge(document);
    }
    const known = flow.rclSubmittedWidget;
    return challengeWidgets(document).some((node) => known.indexOf(node) === -1) ? "turnstile" : null;
  }

  function moveDeadline(flow, answer) {
    if (isObject(answer) && Number.isFinite(answer.deadline) && answer.deadline > flow.deadline) {
      flow.deadline = Math.min(answer.deadline, flow.maximumDeadline);
      armFlowDeadline(flow);
    }
  }

  function pageBackForStage() {
    try {
      if (!siteFlowObject || !pageContext || typeof siteFlowObject.project !== "function") {
        return false;
      }
      return siteFlowObject.project(document, pageContext.whlStage, activeReference, activeFlow.queryType,
        pageContext.containerNo || null) !== null;
    } catch (error) {
      return false;
    }
  }

  function challengeStep(flow, paused) {
    assertFlow(flow, false);
    const kind = detectChallenge(document);
    const signal = flow.controller.signal;
    if (kind !== null) {
      flow.hadChallenge = true;
      let report = Promise.resolve();
      if (kind !== flow.challengeKind) {
        flow.challengeKind = kind;
        relayStages.onChallengeKind(flow);
        const message = Object.assign({
          kind: "SITE_FLOW_PHASE",
          requestId: flow.requestId,
          phase: "challenge",
          challenge: { detected: true, kind, at: Date.now() },
        }, documentStatusField(), documentEvidenceField());
        report = carrierRuntime.waitFor(runtimeMessage(message), signal).then((answer) => {
          if (!isObject(answer) || answer.ok !== true) {
            fail(isObject(answer) && typeof answer.reason === "string" ? answer.reason : "site_flow_cancelled");
          }
          moveDeadline(flow, answer);
        });
      }
      return report.then(() => sleepFor(flow, retryMs)).then(() => challengeStep(flow, true));
    }
    const back = !flow.hadChallenge || hasRecipeForm(document) || pageBackForStage() ||
      (actions.length === 0 && document.readyState === "complete");
    if (!back) {
      return sleepFor(flow, retryMs).then(() => challengeStep(flow, true));
    }
    if (!flow.hadChallenge) {
      return Promise.resolve(paused);
    }
    const message = {
      kind: "SITE_FLOW_PHASE",
      requestId: flow.requestId,
      phase: "challenge",
      challenge: { detected: false, kind: flow.challengeKind || "unknown", at: Date.now(), cleared: true },
    };
    return carrierRuntime.waitFor(runtimeMessage(message), signal).then((answer) => {
      if (!isObject(answer) || answer.ok !== true) {
        fail("site_flow_cancelled");
      }
      moveDeadline(flow, answer);
      flow.challengeCleared = true;
      flow.hadChallenge = false;
      flow.challengeKind = null;
      flow.actionDeadline = Math.min(flow.deadline, Date.now() + siteFlow.formReadyTimeoutMs);
      return true;
    });
  }

  // One shared wait per flow; answers whether it paused for a challenge.
  function waitForChallenge(flow) {
    if (flow.challengeWait === null) {
      const wait = Promise.resolve().then(() => challengeStep(flow, false));
      flow.challengeWait = wait;
      const clear = () => {
        if (flow.challengeWait === wait) {
          flow.challengeWait = null;
        }
      };
      wait.then(clear, clear);
    }
    return flow.challengeWait;
  }

  // ---- Waits

  // Polls `find` until it answers an element; a challenge pause restarts the
  // wait. Ends with "carrier_form_unavailable" at min(now + wait, action
  // deadline).
  function pollFor(flow, waitMs, find) {
    let until = Math.min(Date.now() + waitMs, flow.actionDeadline);
    const step = () => {
      assertFlow(flow, false);
      const found = find();
      if (found) {
        return found;
      }
      if (Date.now() >= until) {
        fail("carrier_form_unavailable");
      }
      return sleepFor(flow, Math.min(retryMs, until - Date.now()))
        .then(() => waitForChallenge(flow))
        .then((paused) => {
          if (paused) {
            until = Math.min(Date.now() + waitMs, flow.actionDeadline);
          }
          return step();
        });
    };
    return Promise.resolve().then(step);
  }

  function waitForSelector(selector, waitMs, flow, rootNode) {
    const base = rootNode || document;
    return pollFor(flow, waitMs, () => base.querySelector(selector));
  }

  function clickable(element) {
    return element instanceof element.ownerDocument.defaultView.HTMLElement && !element.hasAttribute("disabled") &&
      element.getAttribute("aria-disabled") !== "true";
  }

  function restoreBoundInput() {
    if (lastInputBinding === null) {
      return;
    }
    const input = document.querySelector(lastInputBinding.selector);
    if (input && input.value !== lastInputBinding.value) {
      setNativeInputValue(input, lastInputBinding.value);
    }
  }

  function waitForClickable(selector, waitMs, flow, rootNode) {
    const base = rootNode || document;
    return pollFor(flow, waitMs, () => {
      restoreBoundInput();
      const element = base.querySelector(selector);
      return element && clickable(element) ? element : null;
    });
  }

  // ---- Form work

  function requiresSubmissionContext() {
    return (cmaPlatform || carrier === "HLC" || carrier === "IAL" || carrier === "OOCL") && actions.length > 0;
  }

  function prepareSubmit(flow) {
    return waitForChallenge(flow).then(() => {
      if (!requiresSubmissionContext()) {
        return undefined;
      }
      const granted = carrierRuntime.waitFor(
        runtimeMessage({ kind: "SITE_FLOW_WILL_SUBMIT", requestId: flow.requestId }),
        flow.controller.signal
      );
      return granted.then((answer) => waitForChallenge(flow).then(() => {
        assertFlow(flow, true);
        if (!isObject(answer) || answer.ok !== true) {
          fail("site_flow_cancelled");
        }
      }));
    });
  }

  function isTextControl(element) {
    const view = document.defaultView;
    return element instanceof view.HTMLInputElement || element instanceof view.HTMLTextAreaElement;
  }

  function chooseQueryType(form, typeSelector, typeMatcher) {
    const controls = Array.from(form.querySelectorAll(typeSelector));
    const matches = (text) => typeof typeMatcher === "function" ? typeMatcher(text) : typeMatcher.test(text);
    for (const control of controls) {
      if (control.tagName === "SELECT") {
        const option = Array.from(control.options).find((item) => matches(item.value) || matches(item.text));
        if (option) {
          control.value = option.value;
          control.dispatchEvent(new Event("input", { bubbles: true }));
          control.dispatchEvent(new Event("change", { bubbles: true }));
          return;
        }
      } else if (control.tagName === "INPUT" && (control.type === "radio" || control.type === "checkbox") &&
                 (matches(control.value) || matches(control.id))) {
        control.click();
        return;
      }
    }
    fail("carrier_form_unavailable");
  }

  function submitReferenceForm(options) {
    const flow = options.flow;
    const reference = options.reference;
    const submitSelector = options.submitSelector || "button[type='submit'], input[type='submit']";
    const waitMs = siteFlow.formReadyTimeoutMs;
    let input = null;
    let other = null;
    let form = null;
    let button = null;
    const textControl = (selector) => () => {
      const element = document.querySelector(selector);
      return element && isTextControl(element) ? element : null;
    };
    const readForm = () => {
      const now = textControl(options.inputSelector)();
      const nowForm = now ? now.form : null;
      const nowButton = nowForm ? nowForm.querySelector(submitSelector) : null;
      return { input: now, form: nowForm, button: nowButton };
    };
    const settle = () => sleepFor(flow, retryMs)
      .then(() => waitForChallenge(flow))
      .then(() => {
        assertFlow(flow, true);
        const reading = readForm();
        if (!reading.input || !reading.form || !reading.button || !clickable(reading.button)) {
          fail("carrier_form_unavailable");
        }
        if (reading.input !== input || reading.form !== form || reading.button !== button ||
            reading.input.value !== reference) {
          if (reading.input.value !== reference) {
            setNativeInputValue(reading.input, reference);
          }
          input = reading.input;
          form = reading.form;
          button = reading.button;
          return settle();
        }
        return undefined;
      });
    return pollFor(flow, waitMs, textControl(options.inputSelector))
      .then((found) => {
        input = found;
        if (!options.otherInputSelector) {
          return undefined;
        }
        return pollFor(flow, waitMs, textControl(options.otherInputSelector)).then((found2) => {
          other = found2;
        });
      })
      .then(() => {
        form = input.form;
        if (!form || (other !== null && other.form !== form)) {
          fail("carrier_form_unavailable");
        }
        if (other !== null) {
          setNativeInputValue(other, "");
        }
        input.focus();
        setNativeInputValue(input, reference);
        lastInputBinding = { selector: options.inputSelector, value: reference };
        if (options.typeSelector && options.typeMatcher) {
          chooseQueryType(form, options.typeSelector, options.typeMatcher);
        }
        return waitForClickable(submitSelector, waitMs, flow, form);
      })
      .then((found) => {
        button = found;
        return options.settleBeforeSubmit ? settle() : undefined;
      })
      .then(() => (requiresSubmissionContext() ? prepareSubmit(flow) : undefined))
      .then(() => {
        assertFlow(flow, true);
        const unchanged = input.isConnected && document.querySelector(options.inputSelector) === input &&
          input.form === form && form.isConnected && button.isConnected && form.contains(button) &&
          clickable(button) && input.value === reference &&
          (other === null || (other.isConnected && other.form === form && other.value === ""));
        if (!unchanged) {
          fail("carrier_form_unavailable");
        }
        button.click();
      });
  }

  function runRclReferenceForm(message, flow) {
    if (!rcl) {
      return Promise.resolve();
    }
    const events = ["pointerdown", "keydown", "input", "click"];
    let owner = null;
    let tookOver = false;
    const onEvent = (event) => {
      if (event.isTrusted) {
        tookOver = true;
      }
    };
    const release = () => {
      if (owner !== null) {
        for (const name of events) {
          owner.removeEventListener(name, onEvent, true);
        }
        owner = null;
      }
    };
    const findInput = () => {
      assertFlow(flow, false);
      const input = rcl.referenceInput(document);
      if (input !== null || Date.now() >= flow.actionDeadline) {
        return input;
      }
      return sleepFor(flow, retryMs).then(findInput);
    };
    return Promise.resolve()
      .then(findInput)
      .then((input) => {
        if (input === null || input.value !== "" ||
            (input.maxLength >= 0 && input.maxLength < message.reference.length)) {
          return undefined;
        }
        const button = rcl.searchButton(document, input);
        owner = input.parentElement;
        for (const name of events) {
          owner.addEventListener(name, onEvent, true);
        }
        setNativeInputValue(input, message.reference);
        if (button === null) {
          return undefined;
        }
        const beat = () => {
          if (Date.now() >= flow.actionDeadline) {
            return undefined;
          }
          return sleepFor(flow, retryMs)
            .then(() => waitForChallenge(flow))
            .then(() => {
              assertFlow(flow, false);
              if (tookOver || rcl.referenceInput(document) !== input || input.value !== message.reference ||
                  rcl.searchButton(document, input) !== button) {
                return undefined;
              }
              if (!rcl.canSubmit(document, input, button, message.reference)) {
                return beat();
              }
              reportPhase(flow.requestId, "form-submit");
              flow.rclSubmittedWidget = challengeWidgets(document);
              button.click();
              return undefined;
            });
        };
        return beat();
      })
      .then(release, (error) => {
        release();
        throw error;
      });
  }

  function runGslReferenceForm(message, flow) {
    if (!gsl) {
      return Promise.reject(new Error("carrier_hook_unavailable"));
    }
    return gsl.submitReference({
      document,
      reference: message.reference,
      deadline: flow.actionDeadline,
      intervalMs: retryMs,
      sleep: (ms) => sleepFor(flow, ms),
      checkFlow: () => assertFlow(flow, true),
      setValue: setNativeInputValue,
      // The host accepts the site's answer only after a submit was announced.
      beforeSubmit: () => {
        reportPhase(flow.requestId, "form-submit");
        return carrierRuntime.waitFor(
          runtimeMessage({ kind: "SITE_FLOW_WILL_SUBMIT", requestId: flow.requestId }),
          flow.controller.signal
        ).then((answer) => {
          assertFlow(flow, true);
          if (!isObject(answer) || answer.ok !== true) {
            fail("site_flow_cancelled");
          }
        });
      },
    });
  }

  function runIalCargoForm(message, flow) {
    const formSelector = 'form[data-fetch-key="formContainerSearch.:0"]';
    let blocked = false;
    const guard = (event) => {
      const form = document.querySelector(formSelector);
      if (form !== null && event.target === form && !event.defaultPrevented) {
        event.preventDefault();
        blocked = true;
      }
    };
    const waitGone = () => pollFor(flow, siteFlow.formReadyTimeoutMs,
      () => document.querySelector('[data-server-rendered="true"]') === null);
    return waitGone()
      .then(() => {
        window.addEventListener("submit", guard);
        return submitReferenceForm({
          flow,
          reference: message.reference,
          inputSelector: formSelector + ' input[name="query"]',
          submitSelector: "#containerSumbit",
          settleBeforeSubmit: true,
        });
      })
      .then(() => {
        window.removeEventListener("submit", guard);
        if (blocked) {
          fail("carrier_form_unavailable");
        }
      }, (error) => {
        window.removeEventListener("submit", guard);
        throw error;
      });
  }

  function runHook(action, message, flow) {
    const queryType = message.queryType;
    switch (action.hookId) {
      case "rcl-reference-form":
        runRclReferenceForm(message, flow).catch(() => undefined);
        return Promise.resolve();
      case "gsl-reference-form":
        return runGslReferenceForm(message, flow);
      case "cma-reference-form":
        return submitReferenceForm({ flow, reference: message.reference, inputSelector: "#Reference",
          submitSelector: "#btnTracking" });
      case "hlc-reference-form": {
        if (queryType !== "bl" && queryType !== "booking") {
          return Promise.reject(new Error("carrier_form_unavailable"));
        }
        const booking = "#tracing_by_booking_f\\:hl12";
        const bill = "#tracing_by_booking_f\\:hl16";
        return submitReferenceForm({
          flow,
          reference: message.reference,
          inputSelector: queryType === "booking" ? booking : bill,
          otherInputSelector: queryType === "booking" ? bill : booking,
          submitSelector: "#tracing_by_booking_f\\:hl18",
        });
      }
      case "ial-cargo-form":
        if (queryType !== "bl" && queryType !== "booking") {
          return Promise.reject(new Error("carrier_form_unavailable"));
        }
        return runIalCargoForm(message, flow);
      default: {
        const staged = relayStages.runHook(action, message, flow);
        return staged !== null ? staged : Promise.reject(new Error("carrier_hook_unavailable"));
      }
    }
  }

  function executeAction(action, message, flow) {
    return Promise.resolve()
      .then(() => (action.op === "hook" && action.hookId === "rcl-reference-form" ? false : waitForChallenge(flow)))
      .then(() => {
        assertFlow(flow, true);
        switch (action.op) {
          case "wait-selector":
            return waitForSelector(action.selector, action.timeoutMs, flow).then(() => undefined);
          case "set-input":
            return pollFor(flow, siteFlow.formReadyTimeoutMs, () => {
              const element = document.querySelector(action.selector);
              return element && isTextControl(element) ? element : null;
            }).then((input) => {
              input.focus();
              setNativeInputValue(input, message.reference);
              lastInputBinding = { selector: action.selector, value: message.reference };
            });
          case "select-option":
            return pollFor(flow, siteFlow.formReadyTimeoutMs, () => {
              const element = document.querySelector(action.selector);
              return element && element.tagName === "SELECT" ? element : null;
            }).then((select) => {
              select.value = action.value;
              select.dispatchEvent(new Event("input", { bubbles: true }));
              select.dispatchEvent(new Event("change", { bubbles: true }));
            });
          case "click":
            return clickAction(action, flow);
          case "navigate":
            location.assign(action.url);
            return undefined;
          case "hook":
            return runHook(action, message, flow);
          default:
            return fail("carrier_action_unavailable");
        }
      });
  }

  function clickAction(action, flow) {
    return waitForClickable(action.selector, siteFlow.formReadyTimeoutMs, flow).then((button) => {
      const form = requiresSubmissionContext() ? button.form || null : null;
      const bound = lastInputBinding !== null ? document.querySelector(lastInputBinding.selector) : null;
      const ready = requiresSubmissionContext() ? prepareSubmit(flow) : Promise.resolve();
      return ready.then(() => {
        assertFlow(flow, true);
        const same = button.isConnected && document.querySelector(action.selector) === button && clickable(button) &&
          (form === null || (form.isConnected && button.form === form)) &&
          (bound === null || (bound.isConnected && document.querySelector(lastInputBinding.selector) === bound &&
            bound.value === lastInputBinding.value));
        if (!same) {
          fail("carrier_form_unavailable");
        }
        button.click();
      });
    });
  }

  // ---- Captured responses

  function reportRclCapture(flow, observation, dropReason) {
    const value = rcl ? rcl.observation(Object.assign({}, observation, dropReason ? { dropReason } : {})) : null;
    if (value !== null) {
      void runtimeMessage({ kind: "RCL_CAPTURE_OBSERVATION", requestId: flow.requestId, observation: value });
    }
  }

  function serializedPayloadCarries(payload, reference) {
    try {
      const text = typeof payload === "string" ? payload : JSON.stringify(payload);
      return typeof text === "string" && comparable(text).indexOf(comparable(reference)) !== -1;
    } catch (error) {
      return false;
    }
  }

  function relayResponse(flow, result, observation) {
    let relayed = result;
    if (carrier === "RCL") {
      relayed = rcl ? rcl.validatedResult(result, flow.queryType, activeReference) : null;
      if (relayed === null) {
        const projects = rcl !== null && rcl !== undefined && rcl.project(result.payload) !== null;
        reportRclCapture(flow, observation || {}, projects ? "reference_mismatch" : "invalid_payload");
        return;
      }
      reportRclCapture(flow, observation || {}, "none");
    } else if (carrier === "GSL") {
      relayed = gsl ? gsl.validatedResult(result, flow.queryType, activeReference) : null;
      if (relayed === null) {
        return;
      }
    } else if (carrier === "IAL") {
      if (!portable.matchesResponseCapture({ method: result.method, rawUrl: result.url, recipe, strategy }) ||
          !serializedPayloadCarries(result.payload, activeReference)) {
        return;
      }
    }
    void runtimeMessage({
      kind: "CARRIER_CAPTURE",
      requestId: flow.requestId,
      result: Object.assign({ capabilities: protocol.captureCapabilities.slice() }, relayed),
    });
  }

  function liveFlow() {
    return activeFlow !== null && !activeFlow.controller.signal.aborted ? activeFlow : null;
  }

  function capturedResult(data) {
    return { contentType: data.contentType, method: data.method, payload: data.payload, status: data.status,
      url: data.url };
  }

  function earlyCaptureAcceptable(result) {
    try {
      const size = portable.serializedByteLength(result);
      return size !== null && size <= maxResponseBytes && Number.isInteger(result.status) &&
        result.status >= 100 && result.status <= 599 &&
        carrierRuntime.matchesMaerskCaptureReference(config, resultRouteReference, result.url) &&
        portable.validateResponseCapture({ recipe, result, strategy }) !== null;
    } catch (error) {
      return false;
    }
  }

  function onPageMessage(event) {
    if (event.source !== window || event.origin !== location.origin) {
      return;
    }
    const data = event.data;
    if (!isObject(data) || data.channel !== protocol.carrierPageChannel ||
        (data.kind !== "CAPTURE" && data.kind !== "RCL_CAPTURE_OBSERVATION")) {
      return;
    }
    const flow = liveFlow();
    if (data.kind === "RCL_CAPTURE_OBSERVATION") {
      if (carrier === "RCL" && flow !== null && isObject(data.observation)) {
        reportRclCapture(flow, data.observation);
      }
      return;
    }
    const result = capturedResult(data);
    if (flow !== null) {
      if (captureChallenge(flow) === null && !flow.hadChallenge) {
        relayResponse(flow, result, data.observation);
      } else if (carrier === "RCL") {
        reportRclCapture(flow, data.observation || {}, "challenge");
      }
      return;
    }
    if (initialReadyPending && earlyResponse === null && earlyCaptureAcceptable(result)) {
      earlyResponse = result;
    }
  }

  function endInitialWait(abandon) {
    if (initialReadyTimer !== null) {
      clearTimeout(initialReadyTimer);
      initialReadyTimer = null;
    }
    if (abandon && initialReadyPending) {
      initialContextAbandoned = true;
    }
    initialReadyPending = false;
    if (abandon) {
      earlyResponse = null;
    }
  }

  function bindEarlyResponse(flow) {
    const kept = earlyResponse;
    endInitialWait(false);
    earlyResponse = null;
    if (kept !== null && resultRouteReference !== null && activeReference === resultRouteReference &&
        earlyCaptureAcceptable(kept)) {
      relayResponse(flow, kept, null);
    }
  }

  // ---- DOM captures

  function captureRuleAppliesHere(rule) {
    const staged = relayStages.captureRuleAppliesHere(rule);
    if (staged !== null) {
      return staged;
    }
    if (declaredDetail !== null && rule.slot === declaredDetail.detailSlot) {
      return relayStages.declaredSettled() !== null;
    }
    return true;
  }

  function boundTargetSnapshot(rule, element, bindReference) {
    const staged = relayStages.boundTargetSnapshot(rule, element, bindReference);
    if (staged !== undefined) {
      return staged;
    }
    const capture = sanitizedTargetCapture(element, location.href);
    if (capture === null) {
      return null;
    }
    if (!bindReference) {
      return capture;
    }
    const wanted = comparableActiveReference();
    return wanted !== "" && comparable(referenceText(element)).indexOf(wanted) !== -1 ? capture : null;
  }

  function targetSnapshot(rule, bindReference) {
    const bind = bindReference !== false;
    if (rule.pageOrigin !== location.origin) {
      return null;
    }
    let matches;
    try {
      matches = Array.from(document.querySelectorAll(rule.selector)).slice(0, MAX_SNAPSHOT_MATCHES);
    } catch (error) {
      return null;
    }
    for (const element of matches) {
      const capture = boundTargetSnapshot(rule, element, bind);
      if (capture) {
        return capture;
      }
    }
    return null;
  }

  function captureBaselines() {
    const baselines = new Map();
    for (const rule of portable.targetDomCaptureRules(strategy)) {
      if (!baselines.has(rule.selector)) {
        const capture = targetSnapshot(rule, false);
        baselines.set(rule.selector, capture ? capture.html : null);
      }
    }
    return baselines;
  }

  function stagedSlot(rule) {
    if (carrier === "HLC" && rule.slot === "tracking-result") {
      return true;
    }
    return declaredDetail !== null && rule.slot === declaredDetail.listSlot &&
      Array.isArray(declaredDetail.appearsIn) && declaredDetail.appearsIn.indexOf("same-document") !== -1;
  }

  function sendDomCapture(flow, rule, capture) {
    const result = {
      capabilities: protocol.captureCapabilities.slice(),
      contentType: "text/html",
      kind: "target-dom",
      payload: capture.html,
    };
    for (const key of ["ialHistoryLinks", "record"]) {
      if (capture[key] !== undefined) {
        result[key] = capture[key];
      }
    }
    Object.assign(result, { sanitization: capture.sanitization, selector: rule.selector, status: 200,
      url: capture.url });
    return carrierRuntime.waitFor(
      runtimeMessage({ kind: "CARRIER_CAPTURE", requestId: flow.requestId, result }),
      flow.controller.signal
    );
  }

  // Watches the document until a final capture was sent or the deadline
  // passed. A carrier without capture rules (its evidence is a caught API
  // answer) is still watched for challenges after its form work.
  function monitorDomCaptures(flow) {
    const rules = portable.targetDomCaptureRules(strategy);
    const sent = new Set();
    let finished = false;
    const beat = () => {
      if (finished || Date.now() >= flow.deadline) {
        return undefined;
      }
      return waitForChallenge(flow)
        .then(() => {
          assertFlow(flow, false);
          // A stage taken up again may send a slot once more and run the
          // page actions again.
          return relayStages.beforeCaptures(flow, {
            reopen: (slot) => sent.delete(slot),
            runActions: () => runPageActions(flow, { queryType: flow.queryType, reference: activeReference,
              requestId: flow.requestId }),
          });
        })
        .then(() => {
          let chain = Promise.resolve();
          for (const rule of rules) {
            chain = chain.then(() => {
              if (finished || sent.has(rule.slot) || !captureRuleAppliesHere(rule)) {
                return undefined;
              }
              const capture = targetSnapshot(rule, true);
              const baseline = flow.baselines !== null ? flow.baselines.get(rule.selector) : undefined;
              if (!capture || (baseline !== undefined && baseline === capture.html)) {
                return undefined;
              }
              return sendDomCapture(flow, rule, capture).then((answer) => {
                if (carrier === "HLC" && (!isObject(answer) || answer.ok !== true)) {
                  return undefined;
                }
                sent.add(rule.slot);
                if (!stagedSlot(rule)) {
                  finished = true;
                }
                relayStages.afterCapture(flow, rule, answer);
                return undefined;
              });
            });
          }
          return chain;
        })
        .then(() => {
          if (flow.nativeChallengeResume && flow.resumeResponseDeadline !== null &&
              Date.now() >= flow.resumeResponseDeadline) {
            fail("site_flow_timeout");
          }
          return finished ? undefined : sleepFor(flow, retryMs).then(beat);
        });
    };
    return Promise.resolve().then(beat);
  }

  function startDomCaptureMonitor(flow) {
    if (carrier === "WHL" || flow.monitoring) {
      return;
    }
    flow.monitoring = true;
    monitorDomCaptures(flow).catch((error) => {
      if (!flow.nativeChallengeResume || flow !== activeFlow) {
        return;
      }
      const word = errorWord(error, "");
      const point = word === "carrier_form_unavailable" ? "form_unavailable"
        : word === "site_flow_timeout" ? "form_deadline" : "page_failed";
      void runtimeMessage({ kind: "SITE_FLOW_FAILED", requestId: flow.requestId, point });
    });
  }

  // ---- Detail stages: the carrier-specific second screens plug in here. The
  // defaults do nothing, so every slot applies and the default binding holds.

  const relayStages = (ns.QUOLVAT_RELAY_STAGES && typeof ns.QUOLVAT_RELAY_STAGES.create === "function")
    ? ns.QUOLVAT_RELAY_STAGES.create({
      activeReference: () => activeReference, assertFlow, carrier, cmaPlatform, comparable,
      comparableActiveReference, declaredDetail, declaredScriptRecord: portable.declaredScriptRecord,
      detectChallenge, plainText, referenceText, reportPhase, runtimeMessage, sameOriginAddress,
      sanitizedTargetCapture, setNativeInputValue, siteFlow, sleepFor, waitForChallenge,
    })
    : {
      afterActions() {},
      afterCapture() {},
      beforeCaptures() {},
      bind() {},
      boundTargetSnapshot() {
        return undefined;
      },
      captureRuleAppliesHere() {
        return null;
      },
      declaredSettled() {
        return null;
      },
      onChallengeKind() {},
      recipeFormPresent() {
        return null;
      },
      runHook() {
        return null;
      },
      trace() {},
      whlContext() {},
    };

  // ---- Binding

  function referenceForResultRoute() {
    if (carrier !== "MAERSK" || actions.length !== 0) {
      return null;
    }
    const match = /^\/tracking\/([^/]{1,128})$/.exec(location.pathname);
    if (match === null) {
      return null;
    }
    let segment;
    try {
      segment = decodeURIComponent(match[1]);
    } catch (error) {
      return null;
    }
    for (const queryType of config.queryTypes) {
      let reference = null;
      try {
        reference = carrierRuntime.normalizeReference(config, queryType, segment);
      } catch (error) {
        reference = null;
      }
      if (reference !== null) {
        return carrierRuntime.buildUrl(siteFlow.homeUrl, reference) === location.href ? reference : null;
      }
    }
    return null;
  }

  function flowFor(message) {
    if (requiresSubmissionContext() && pageClosed) {
      fail("site_flow_page_closed");
    }
    if (initialContextAbandoned) {
      fail("site_flow_cancelled");
    }
    if (initialReadyPending && Date.now() >= initialReadyDeadline) {
      endInitialWait(true);
      fail("site_flow_timeout");
    }
    if (cancelledRequests.has(message.requestId)) {
      fail("site_flow_cancelled");
    }
    if (activeFlow !== null) {
      const sameQuery = !(requiresSubmissionContext() || carrier === "RCL" || carrier === "GSL") ||
        activeFlow.queryType === message.queryType;
      if (activeRequestId === message.requestId && activeReference === message.reference && sameQuery) {
        return activeFlow;
      }
      fail("site_flow_already_started");
    }
    const now = Date.now();
    const challenge = isObject(message.challenge);
    const ceiling = now + siteFlow.responseTimeoutMs + (challenge ? CHALLENGE_ALLOWANCE_MS : 0);
    const deadline = Number.isFinite(message.deadline) ? Math.min(message.deadline, ceiling) : ceiling;
    const resume = message.nativeChallengeResume === true &&
      strategy.page.nativeChallengeResume === "interrupted-stage-twice";
    const flow = {
      requestId: message.requestId,
      queryType: message.queryType,
      deadline,
      maximumDeadline: deadline + CHALLENGE_ALLOWANCE_MS,
      actionDeadline: Math.min(deadline, Number.isFinite(message.formDeadline) ? message.formDeadline
        : now + siteFlow.formReadyTimeoutMs),
      controller: new AbortController(),
      hadChallenge: challenge && message.challenge.detected === true,
      nativeChallengeResubmit: message.nativeChallengeResubmit === true &&
        strategy.page.nativeChallengeResubmit === "once-on-form-return",
      nativeChallengeResume: resume,
      resumeResponseDeadline: resume && Number.isFinite(message.nativeResumeDeadline)
        ? message.nativeResumeDeadline : null,
      nativeSubmitted: message.resumeAfterSubmit === true,
      startPromise: null,
      monitoring: false,
      challengeWait: null,
      challengeKind: null,
      challengeCleared: false,
      timer: null,
      rclSubmittedWidget: null,
      baselines: null,
    };
    activeFlow = flow;
    activeRequestId = message.requestId;
    activeReference = message.reference;
    armFlowDeadline(flow);
    flow.controller.signal.addEventListener("abort", () => {
      clearTimeout(flow.timer);
      endInitialWait(true);
    }, { once: true });
    return flow;
  }

  function validContext(context) {
    return isObject(context) && context.ok === true && context.strategyId === strategy.id &&
      typeof context.requestId === "string" && typeof context.reference === "string" &&
      config.queryTypes.indexOf(context.queryType) !== -1 && normalizesToItself(context.queryType, context.reference);
  }

  function onPageContext(context) {
    relayStages.trace("context_received");
    if (initialContextAbandoned) {
      relayStages.trace("context_abandoned");
      return;
    }
    if (!validContext(context)) {
      relayStages.trace("context_invalid");
      if (activeFlow === null) {
        endInitialWait(true);
      }
      return;
    }
    try {
      pageContext = context;
      const flow = flowFor(context);
      relayStages.trace("flow_bound");
      relayStages.bind(flow, context);
      if (isObject(context.challenge) && context.challenge.detected === true) {
        flow.hadChallenge = true;
        endInitialWait(false);
      }
      waitForChallenge(flow).catch(() => undefined);
      bindEarlyResponse(flow);
      if (carrier === "WHL") {
        relayStages.whlContext(flow, context);
        return;
      }
      if (!requiresSubmissionContext() || context.resumeAfterSubmit === true) {
        startDomCaptureMonitor(flow);
      }
    } catch (error) {
      relayStages.trace("initialization_failed");
      if (activeFlow === null) {
        endInitialWait(true);
      }
    }
  }

  function runPageActions(flow, message) {
    let chain = Promise.resolve();
    actions.forEach((action, actionIndex) => {
      chain = chain.then(() => {
        reportPhase(flow.requestId, "action-start", { actionIndex });
        return executeAction(action, message, flow);
      }).then(() => reportPhase(flow.requestId, "action-complete", { actionIndex }));
    });
    return chain;
  }

  function startSiteFlow(message) {
    const flow = flowFor(message);
    assertFlow(flow, false);
    if (!flow.hadChallenge && flow.challengeKind === null) {
      bindEarlyResponse(flow);
    } else {
      endInitialWait(false);
    }
    if (flow.startPromise !== null) {
      return flow.startPromise;
    }
    flow.startPromise = Promise.resolve()
      .then(() => {
        if (!requiresSubmissionContext()) {
          return false;
        }
        return carrierRuntime.waitFor(pageContextPromise, flow.controller.signal).then((context) => {
          if (!isObject(context) || context.ok !== true || context.requestId !== message.requestId ||
              context.reference !== message.reference || context.queryType !== message.queryType ||
              context.strategyId !== message.strategyId) {
            fail("site_flow_cancelled");
          }
          if (isObject(context.challenge) && context.challenge.detected === true) {
            flow.hadChallenge = true;
          }
          relayStages.bind(flow, context);
          return waitForChallenge(flow).then(() => {
            if (context.resumeAfterSubmit === true) {
              startDomCaptureMonitor(flow);
              return true;
            }
            return false;
          });
        });
      })
      .then((resumed) => {
        if (resumed) {
          return undefined;
        }
        const rclAction = actions.some((action) => action.op === "hook" && action.hookId === "rcl-reference-form");
        return Promise.resolve(rclAction ? false : waitForChallenge(flow))
          .then(() => {
            flow.baselines = actions.length === 0 ? null : captureBaselines();
            return runPageActions(flow, message);
          })
          .then(() => {
            relayStages.afterActions(flow);
            startDomCaptureMonitor(flow);
          });
      });
    return flow.startPromise;
  }

  function onRuntimeMessage(message, sender, respond) {
    const answer = typeof respond === "function" ? respond : () => undefined;
    if (!isObject(message)) {
      return false;
    }
    if (message.kind === "SITE_FLOW_CONFIRM_DOCUMENT") {
      if (!requiresSubmissionContext()) {
        return false;
      }
      const flow = activeFlow;
      const ok = !pageClosed && typeof message.requestId === "string" && !cancelledRequests.has(message.requestId) &&
        Number.isFinite(message.deadline) && message.deadline > Date.now() &&
        (flow === null || (flow.requestId === message.requestId && !flow.controller.signal.aborted &&
          Date.now() < flow.deadline));
      answer({ ok });
      return false;
    }
    if (message.kind === "CANCEL_SITE_FLOW") {
      if (typeof message.requestId !== "string") {
        return false;
      }
      cancelledRequests.add(message.requestId);
      if (activeFlow === null || activeFlow.requestId === message.requestId) {
        endInitialWait(true);
      }
      if (activeFlow !== null && activeFlow.requestId === message.requestId) {
        abortFlow(activeFlow, "site_flow_cancelled");
      }
      answer({ ok: true });
      return false;
    }
    if (message.kind !== "START_SITE_FLOW") {
      return false;
    }
    if (message.strategyId !== strategy.id || typeof message.requestId !== "string" ||
        typeof message.reference !== "string" ||
        ["bl", "booking", "cntr"].indexOf(message.queryType) === -1 ||
        ((carrier === "RCL" || carrier === "GSL") && !normalizesToItself(message.queryType, message.reference))) {
      return false;
    }
    if (reportedStartId !== message.requestId) {
      reportedStartId = message.requestId;
      reportPhase(message.requestId, "start-received");
    }
    Promise.resolve()
      .then(() => startSiteFlow(message))
      .then(
        () => answer({ ok: true }),
        (error) => answer({ ok: false, reason: errorWord(error, "carrier_form_unavailable") })
      );
    return true;
  }

  // ---- Start

  resultRouteReference = referenceForResultRoute();
  if (resultRouteReference !== null) {
    initialReadyPending = true;
    initialReadyDeadline = Date.now() + siteFlow.formReadyTimeoutMs;
    initialReadyTimer = setTimeout(() => endInitialWait(true), siteFlow.formReadyTimeoutMs);
  }
  window.addEventListener("message", onPageMessage);
  extensionApi.runtime.onMessage.addListener(onRuntimeMessage);
  window.addEventListener("pagehide", () => {
    pageClosed = true;
    endInitialWait(true);
    if (activeFlow !== null) {
      abortFlow(activeFlow, "site_flow_page_closed");
    }
  });
  pageContextPromise = runtimeMessage(Object.assign(
    { kind: "SITE_FLOW_PAGE_READY", requestId: null },
    documentStatusField(),
    documentEvidenceField()
  ));
  pageContextPromise.then(onPageContext, () => undefined);
})();
