// Carrier lookup recipes.
//
// One recipe per carrier: the query types and reference patterns it accepts,
// the origins a lookup may touch, and the strategies (direct requests or a site
// flow in the carrier's own pages) with their page actions, capture rules and
// detail-stage rules. The same text runs in the recipe engines and in carrier
// pages; the recipe runtime reads these records. Everything is deep-frozen.
//
// The builders below hold what carriers share, so each recipe at the end states
// only its own values. They write every record's keys in alphabetical order and
// build fresh objects for each use, which keeps the records' serialised form
// stable. Origins are placeholders naming keys of the shared origin table; they
// are filled in when the script is packaged.
(function registerPortableCarrierRecipes(root) {
  "use strict";

  // The engine offers the same walk as one host function while its scripts
  // run; elsewhere (pages, Node) the function below does it.
  const hostDeepFreeze = typeof root.QUOLVAT_DEEP_FREEZE === "function" ? root.QUOLVAT_DEEP_FREEZE : null;

  function deepFreeze(value) {
    if (hostDeepFreeze !== null) {
      return hostDeepFreeze(value);
    }
    if (value === null || typeof value !== "object" || Object.isFrozen(value)) {
      return value;
    }
    // The values in one native call and an index loop: engines build this
    // once per instance, mostly before any compiler runs, where an iterator
    // loop costs an object per key and a lookup by key name is slow.
    const children = Object.values(value);
    for (let i = 0; i < children.length; i++) {
      const child = children[i];
      if (child !== null && typeof child === "object") {
        deepFreeze(child);
      }
    }
    return Object.freeze(value);
  }

  // Carriers' tracking sites (page origins) and API hosts (request origins).
  const SITE = {
    ANL: "@ORIGIN(site.ANL)@",
    APL: "@ORIGIN(site.APL)@",
    CMA: "@ORIGIN(site.CMA)@",
    CNC: "@ORIGIN(site.CNC)@",
    GSL: "@ORIGIN(site.GSL)@",
    HLC: "@ORIGIN(site.HLC)@",
    IAL: "@ORIGIN(site.IAL)@",
    KMTC: "@ORIGIN(site.KMTC)@",
    MAERSK: "@ORIGIN(site.MAERSK)@",
    OOCL: "@ORIGIN(site.OOCL)@",
    OOCL_MOC: "@ORIGIN(site.OOCL.moc)@",
    OOCL_EBIZ: "@ORIGIN(site.OOCL.ebiz)@",
    OOCL_CARGO: "@ORIGIN(site.OOCL.cargo)@",
    RCL: "@ORIGIN(site.RCL)@",
    WHL: "@ORIGIN(site.WHL)@",
  };
  const API = {
    CKL: "@ORIGIN(api.CKL)@",
    DJSL: "@ORIGIN(api.DJSL)@",
    DYS: "@ORIGIN(api.DYS)@",
    EVG: "@ORIGIN(api.EVG)@",
    HAL: "@ORIGIN(api.HAL)@",
    KMTC: "@ORIGIN(api.KMTC)@",
    MAERSK: "@ORIGIN(api.MAERSK)@",
    NSL: "@ORIGIN(api.NSL)@",
    ONE: "@ORIGIN(api.ONE)@",
    PCSL: "@ORIGIN(api.PCSL)@",
    SITC: "@ORIGIN(api.SITC)@",
    SML: "@ORIGIN(api.SML)@",
    SNKO: "@ORIGIN(api.SNKO)@",
    TSL: "@ORIGIN(api.TSL)@",
    YML: "@ORIGIN(api.YML)@",
  };

  // Capabilities: who runs a strategy.
  const DIRECT_FETCH = "extension-direct-fetch";
  const SITE_FLOW = "extension-site-flow-capture";
  const WORKER_HTTP = "worker-http";
  const WORKER_PLAYWRIGHT = "worker-playwright";

  // Media types of evidence. Carriers' JSON answers are accepted under any of
  // the labels they are served with.
  const JSON_TYPES = ["application/json", "text/json", "text/plain"];
  const HTML_TYPES = ["text/html"];

  // Reference patterns several carriers share.
  const CONTAINER_NUMBER = "^[A-Z]{4}\\d{7}$";
  const CMA_PLATFORM_REFERENCE = "^[A-Z]{3}\\d{7}$";
  const WAN_HAI_GROUP_REFERENCE = "^(?=.{8,18}$)(?:[A-Z0-9]*GX[A-Z0-9]*|\\d{3}G\\d{6})$";

  // Separators removed from a reference before it is matched.
  const SPACES_AND_HYPHENS = ["space", "hyphen"];
  const SPACES_ONLY = ["space"];

  // ---- Recipe sections

  // A recipe: its evidence, policy, query rules, security and strategies.
  // `lookupAvailability` and `recipeVersion` (default "1.0.0") are optional.
  function recipe(carrier, parts) {
    const record = { carrier, contractEpoch: 1, id: carrier + ".lookup" };
    if (parts.lookupAvailability !== undefined) {
      record.lookupAvailability = parts.lookupAvailability;
    }
    return Object.assign(record, {
      normalize: {
        evidenceSlots: parts.evidenceSlots,
        outputSchema: "normalized-booking-detail/v1",
        parserId: parts.parserId,
      },
      parserVersion: parts.parserVersion,
      policy: parts.policy,
      query: parts.query,
      recipeVersion: parts.recipeVersion === undefined ? "1.0.0" : parts.recipeVersion,
      security: parts.security,
      strategies: parts.strategies,
    });
  }

  function policy(routeClass, fallbackOrder, foregroundOnlyCapabilities) {
    return {
      anonymousOnly: true,
      fallbackOrder,
      foregroundOnlyCapabilities,
      routeClass,
      semanticMissIsTerminal: true,
    };
  }

  // Query rules: the accepted pattern per query type, in the order the types are
  // offered, and the normalisation before matching: trim, upper-case, remove
  // separators, then any carrier-specific rule such as `stripPrefix`.
  function query(patterns, separators = SPACES_AND_HYPHENS, extraRule) {
    const normalize = [
      { op: "trim" },
      { op: "uppercase" },
      { characters: separators.slice(), op: "remove-separators" },
    ];
    if (extraRule !== undefined) {
      normalize.push(extraRule);
    }
    return {
      acceptedPatternsByType: Object.assign({}, patterns),
      normalize,
      supportedTypes: Object.keys(patterns),
    };
  }

  // Removes a carrier prefix the user may type before a reference of these types.
  function stripPrefix(prefix, queryTypes) {
    return { op: "strip-exact-prefix", prefixes: [prefix], queryTypes };
  }

  // Patterns for carriers that number bills of lading and bookings alike.
  function billsAndBookings(pattern, more = {}) {
    return Object.assign({ bl: pattern, booking: pattern }, more);
  }

  // `redirects` is "deny" or the list of origins a redirect may lead to.
  function security(credentials, allowedPageOrigins, allowedRequestOrigins, redirects) {
    return {
      allowedPageOrigins,
      allowedRequestOrigins,
      credentials,
      maxResponseBytes: 1000000,
      redirects,
      relay: "response-body-only",
    };
  }

  // How the executor may run a strategy and which script members vouch for it.
  function routing(settings) {
    return {
      additionalCapabilities: settings.additionalCapabilities,
      captureContractVersion: 1,
      frameScope: "top",
      headerPolicy: settings.headerPolicy,
      interaction: "none",
      maxExecutionMs: settings.maxExecutionMs,
      opaqueHooksDeclared: true,
      queryTypes: settings.queryTypes,
      sessionScope: settings.sessionScope,
      validators: settings.validators,
    };
  }

  // ---- Direct strategies

  // A request of a direct lookup: the carrier's endpoint "<prefix>-<name>", whose
  // response fills the evidence slot "<name>-response". Options: `optional`
  // (the lookup may finish without it), `html` (the answer is a page, not JSON).
  function get(name, options = {}) {
    return { html: options.html === true, method: "GET", name, optional: options.optional === true };
  }

  function post(name, options = {}) {
    return Object.assign(get(name, options), { method: "POST" });
  }

  function requestSlot(request) {
    return request.name + "-response";
  }

  function stepCapture(prefix, request) {
    const capture = {
      contentTypes: (request.html ? HTML_TYPES : JSON_TYPES).slice(),
      endpointId: prefix + "-" + request.name,
      method: request.method,
    };
    if (request.optional) {
      capture.optional = true;
    }
    capture.slot = requestSlot(request);
    return capture;
  }

  // The one step of a direct strategy: the carrier's request hook and the
  // responses it captures.
  function httpFlowStep(prefix, requests) {
    return {
      captures: requests.map((request) => stepCapture(prefix, request)),
      hookId: prefix + "-direct-flow-v1",
      op: "carrier-http-flow",
    };
  }

  function directRouting(queryTypes) {
    return routing({
      additionalCapabilities: [],
      headerPolicy: "static-only",
      maxExecutionMs: 10000,
      queryTypes,
      sessionScope: "none",
      validators: ["QUOLVAT_DIRECT_REQUEST_SHAPES.assertAllowedDirectRequest", "QUOLVAT_DIRECT_FETCH_RUNTIME.run"],
    });
  }

  // The direct fetch and the same requests for the HTTP worker. Without
  // `routedTypes` the direct strategy carries no routing.
  function directStrategies(prefix, routedTypes, requests) {
    const direct = { capability: DIRECT_FETCH, id: prefix + "-extension-direct" };
    if (routedTypes !== undefined) {
      direct.routing = directRouting(routedTypes.slice());
    }
    direct.steps = [httpFlowStep(prefix, requests)];
    const worker = { capability: WORKER_HTTP, id: prefix + "-worker-http", steps: [httpFlowStep(prefix, requests)] };
    return [direct, worker];
  }

  // A carrier looked up by direct requests to its API host (its entry in
  // `API`), with the HTTP worker as fallback. Optional: `evidenceSlots` (default the slots of the
  // requests, in their order), `parserId` (default "<prefix>-tracking"),
  // `routed` false (no routing on the direct strategy), `pageOrigins`, and a
  // `houseStrategy` that runs in the foreground like the direct fetch but is
  // never a fallback.
  function directRecipe(carrier, details) {
    const prefix = carrier.toLowerCase();
    const queryRules = query(details.patterns);
    const routedTypes = details.routed === false ? undefined : queryRules.supportedTypes;
    const strategies = directStrategies(prefix, routedTypes, details.requests);
    const foreground = [DIRECT_FETCH];
    if (details.houseStrategy !== undefined) {
      strategies.push(details.houseStrategy);
      foreground.push(details.houseStrategy.capability);
    }
    return recipe(carrier, {
      evidenceSlots: details.evidenceSlots || details.requests.map(requestSlot),
      parserId: details.parserId || prefix + "-tracking",
      parserVersion: details.parserVersion,
      policy: policy("extension_preferred", [DIRECT_FETCH, WORKER_HTTP], foreground),
      query: queryRules,
      security: security("omit", details.pageOrigins || [], [API[carrier]], "deny"),
      strategies,
    });
  }

  // ---- Site flows: page actions and capture rules

  function hook(hookId) {
    return { hookId, op: "hook" };
  }

  // Captures the HTML of the element `selector` on a page of `pageOrigin`,
  // optionally only on the exact `pagePaths`.
  function domCapture(pageOrigin, endpointId, slot, selector, pagePaths) {
    const capture = { contentType: "text/html", endpointId, kind: "capture-target-dom", pageOrigin };
    if (pagePaths !== undefined) {
      capture.pagePaths = pagePaths;
    }
    return Object.assign(capture, { selector, slot });
  }

  // Captures the body of a response the carrier's page fetches itself.
  function responseCapture(origin, method, pathPrefix, endpointId, slot, contentTypes = ["application/json"]) {
    return { contentTypes, endpointId, kind: "capture-response", method, origin, pathPrefix, slot };
  }

  // A page: where it starts, its actions and captures, and `settings` (detail
  // stage, challenge handling), given in alphabetical order of their keys.
  function page(startUrl, actions, captures, settings = {}) {
    return Object.assign({ actions, captures }, settings, { startUrl });
  }

  function siteFlowStrategy(prefix, sitePage) {
    return { capability: SITE_FLOW, id: prefix + "-extension-site-flow", page: sitePage };
  }

  // A site flow that opens `startUrl` and submits the reference through the
  // carrier's form hook.
  function formSiteFlow(prefix, startUrl, hookId, captures, settings = {}) {
    return siteFlowStrategy(prefix, page(startUrl, [hook(hookId)], captures, settings));
  }

  // A carrier looked up in its own pages with the site's session. Optional:
  // `fallbackOrder` (default the site flow alone), `requestOrigins`,
  // `redirects` (default "deny"), `lookupAvailability`, `recipeVersion`.
  function siteFlowRecipe(carrier, details) {
    return recipe(carrier, {
      evidenceSlots: details.evidenceSlots,
      lookupAvailability: details.lookupAvailability,
      parserId: details.parserId,
      parserVersion: details.parserVersion,
      policy: policy("extension_required", details.fallbackOrder || [SITE_FLOW], [SITE_FLOW]),
      query: details.query,
      recipeVersion: details.recipeVersion,
      security: security("site-owned", details.pageOrigins, details.requestOrigins || [], details.redirects || "deny"),
      strategies: details.strategies,
    });
  }

  // A site flow whose page posts the reference to the site's own API and whose
  // JSON answer is the evidence; redirects may only stay on the site.
  function siteApiRecipe(carrier, details) {
    const origin = SITE[carrier];
    const capture = responseCapture(origin, "POST", details.apiPath, details.endpointId, "tracking-json");
    return siteFlowRecipe(carrier, {
      evidenceSlots: ["tracking-json"],
      pageOrigins: [origin],
      parserId: details.parserId,
      parserVersion: details.parserVersion,
      query: query(details.patterns, SPACES_ONLY),
      redirects: [origin],
      requestOrigins: [origin],
      strategies: [formSiteFlow(carrier.toLowerCase(), origin + details.startPath, details.hookId, [capture])],
    });
  }

  // Wan Hai Lines and Interasia, one group: one reference numbering, spaces
  // (not hyphens) removed, redirects kept on the carrier's site, and a form on
  // that site whose result tables are the evidence.
  function wanHaiGroupRecipe(carrier, details) {
    const origin = SITE[carrier];
    const strategy = formSiteFlow(
      carrier.toLowerCase(),
      origin + details.startPath,
      details.hookId,
      details.captures,
      details.pageSettings
    );
    return siteFlowRecipe(carrier, {
      evidenceSlots: details.evidenceSlots,
      pageOrigins: [origin],
      parserId: carrier.toLowerCase() + "-tracking",
      parserVersion: details.parserVersion,
      query: query(billsAndBookings(WAN_HAI_GROUP_REFERENCE), SPACES_ONLY),
      redirects: [origin],
      strategies: [strategy],
    });
  }

  // ---- The CMA CGM tracking platform (CMA CGM, ANL, APL, CNC)

  // Every line of the group serves the same tracking site: a reference form,
  // result cards that open a detail in place, and an inline record of moves.
  const CMA_SEARCH_PATH = "/ebusiness/tracking/search";
  const CMA_TRACKING = "main#shipmenttracking";
  const CMA_RESULTS = CMA_TRACKING + " section#multiresultssection";
  const CMA_EVIDENCE_SLOTS = ["tracking-result", "tracking-detail", "tracking-not-found", "tracking-direct-detail"];
  const CMA_DETAIL_FIELDS = [
    "ContainerReference",
    "ContainerStatus",
    "EstimatedTimeOfArrival",
    "LastDischargePort",
    "PlaceOfLoading",
    "POD",
    "PODDate",
    "POL",
    "POLDate",
  ];
  const CMA_MOVE_LISTS = ["PastMoves", "CurrentMoves", "ProvisionalMoves"];
  const CMA_MOVE_FIELDS = [
    "Date",
    "Location",
    "LocationCode",
    "LocationTerminal",
    "ModeOfTransport",
    "State",
    "Status",
    "StatusDescription",
    "Vessel",
    "VesselCode",
    "VesselId",
    "Voyage",
  ];

  // How a container's detail is opened from its result card, when it has
  // settled, and which fields of the page's inline record it carries.
  function cmaDetailStage() {
    return {
      appearsIn: ["same-document"],
      detailSlot: "tracking-detail",
      directSlot: "tracking-direct-detail",
      listSlot: "tracking-result",
      missSlot: "tracking-not-found",
      reach: {
        op: "press",
        press: { selector: "section.result-card--actions label[for]", within: "article.result-card" },
      },
      settles: {
        data: {
          assignment: "options.responseData",
          fields: CMA_DETAIL_FIELDS.slice(),
          lists: CMA_MOVE_LISTS.map((field) => ({ field, keeps: CMA_MOVE_FIELDS.slice() })),
        },
        filledBy: "#gridTrackingDetails tr.k-master-row",
        placeholder: "div.loader",
        selector: "section.result-card--details",
        unfold: {
          filledBy: "tr.k-detail-row tr.k-master-row",
          press:
            'tbody > tr.k-master-row:first-child:not(.current) > td.k-hierarchy-cell > a[aria-label="Display Previous Moves"]',
        },
        withoutClass: "is-hidden",
      },
    };
  }

  // The platform's site flow on one line's tracking site; `prefix` starts the
  // strategy id and the capture endpoint ids.
  function cmaPlatformStrategy(origin, prefix) {
    const onSearchPage = (name, slot, selector) =>
      domCapture(origin, prefix + "-" + name, slot, selector, [CMA_SEARCH_PATH, CMA_SEARCH_PATH + "/"]);
    const captures = [
      onSearchPage("tracking-result-dom", "tracking-result", CMA_RESULTS),
      onSearchPage(
        "container-detail-dom",
        "tracking-detail",
        CMA_RESULTS + " article.result-card section.result-card--details:not(.is-hidden)"
      ),
      onSearchPage(
        "tracking-not-found-dom",
        "tracking-not-found",
        CMA_TRACKING + ' form div.alert-error#trackingAlertError[role="alert"]'
      ),
      onSearchPage("direct-detail-dom", "tracking-direct-detail", CMA_TRACKING + " section#trackingsearchsection"),
    ];
    return formSiteFlow(prefix, origin + CMA_SEARCH_PATH, "cma-reference-form", captures, {
      detailStage: cmaDetailStage(),
    });
  }

  function cmaPlatformRecipe(carrier, blPattern = CMA_PLATFORM_REFERENCE) {
    const origin = SITE[carrier];
    return siteFlowRecipe(carrier, {
      evidenceSlots: CMA_EVIDENCE_SLOTS.slice(),
      pageOrigins: [origin],
      parserId: "cma-tracking-html",
      parserVersion: "0.6.0",
      query: query({ bl: blPattern, booking: CMA_PLATFORM_REFERENCE }),
      strategies: [cmaPlatformStrategy(origin, carrier.toLowerCase())],
    });
  }

  // ---- Single carriers' strategies

  // Hapag-Lloyd's booking-tracking form, which shows either a list of
  // containers or one container's detail.
  const HLC_FORM = "#tracing_by_booking_f";

  // KMTC's house strategy: the search form of its own site, with the site's
  // session, capturing the answers of its cargo-tracking API.
  function kmtcHouseStrategy() {
    const apiPath = "/trans/trans/cargo-tracking/";
    const types = () => ["application/json", "text/plain"];
    return {
      capability: SITE_FLOW,
      credentials: "site-owned",
      executionScope: "house",
      id: "kmtc-house-page-request-v1",
      page: page(
        SITE.KMTC + "/index.html#/cargo-tracking",
        [hook("kmtc-page-search-v1")],
        [
          responseCapture(API.KMTC, "POST", apiPath, "kmtc-page-search", "search-response", types()),
          responseCapture(API.KMTC, "GET", apiPath, "kmtc-page-detail", "detail-response", types()),
        ]
      ),
      routing: routing({
        additionalCapabilities: ["page.form"],
        headerPolicy: "site-owned",
        maxExecutionMs: 35000,
        queryTypes: ["bl", "booking"],
        sessionScope: "site-owned",
        validators: ["QUOLVAT_KMTC_PAGE_SEARCH.run", "QUOLVAT_KMTC_PAGE_RESULT"],
      }),
    };
  }

  // MAERSK: its tracking page loads the reference from the URL; the worker
  // enters it in the site's search box instead.
  function maerskStrategies() {
    const trackingCapture = () =>
      responseCapture(API.MAERSK, "GET", "/synergy/tracking/", "maersk-synergy-tracking", "tracking-response");
    const trackInput = '[data-track-input="track"]';
    const workerActions = [
      { op: "wait-selector", selector: trackInput, timeoutMs: 5000 },
      { op: "set-input", selector: trackInput, valueFrom: "normalized-reference" },
      { op: "click", selector: '[data-track-button="track"]' },
    ];
    return [
      siteFlowStrategy("maersk", page(SITE.MAERSK + "/tracking/{reference}", [], [trackingCapture()])),
      {
        capability: WORKER_PLAYWRIGHT,
        id: "maersk-worker-site-flow",
        page: page(SITE.MAERSK + "/", workerActions, [trackingCapture()]),
      },
    ];
  }

  // ---- The recipes

  const recipes = deepFreeze({
    ANL: cmaPlatformRecipe("ANL"),
    APL: cmaPlatformRecipe("APL"),
    CKL: directRecipe("CKL", {
      parserVersion: "0.1.1",
      patterns: billsAndBookings("^(?:CKCO[A-Z]{2,3}\\d{7}|[A-Z]{2,3}\\d{7})$"),
      requests: [post("container"), post("schedule", { optional: true })],
    }),
    CMA: cmaPlatformRecipe("CMA", "^(?:CMDU\\d{10}|AEL\\d{7})$"),
    CNC: cmaPlatformRecipe("CNC"),
    DJSL: directRecipe("DJSL", {
      parserVersion: "0.2.0",
      patterns: { booking: "^(?:DJSC[A-Z0-9]{12})$", cntr: CONTAINER_NUMBER },
      requests: [get("search"), post("schedule"), post("timeline", { optional: true })],
    }),
    DYS: directRecipe("DYS", {
      parserVersion: "0.2.0",
      patterns: { bl: "^(?:PCSL[A-Z0-9]{12})$", cntr: CONTAINER_NUMBER },
      requests: [post("search"), post("timeline", { optional: true })],
    }),
    EVG: directRecipe("EVG", {
      parserVersion: "0.2.0",
      patterns: { bl: "^(?:EGLV\\d{12}|\\d{12})$", booking: "^(?:\\d{12})$" },
      requests: [post("tracking", { html: true })],
    }),
    GSL: siteApiRecipe("GSL", {
      apiPath: "/api/cms",
      endpointId: "gsl-track-shipment",
      hookId: "gsl-reference-form",
      parserId: "gsl-tracking",
      parserVersion: "0.1.0",
      patterns: { bl: "^[A-Z]{7}\\d{6,10}$" },
      startPath: "/tools/track_shipment",
    }),
    HAL: directRecipe("HAL", {
      evidenceSlots: ["booking-gate-response", "detail-response"],
      parserVersion: "0.2.0",
      patterns: billsAndBookings("^(?:HASL[A-Z0-9]{12})$", { cntr: CONTAINER_NUMBER }),
      requests: [get("detail", { html: true }), get("booking-gate", { optional: true })],
    }),
    HLC: siteFlowRecipe("HLC", {
      evidenceSlots: ["tracking-result", "tracking-detail"],
      pageOrigins: [SITE.HLC],
      parserId: "hlc-tracking-html",
      parserVersion: "0.4.0",
      query: query({ bl: "^HLCU(?:\\d{8}|[A-Z]{3}\\d{9})$", booking: "^\\d{8}$" }),
      recipeVersion: "1.2.0",
      strategies: [
        formSiteFlow(
          "hlc",
          SITE.HLC + "/en/online-business/track/track-by-booking-solution.html",
          "hlc-reference-form",
          [
            domCapture(
              SITE.HLC,
              "hlc-tracking-result-dom",
              "tracking-result",
              HLC_FORM + ":has(table.hl-tbl.single-select)"
            ),
            domCapture(
              SITE.HLC,
              "hlc-tracking-detail-dom",
              "tracking-detail",
              HLC_FORM + ":has(table.hl-tbl):not(:has(table.hl-tbl.single-select))"
            ),
          ],
          { nativeChallengeResume: "interrupted-stage-twice", nativeChallengeReveal: { afterMs: 8000 } }
        ),
      ],
    }),
    IAL: wanHaiGroupRecipe("IAL", {
      captures: [
        domCapture(SITE.IAL, "ial-container-list", "tracking-dom", ".m-table-group table, table"),
        domCapture(SITE.IAL, "ial-container-detail", "tracking-detail", "section.sect-general.search .main-group"),
        domCapture(SITE.IAL, "ial-container-history", "tracking-history", "table"),
      ],
      evidenceSlots: ["tracking-dom", "tracking-detail", "tracking-history"],
      hookId: "ial-cargo-form",
      parserVersion: "0.5.0",
      startPath: "/Service/Form?servicetype=0",
    }),
    KMTC: directRecipe("KMTC", {
      houseStrategy: kmtcHouseStrategy(),
      pageOrigins: [SITE.KMTC],
      parserVersion: "1.9.2",
      patterns: {
        bl: "^(?:KMTC[A-Z]{3,4}\\d{6,8}|[A-Z]{3,4}\\d{6,8})$",
        booking: "^(?:(?:KR|CN)\\d{8})$",
        cntr: CONTAINER_NUMBER,
      },
      requests: [post("search"), get("detail", { optional: true })],
    }),
    MAERSK: siteFlowRecipe("MAERSK", {
      evidenceSlots: ["tracking-response"],
      fallbackOrder: [SITE_FLOW, WORKER_PLAYWRIGHT],
      pageOrigins: [SITE.MAERSK],
      parserId: "maersk-tracking",
      parserVersion: "0.3.0",
      query: query(
        billsAndBookings("^\\d{9}$", { cntr: CONTAINER_NUMBER }),
        SPACES_AND_HYPHENS,
        stripPrefix("MAEU", ["bl", "booking"])
      ),
      recipeVersion: "1.0.1",
      requestOrigins: [API.MAERSK],
      strategies: maerskStrategies(),
    }),
    NSL: directRecipe("NSL", {
      parserVersion: "0.2.0",
      patterns: { bl: "^(?:NSSL[A-Z0-9]{12})$", cntr: CONTAINER_NUMBER },
      requests: [post("search"), post("timeline", { optional: true })],
    }),
    ONE: directRecipe("ONE", {
      parserVersion: "0.2.0",
      patterns: {
        bl: "^(?:ONEY(?:[A-Z]{4}\\d{8}|[A-Z]{5}\\d{7}|\\d{2}[A-Z]{2}\\d{6})|[A-Z]{4}\\d{8}|[A-Z]{5}\\d{7})$",
        booking: "^(?:ONEY(?:[A-Z]{4}\\d{8}|[A-Z]{5}\\d{7})|[A-Z]{4}\\d{8}|[A-Z]{5}\\d{7})$",
        cntr: CONTAINER_NUMBER,
      },
      requests: [post("search"), get("voyage", { optional: true }), get("cop-events", { optional: true })],
    }),
    OOCL: siteFlowRecipe("OOCL", {
      evidenceSlots: ["tracking-result"],
      lookupAvailability: "implementation_pending",
      pageOrigins: [SITE.OOCL, SITE.OOCL_MOC, SITE.OOCL_EBIZ, SITE.OOCL_CARGO],
      parserId: "oocl-tracking-html",
      parserVersion: "0.1.0",
      query: query(billsAndBookings("^\\d{10}$"), SPACES_AND_HYPHENS, stripPrefix("OOLU", ["bl"])),
      strategies: [
        formSiteFlow("oocl", SITE.OOCL + "/eng/Pages/default.aspx", "oocl-reference-form", [
          domCapture(
            SITE.OOCL_MOC,
            "oocl-tracking-result-dom",
            "tracking-result",
            "form[action*='ct_result_booking'], [id*='ct_result_booking']"
          ),
        ]),
      ],
    }),
    PCSL: directRecipe("PCSL", {
      parserVersion: "0.2.0",
      patterns: billsAndBookings("^(?:[A-Z][A-Z0-9]{8,12}|PCLU[A-Z0-9]{9,13})$", { cntr: CONTAINER_NUMBER }),
      requests: [post("search"), post("timeline", { optional: true })],
    }),
    RCL: siteApiRecipe("RCL", {
      apiPath: "/CargoTracking/cargoApi/cargoTracking",
      endpointId: "rcl-cargo-tracking",
      hookId: "rcl-reference-form",
      parserId: "rcl-tracking",
      parserVersion: "0.3.0",
      patterns: billsAndBookings("^(?=.{8,18}$)[A-Z]{3,4}[A-Z0-9]+$"),
      startPath: "/CargoTracking/",
    }),
    SITC: directRecipe("SITC", {
      parserVersion: "0.2.0",
      patterns: { bl: "^(?:SIT[A-Z][A-Z0-9]{10})$" },
      requests: [get("search"), post("movement", { optional: true })],
    }),
    SML: directRecipe("SML", {
      parserId: "sm-tracking",
      parserVersion: "0.2.0",
      patterns: billsAndBookings("^(?:SMLM[A-Z0-9]{12}|[A-Z]{3}[A-Z0-9]{9})$", { cntr: CONTAINER_NUMBER }),
      requests: [get("search"), get("schedule", { optional: true }), get("timeline", { optional: true })],
    }),
    SNKO: directRecipe("SNKO", {
      parserVersion: "0.2.0",
      patterns: billsAndBookings("^(?:SNKO\\d{12}|\\d{12})$", { cntr: CONTAINER_NUMBER }),
      requests: [get("detail", { html: true })],
    }),
    TSL: directRecipe("TSL", {
      parserVersion: "0.2.0",
      patterns: billsAndBookings("^(?:\\d{12})$"),
      requests: [get("captcha", { optional: true }), post("lookup", { optional: true })],
      routed: false,
    }),
    WHL: wanHaiGroupRecipe("WHL", {
      captures: [domCapture(SITE.WHL, "whl-tracking-documents-dom", "tracking-documents", "table.tbl-list")],
      evidenceSlots: ["tracking-dom", "tracking-detail", "tracking-documents"],
      hookId: "whl-quick-form",
      pageSettings: { nativeChallengeResubmit: "once-on-form-return" },
      parserVersion: "0.2.0",
      startPath: "/",
    }),
    YML: directRecipe("YML", {
      parserVersion: "0.2.0",
      patterns: { booking: "^(?:(?:N\\d{9}|YM(?:JA|LU)[A-Z0-9]+))$" },
      requests: [get("tracking")],
    }),
  });

  root.QUOLVAT_PORTABLE_CARRIER_RECIPES = recipes;
  if (typeof module === "object" && module !== null && module.exports) {
    module.exports = recipes;
  }
})(globalThis);
