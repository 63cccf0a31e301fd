// Direct request shapes and the direct execution.
//
// QUOLVAT_DIRECT_REQUEST_SHAPES knows, for each carrier with a direct path,
// the requests it sends (URLs, bodies, browser-like headers) and refuses any
// request that does not have exactly one of those shapes; the host asks it
// before every request. QUOLVAT_DIRECT_EXECUTION is the state machine the host
// drives: it picks the first request, declares which requests the recipe's
// capture contracts allow, judges each response, chooses the follow-ups from
// the first answer and assembles the evidence envelope. Every call receives
// and returns plain JSON values; nothing is kept between calls. Origins are
// placeholders naming keys of the shared origin table, filled in when the
// script is packaged.
(function registerDirectRequests(root) {
  "use strict";

  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

  function isPlainObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  // A value as text: strings as they are, numbers written out, anything else empty.
  function asText(value) {
    if (typeof value === "string") {
      return value;
    }
    return typeof value === "number" ? String(value) : "";
  }

  // Strings only; any other value counts as empty.
  function str(value) {
    return typeof value === "string" ? value : "";
  }

  function hostOf(origin) {
    return origin.replace(/^https:\/\//, "");
  }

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

  // ---- Reference forms

  function normalizeContainerNumber(value) {
    return asText(value).trim().toUpperCase().replace(/[\s-]/g, "");
  }

  function normalizeReferenceInput(raw) {
    return asText(raw).trim().replace(/\s+/g, "").toUpperCase();
  }

  // Prefix rules of the carriers' lookup policies: per query type where a
  // carrier has one, else the carrier's default.
  const EITHER = Object.freeze(["either"]);
  const stripped = (prefix) => Object.freeze(["stripped", prefix]);
  const canonical = (prefix) => Object.freeze(["canonical", prefix]);
  const PREFIX_RULES = deepFreeze({
    CKL: { bl: stripped("CKCO"), booking: EITHER, default: stripped("CKCO") },
    DJSL: { default: canonical("DJSC") },
    EVG: { bl: stripped("EGLV"), booking: EITHER, default: stripped("EGLV") },
    HAL: { default: EITHER },
    KMTC: { bl: stripped("KMTC"), default: EITHER },
    NSL: { default: canonical("NSSL") },
    SML: { default: stripped("SMLM") },
    SNKO: { default: canonical("SNKO") },
  });

  function normalizeForWorker(carrier, raw, queryType) {
    const text = normalizeReferenceInput(raw);
    const rules = hasOwn(PREFIX_RULES, carrier) ? PREFIX_RULES[carrier] : null;
    if (rules === null) {
      return text;
    }
    const rule = hasOwn(rules, queryType) ? rules[queryType] : rules.default;
    if (rule[0] === "stripped" && text.startsWith(rule[1])) {
      return text.slice(rule[1].length);
    }
    if (rule[0] === "canonical" && !text.startsWith(rule[1])) {
      return rule[1] + text;
    }
    return text;
  }

  // ---- URL, query and body helpers shared by the modules

  // An https URL on `host` built from a path and ordered query pairs.
  function urlWithQuery(origin, path, pairs) {
    const url = new URL(path, origin);
    if (pairs.length === 0) {
      return url.href;
    }
    return new URL(path + "?" + new URLSearchParams(pairs).toString(), origin).href;
  }

  // The parsed URL when it is https on `host` without a hash; else null.
  function urlOn(host, raw, options = {}) {
    if (typeof raw !== "string") {
      return null;
    }
    let url;
    try {
      url = new URL(raw);
    } catch (error) {
      return null;
    }
    if (url.protocol !== "https:" || url.hostname !== host) {
      return null;
    }
    if (options.anyHash !== true && url.hash !== "") {
      return null;
    }
    return url;
  }

  // Whether the parameters hold exactly these keys, each once.
  function hasExactParams(params, keys) {
    const seen = Array.from(params.keys());
    return seen.length === keys.length && keys.every((key) => seen.filter((name) => name === key).length === 1);
  }

  function hasExactKeys(object, keys) {
    if (!isPlainObject(object)) {
      return false;
    }
    const own = Object.keys(object);
    return own.length === keys.length && keys.every((key) => hasOwn(object, key));
  }

  function noQuery(url) {
    return url.searchParams.size === 0;
  }

  function isEmptyBody(body) {
    return body === undefined || body === null || (typeof body === "string" && body.trim() === "");
  }

  // A JSON text (or an already parsed object) as a plain object; null otherwise.
  function jsonObjectBody(body) {
    let value = body;
    if (typeof body === "string") {
      try {
        value = JSON.parse(body);
      } catch (error) {
        return null;
      }
    }
    return isPlainObject(value) ? value : null;
  }

  function formBody(body) {
    return typeof body === "string" ? new URLSearchParams(body) : null;
  }

  const isDigits = (text) => /^\d+$/.test(text);
  const isFourDigitYear = (text) => /^\d{4}$/.test(text);
  const positiveDigits = (text) => isDigits(text) && Number(text) > 0;

  // ---- Header sets

  const UA_124 =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";
  const UA_146 =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/146.0.0.0 Safari/537.36";
  const AL_1 = "ko-KR,ko;q=0.9,en-US;q=0.8,en;q=0.7";
  const AL_2 = "ko-KR,ko;q=0.9,en;q=0.8";

  const JSON_HEADERS = Object.freeze({
    Accept: "application/json",
    "Content-Type": "application/json; charset=UTF-8",
  });
  const FORM_HEADERS = Object.freeze({
    Accept: "text/html,application/json",
    "Content-Type": "application/x-www-form-urlencoded; charset=UTF-8",
  });

  function jsonHeaders(extra) {
    return Object.freeze(Object.assign({}, JSON_HEADERS, extra));
  }

  const withHeaders = (base, extra) => Object.freeze(Object.assign({}, base, extra));

  // ---- CKL

  const CKL_ORIGIN = "@ORIGIN(api.CKL)@";
  const CKL_HOST = hostOf(CKL_ORIGIN);
  const CKL_CONTAINER_PATH = "/action/sup.WESSUP411.WESSUP411R02";
  const CKL_SCHEDULE_PATH = "/action/sup.WESSUP411.WESSUP411R01";
  const CKL_CONTAINER_SUBMISSION = "mf_wfm_intro_tac_layout_contents_WESTRK001_body_sbm_WESSUP411R02";
  const CKL_SCHEDULE_SUBMISSION = "mf_wfm_intro_tac_layout_contents_WESTRK001_body_sbm_WESSUP411R01";
  const CKL_BROWSER_HEADERS = Object.freeze({
    Accept: "application/json",
    "Accept-Language": AL_1,
    "Content-Type": "application/json; charset=UTF-8",
    Origin: CKL_ORIGIN,
    Referer: CKL_ORIGIN + "/",
    "User-Agent": UA_146,
  });
  const CKL_CONTAINER_HEADERS = withHeaders(CKL_BROWSER_HEADERS, { submissionid: CKL_CONTAINER_SUBMISSION });
  const CKL_SCHEDULE_HEADERS = withHeaders(CKL_BROWSER_HEADERS, { submissionid: CKL_SCHEDULE_SUBMISSION });

  function cklWorkerForm(attemptType, query) {
    if (attemptType === "BNO") {
      return normalizeForWorker("CKL", query, "bl");
    }
    if (attemptType === "BKN") {
      return normalizeForWorker("CKL", query, "booking");
    }
    throw new Error("Unknown CKL attemptType: " + attemptType);
  }

  function buildCklActionBody({ attemptType, query }) {
    const INBNO = cklWorkerForm(attemptType, query);
    return JSON.stringify({
      reqMeta: { PRGCOD: "WESSUP411", LOGINYN: "N" },
      reqData: { INBNO, INTYP: attemptType, LANG: "", CNO: "" },
    });
  }

  function stripCklBlPrefix(value) {
    const text = normalizeReferenceInput(value);
    return text.startsWith("CKCO") ? text.slice(4) : text;
  }

  function isAllowedCklRequest({ body, method, url }) {
    try {
      const parsed = urlOn(CKL_HOST, url);
      if (parsed === null || method !== "POST" || !noQuery(parsed)) {
        return false;
      }
      if (parsed.pathname !== CKL_CONTAINER_PATH && parsed.pathname !== CKL_SCHEDULE_PATH) {
        return false;
      }
      const payload = jsonObjectBody(body);
      if (!hasExactKeys(payload, ["reqData", "reqMeta"])) {
        return false;
      }
      const meta = payload.reqMeta;
      const data = payload.reqData;
      if (!hasExactKeys(meta, ["LOGINYN", "PRGCOD"]) || !hasExactKeys(data, ["CNO", "INBNO", "INTYP", "LANG"])) {
        return false;
      }
      if (str(meta.PRGCOD).trim() !== "WESSUP411" || str(meta.LOGINYN) !== "N") {
        return false;
      }
      const attemptType = str(data.INTYP).trim().toUpperCase();
      if (attemptType !== "BNO" && attemptType !== "BKN") {
        return false;
      }
      const number = str(data.INBNO).trim();
      if (!/^[A-Z0-9]{3,64}$/.test(normalizeReferenceInput(number))) {
        return false;
      }
      return number === cklWorkerForm(attemptType, number) && str(data.LANG) === "" && str(data.CNO) === "";
    } catch (error) {
      return false;
    }
  }

  // ---- DJSL

  const DJSL_ORIGIN = "@ORIGIN(api.DJSL)@";
  const DJSL_HOST = hostOf(DJSL_ORIGIN);
  const DJSL_PATH = "/gnoss/CUP_HOM_3301GS.do";
  const DJSL_BROWSER_HEADERS = Object.freeze({
    Accept: "application/json, text/javascript, */*; q=0.01",
    "Accept-Language": AL_2,
    Referer: DJSL_ORIGIN + DJSL_PATH,
    "User-Agent": UA_124,
    "X-Requested-With": "XMLHttpRequest",
  });
  const DJSL_POST_HEADERS = withHeaders(DJSL_BROWSER_HEADERS, {
    "Content-Type": "application/x-www-form-urlencoded; charset=UTF-8",
  });
  const DJSL_SEARCH_KEYS = [
    "_search", "nd", "rows", "page", "sidx", "sord", "f_cmd", "search_type", "search_name", "cust_cd", "_",
  ];

  function buildDjslTrackingSearchUrl({ query, searchType, timestamp }) {
    const name = searchType === "B" ? normalizeForWorker("DJSL", query, "booking") : asText(query).trim();
    const stamp = String(timestamp);
    return urlWithQuery(DJSL_ORIGIN, DJSL_PATH, [
      ["_search", "false"],
      ["nd", stamp],
      ["rows", "10000"],
      ["page", "1"],
      ["sidx", ""],
      ["sord", "asc"],
      ["f_cmd", "121"],
      ["search_type", searchType],
      ["search_name", name],
      ["cust_cd", ""],
      ["_", stamp],
    ]);
  }

  function buildDjslScheduleBody({ bookingNo }) {
    return new URLSearchParams([
      ["f_cmd", "124"],
      ["bkg_no", normalizeForWorker("DJSL", bookingNo, "booking")],
    ]).toString();
  }

  function buildDjslTimelineBody({ bookingNo, containerNo, copNo }) {
    return new URLSearchParams([
      ["f_cmd", "125"],
      ["cntr_no", asText(containerNo).trim()],
      ["bkg_no", normalizeForWorker("DJSL", bookingNo, "booking")],
      ["cop_no", asText(copNo).trim()],
    ]).toString();
  }

  function isDjslBooking(value) {
    return value === normalizeForWorker("DJSL", value, "booking");
  }

  function isAllowedDjslRequest({ body, method, url }) {
    try {
      const parsed = urlOn(DJSL_HOST, url);
      if (parsed === null || parsed.pathname !== DJSL_PATH) {
        return false;
      }
      if (method === "GET") {
        const q = parsed.searchParams;
        if (!isEmptyBody(body) || !hasExactParams(q, DJSL_SEARCH_KEYS)) {
          return false;
        }
        const fixed =
          q.get("_search") === "false" &&
          q.get("page") === "1" &&
          q.get("rows") === "10000" &&
          q.get("sidx") === "" &&
          q.get("sord") === "asc" &&
          q.get("f_cmd") === "121" &&
          q.get("cust_cd") === "" &&
          q.get("_") === q.get("nd") &&
          positiveDigits(q.get("nd"));
        if (!fixed) {
          return false;
        }
        const searchType = q.get("search_type").trim().toUpperCase();
        const name = q.get("search_name");
        if (searchType === "B") {
          return isDjslBooking(name);
        }
        return searchType === "C" && name.trim() !== "";
      }
      if (method !== "POST" || !noQuery(parsed)) {
        return false;
      }
      const form = formBody(body);
      if (form === null) {
        return false;
      }
      if (hasExactParams(form, ["bkg_no", "f_cmd"])) {
        return form.get("f_cmd") === "124" && isDjslBooking(form.get("bkg_no"));
      }
      if (hasExactParams(form, ["bkg_no", "cntr_no", "cop_no", "f_cmd"])) {
        return (
          form.get("f_cmd") === "125" &&
          isDjslBooking(form.get("bkg_no")) &&
          form.get("cntr_no").trim() !== "" &&
          form.get("cop_no").trim() !== ""
        );
      }
      return false;
    } catch (error) {
      return false;
    }
  }

  // ---- DYS and NSL: one tracking service, two companies

  const KOREAN_BASE_KEYS = ["BUKRS", "INPBNO", "INPBKN", "INPCNTRNO", "INPSOC", "LANGCD", "PROFILESEQ", "USRCCD"];
  const KOREAN_PARAM_KEYS = ["BUKRS", "INPBKN", "INPBNO", "INPCNTRNO", "INPSOC", "LANGCD", "USRNAT", "USRCCD"];
  const KOREAN_SEARCH_PATH = "/trk/trkE0710R01N";
  const KOREAN_TIMELINE_PATH = "/trk/trkE0710R03";
  const KOREAN_SEARCH_SUBMISSION = "mf_tac_layout_contents_00010025_body_sbm_selectBlList";
  const KOREAN_TIMELINE_SUBMISSION = "mf_tac_layout_contents_00010025_body_sbm_selectMovementList";

  function koreanBrowserHeaders(origin) {
    return Object.freeze({
      Accept: "application/json",
      "Accept-Language": AL_1,
      "Content-Type": "application/json; charset=UTF-8",
      Origin: origin,
      Referer: origin + "/",
      "Sec-Fetch-Dest": "empty",
      "Sec-Fetch-Mode": "cors",
      "Sec-Fetch-Site": "same-origin",
      "User-Agent": UA_146,
      "sec-ch-ua": '"Chromium";v="146", "Whale";v="4", "Not.A/Brand";v="99"',
      "sec-ch-ua-mobile": "?0",
      "sec-ch-ua-platform": '"Windows"',
    });
  }

  // `blForm` turns a normalised bl number into the form the company's service
  // expects; `strict` makes the checks require that form (and the container
  // form) wherever a number is set.
  function koreanTrackingModule({ origin, company, word, blForm, strict }) {
    const host = hostOf(origin);

    function baseInfo() {
      return {
        BUKRS: company,
        INPBNO: "",
        INPBKN: "",
        INPCNTRNO: "",
        INPSOC: "",
        LANGCD: "ko",
        PROFILESEQ: "",
        USRCCD: "",
      };
    }

    function buildSearchBody({ query, queryType }) {
      if (queryType !== "bl" && queryType !== "cntr") {
        throw new Error(word + " booking lookup is not supported.");
      }
      const info = baseInfo();
      if (queryType === "cntr") {
        const container = normalizeContainerNumber(query);
        if (container === "") {
          throw new Error("Invalid " + word + " lookup reference.");
        }
        info.INPCNTRNO = container;
      } else {
        const plain = normalizeReferenceInput(query);
        const number = plain === "" ? "" : blForm(plain);
        if (number === "" || !/^[A-Z0-9]{3,32}$/.test(number)) {
          throw new Error("Invalid " + word + " lookup reference.");
        }
        info.INPBNO = number;
      }
      return JSON.stringify({ dma_searchInfo: info });
    }

    function buildTimelineBody({ blNo, bookingNo, containerNo, searchQuery, searchQueryType }) {
      const plainBl = normalizeReferenceInput(blNo);
      const bl = plainBl === "" ? "" : blForm(plainBl);
      const booking = normalizeReferenceInput(bookingNo);
      const container = normalizeContainerNumber(containerNo);
      const byContainer = searchQueryType === "cntr";
      const plainSearch = byContainer ? normalizeContainerNumber(searchQuery) : normalizeReferenceInput(searchQuery);
      const search = byContainer || plainSearch === "" ? plainSearch : blForm(plainSearch);
      if (bl === "" || booking === "" || container === "" || search === "") {
        throw new Error("Invalid " + word + " timeline request.");
      }
      const info = baseInfo();
      info.INPSOC = "N";
      if (byContainer) {
        info.INPCNTRNO = search;
      } else {
        info.INPBNO = search;
      }
      return JSON.stringify({
        dma_paramInfo: {
          BUKRS: company,
          INPBKN: booking,
          INPBNO: bl,
          INPCNTRNO: container,
          INPSOC: "N",
          LANGCD: "ko",
          USRNAT: "",
          USRCCD: "",
        },
        dma_searchInfo: info,
      });
    }

    function numbersInForm(info) {
      const bl = str(info.INPBNO);
      const container = str(info.INPCNTRNO);
      if (!strict) {
        return true;
      }
      const blOk = bl === "" || bl === blForm(normalizeReferenceInput(bl));
      const containerOk = container === "" || container === normalizeContainerNumber(container);
      return blOk && containerOk;
    }

    function passesBaseInfo(info, socValues) {
      if (!hasExactKeys(info, KOREAN_BASE_KEYS)) {
        return false;
      }
      const fixed =
        str(info.BUKRS) === company &&
        str(info.LANGCD) === "ko" &&
        str(info.INPBKN) === "" &&
        str(info.USRCCD) === "" &&
        str(info.PROFILESEQ) === "" &&
        socValues.includes(str(info.INPSOC));
      if (!fixed) {
        return false;
      }
      const hasBl = normalizeReferenceInput(info.INPBNO) !== "";
      const hasContainer = normalizeContainerNumber(info.INPCNTRNO) !== "";
      return hasBl !== hasContainer && numbersInForm(info);
    }

    function isAllowed({ body, method, url }) {
      try {
        const parsed = urlOn(host, url);
        if (parsed === null || method !== "POST" || !noQuery(parsed)) {
          return false;
        }
        const payload = jsonObjectBody(body);
        if (payload === null) {
          return false;
        }
        if (parsed.pathname === KOREAN_SEARCH_PATH) {
          return hasExactKeys(payload, ["dma_searchInfo"]) && passesBaseInfo(payload.dma_searchInfo, [""]);
        }
        if (parsed.pathname !== KOREAN_TIMELINE_PATH) {
          return false;
        }
        if (!hasExactKeys(payload, ["dma_paramInfo", "dma_searchInfo"])) {
          return false;
        }
        const param = payload.dma_paramInfo;
        if (!hasExactKeys(param, KOREAN_PARAM_KEYS)) {
          return false;
        }
        const paramOk =
          str(param.BUKRS) === company &&
          str(param.LANGCD) === "ko" &&
          str(param.USRCCD) === "" &&
          str(param.USRNAT) === "" &&
          str(param.INPSOC) === "N" &&
          normalizeReferenceInput(param.INPBNO) !== "" &&
          normalizeReferenceInput(param.INPBKN) !== "" &&
          normalizeContainerNumber(param.INPCNTRNO) !== "" &&
          numbersInForm(param);
        return paramOk && passesBaseInfo(payload.dma_searchInfo, ["", "N"]);
      } catch (error) {
        return false;
      }
    }

    const browser = koreanBrowserHeaders(origin);
    return Object.freeze({
      buildSearchBody,
      buildTimelineBody,
      isAllowed,
      searchUrl: origin + KOREAN_SEARCH_PATH,
      timelineUrl: origin + KOREAN_TIMELINE_PATH,
      browserHeaders: browser,
      searchHeaders: withHeaders(browser, { submissionid: KOREAN_SEARCH_SUBMISSION }),
      timelineHeaders: withHeaders(browser, { submissionid: KOREAN_TIMELINE_SUBMISSION }),
    });
  }

  const DYS = koreanTrackingModule({
    origin: "@ORIGIN(api.DYS)@",
    company: "2000",
    word: "Dongyoung",
    blForm: (value) => value,
    strict: false,
  });
  const NSL = koreanTrackingModule({
    origin: "@ORIGIN(api.NSL)@",
    company: "1000",
    word: "Namsung",
    blForm: (value) => normalizeForWorker("NSL", value, "bl"),
    strict: true,
  });

  const buildDysSearchBody = DYS.buildSearchBody;
  const buildDysTimelineBody = DYS.buildTimelineBody;
  const isAllowedDysRequest = DYS.isAllowed;
  const buildNslSearchBody = NSL.buildSearchBody;
  const buildNslTimelineBody = NSL.buildTimelineBody;
  const isAllowedNslRequest = NSL.isAllowed;

  // ---- EVG

  const EVG_ORIGIN = "@ORIGIN(api.EVG)@";
  const EVG_HOST = hostOf(EVG_ORIGIN);
  const EVG_PATH = "/servlet/TDB1_CargoTracking.do";
  const EVG_BROWSER_HEADERS = Object.freeze({
    Accept: "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Accept-Language": AL_1,
    "Content-Type": "application/x-www-form-urlencoded",
    Origin: EVG_ORIGIN,
    Referer: EVG_ORIGIN + EVG_PATH,
    "User-Agent": UA_124,
  });
  const EVG_FORM_KEYS = [
    "TYPE", "BL", "CNTR", "bkno", "query_bkno", "query_rvs", "query_docno", "query_seq", "PRINT", "SEL", "NO",
  ];

  function buildEvgTrackingBody({ query, queryType }) {
    if (queryType !== "bl" && queryType !== "booking") {
      throw new Error("EVG only supports booking and BL lookups in v0.1.");
    }
    const value = normalizeForWorker("EVG", query, queryType);
    const bl = queryType === "bl";
    return new URLSearchParams([
      ["TYPE", bl ? "BL" : "BK"],
      ["BL", bl ? value : ""],
      ["CNTR", ""],
      ["bkno", bl ? "" : value],
      ["query_bkno", ""],
      ["query_rvs", ""],
      ["query_docno", ""],
      ["query_seq", ""],
      ["PRINT", ""],
      ["SEL", bl ? "bl" : "bk"],
      ["NO", value],
    ]).toString();
  }

  function isAllowedEvgRequest({ body, method, url }) {
    try {
      const parsed = urlOn(EVG_HOST, url);
      if (parsed === null || method !== "POST" || !noQuery(parsed) || parsed.pathname !== EVG_PATH) {
        return false;
      }
      if (typeof body !== "string" || body === "") {
        return false;
      }
      const form = formBody(body);
      if (!hasExactParams(form, EVG_FORM_KEYS)) {
        return false;
      }
      const type = form.get("TYPE");
      const sel = form.get("SEL");
      const bl = type === "BL" && sel === "bl";
      if (!bl && !(type === "BK" && sel === "bk")) {
        return false;
      }
      const number = form.get("NO");
      if (!/^[A-Z0-9]{3,32}$/.test(number.replace(/[^A-Za-z0-9]/g, "").toUpperCase())) {
        return false;
      }
      const own = bl ? "BL" : "bkno";
      const others = ["BL", "CNTR", "bkno"].filter((key) => key !== own);
      const blank = ["query_bkno", "query_rvs", "query_docno", "query_seq", "PRINT"].concat(others);
      return (
        form.get(own) === number &&
        number === normalizeForWorker("EVG", number, bl ? "bl" : "booking") &&
        blank.every((key) => form.get(key) === "")
      );
    } catch (error) {
      return false;
    }
  }

  // ---- HAL

  const HAL_ORIGIN = "@ORIGIN(api.HAL)@";
  const HAL_HOST = hostOf(HAL_ORIGIN);
  const HAL_BROWSER_HEADERS = Object.freeze({
    Accept: "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Accept-Language": AL_2,
    Referer: HAL_ORIGIN + "/",
    "User-Agent": UA_124,
  });
  const HAL_XHR_HEADERS = Object.freeze({
    Accept: "application/json, text/javascript, */*; q=0.01",
    "Accept-Language": AL_2,
    Referer: HAL_ORIGIN + "/",
    "User-Agent": UA_124,
    "X-Requested-With": "XMLHttpRequest",
  });

  function halReference(value) {
    return normalizeForWorker("HAL", value, "bl");
  }

  const isHalReference = (value) => /^[A-Z0-9]{16}$/.test(value);

  function validHalReference(value) {
    const reference = halReference(value);
    if (!isHalReference(reference)) {
      throw new Error("Invalid Heung-A reference.");
    }
    return reference;
  }

  function buildHalBlDetailUrl({ reference }) {
    return urlWithQuery(HAL_ORIGIN, "/BLDetail", [["blno", validHalReference(reference)]]);
  }

  function buildHalBookingGateUrl({ reference }) {
    return urlWithQuery(HAL_ORIGIN, "/Home/chkExistsBooking", [["bkno", validHalReference(reference)]]);
  }

  function isAllowedHalRequest({ method, url }) {
    try {
      const parsed = urlOn(HAL_HOST, url);
      if (parsed === null || method !== "GET") {
        return false;
      }
      const q = parsed.searchParams;
      const validNumber = (value) => isHalReference(value) && value === halReference(value);
      switch (parsed.pathname) {
        case "/BLDetail":
          return hasExactParams(q, ["blno"]) && validNumber(q.get("blno"));
        case "/Home/chkExistsBooking":
          return hasExactParams(q, ["bkno"]) && validNumber(q.get("bkno"));
        case "/Tracking/GetBLList":
          return (
            hasExactParams(q, ["cntrno", "year"]) &&
            normalizeContainerNumber(q.get("cntrno")) !== "" &&
            isFourDigitYear(q.get("year"))
          );
        case "/Tracking":
          return hasExactParams(q, ["cntrno"]) && q.get("cntrno").trim() !== "";
        default:
          return false;
      }
    } catch (error) {
      return false;
    }
  }

  // ---- KMTC

  const KMTC_ENDPOINT_PATH = "/trans/trans/cargo-tracking/";
  const KMTC_ENDPOINT = "@ORIGIN(api.KMTC)@" + KMTC_ENDPOINT_PATH;
  const KMTC_HOST = new URL(KMTC_ENDPOINT).hostname;
  const KMTC_SITE = "@ORIGIN(site.KMTC)@";
  const KMTC_BROWSER_HEADERS = Object.freeze({
    Accept: "application/json, text/plain, */*",
    "Accept-Language": AL_2,
    Origin: KMTC_SITE,
    Referer: KMTC_SITE + "/index.html",
    "User-Agent": UA_124,
  });
  const KMTC_KINDS = Object.freeze({ BL: "bl", BK: "booking", CN: "cntr" });

  function kmtcKind(queryType) {
    if (queryType === "bl") {
      return "BL";
    }
    return queryType === "booking" ? "BK" : "CN";
  }

  function buildKmtcSearchRequest({ query, queryType }) {
    return { blNo: normalizeForWorker("KMTC", query, queryType), dtKnd: kmtcKind(queryType) };
  }

  function buildKmtcDetailUrl({ bkgNo, blNo, cntrNo, dtKnd, strBkgNo }) {
    const bl = dtKnd === "BL" ? normalizeForWorker("KMTC", blNo, "bl") : asText(blNo);
    const booking = dtKnd === "BL" ? normalizeForWorker("KMTC", strBkgNo, "bl") : asText(strBkgNo);
    const query = new URLSearchParams([
      ["bkgNo", asText(bkgNo)],
      ["cntrNo", asText(cntrNo)],
      ["dtKnd", asText(dtKnd)],
      ["strBkgNo", booking],
    ]).toString();
    return new URL(KMTC_ENDPOINT + encodeURIComponent(bl) + "/detail?" + query).href;
  }

  function isAllowedKmtcRequest({ body, method, url }) {
    try {
      const parsed = urlOn(KMTC_HOST, url);
      if (parsed === null) {
        return false;
      }
      if (method === "POST") {
        if (parsed.pathname !== KMTC_ENDPOINT_PATH || !noQuery(parsed)) {
          return false;
        }
        const payload = jsonObjectBody(body);
        if (!hasExactKeys(payload, ["blNo", "dtKnd"]) || !hasOwn(KMTC_KINDS, payload.dtKnd)) {
          return false;
        }
        const number = payload.blNo;
        return (
          typeof number === "string" &&
          number.length >= 3 &&
          number.length <= 64 &&
          number === normalizeForWorker("KMTC", number, KMTC_KINDS[payload.dtKnd])
        );
      }
      if (method !== "GET") {
        return false;
      }
      const path = parsed.pathname;
      if (!path.startsWith(KMTC_ENDPOINT_PATH) || !path.endsWith("/detail")) {
        return false;
      }
      const middle = path.slice(KMTC_ENDPOINT_PATH.length, path.length - "/detail".length);
      if (path.length < KMTC_ENDPOINT_PATH.length + "/detail".length || middle === "") {
        return false;
      }
      const bl = decodeURIComponent(middle);
      const q = parsed.searchParams;
      const order = Array.from(q.keys());
      const expected = ["bkgNo", "cntrNo", "dtKnd", "strBkgNo"];
      if (order.length !== expected.length || order.some((key, index) => key !== expected[index])) {
        return false;
      }
      const values = {
        bkgNo: q.get("bkgNo"),
        blNo: bl,
        cntrNo: q.get("cntrNo"),
        dtKnd: q.get("dtKnd"),
        strBkgNo: q.get("strBkgNo"),
      };
      if (bl === "" || values.cntrNo === "" || !hasOwn(KMTC_KINDS, values.dtKnd)) {
        return false;
      }
      return url === buildKmtcDetailUrl(values);
    } catch (error) {
      return false;
    }
  }

  // ---- ONE

  const ONE_ORIGIN = "@ORIGIN(api.ONE)@";
  const ONE_HOST = hostOf(ONE_ORIGIN);
  const ONE_SEARCH_PATH = "/api/v1/edh/containers/track-and-trace/search";
  const ONE_VOYAGE_PATH = "/api/v1/edh/vessel/track-and-trace/voyage-list";
  const ONE_COP_EVENTS_PATH = "/api/v1/edh/containers/track-and-trace/cop-events";
  const ONE_VALIDATION_PATHS = [
    "/api/v1/cargo-trackings/tracking-validation",
    "/api/v1/cargo-trackings/validate-booking",
  ];
  const ONE_BROWSER_HEADERS = Object.freeze({
    Accept: "application/json, text/plain, */*",
    "Accept-Language": AL_2,
    Origin: ONE_ORIGIN,
    Referer: ONE_ORIGIN + "/",
    "User-Agent": UA_124,
  });
  const ONE_BOOKING_FORM = /^(?:[A-Z]{4}\d{8}|[A-Z]{5}\d{7})$/;

  function oneLookupForm(value) {
    const text = normalizeReferenceInput(value);
    return text.startsWith("ONEY") && ONE_BOOKING_FORM.test(text.slice(4)) ? text.slice(4) : text;
  }

  function buildOneTrackingSearchRequest({ query, timestamp }) {
    return {
      filters: { search_text: asText(query).trim(), search_type: "ALL" },
      page: 1,
      page_length: 10,
      timestamp,
    };
  }

  function buildOneVoyageListUrl({ bookingNo }) {
    return urlWithQuery(ONE_ORIGIN, ONE_VOYAGE_PATH, [["booking_no", asText(bookingNo)]]);
  }

  function buildOneCopEventsUrl({ bookingNo, containerNo }) {
    return urlWithQuery(ONE_ORIGIN, ONE_COP_EVENTS_PATH, [
      ["booking_no", asText(bookingNo)],
      ["container_no", asText(containerNo)],
    ]);
  }

  const nonEmptyString = (value) => typeof value === "string" && value.trim() !== "";

  function isAllowedOneRequest({ body, method, url }) {
    try {
      const parsed = urlOn(ONE_HOST, url, { anyHash: true });
      if (parsed === null) {
        return false;
      }
      const q = parsed.searchParams;
      const path = parsed.pathname;
      if (method === "GET") {
        if (path === ONE_VOYAGE_PATH) {
          return hasExactParams(q, ["booking_no"]) && q.get("booking_no").trim() !== "";
        }
        if (path === ONE_COP_EVENTS_PATH) {
          return (
            hasExactParams(q, ["booking_no", "container_no"]) &&
            q.get("booking_no").trim() !== "" &&
            q.get("container_no").trim() !== ""
          );
        }
        return false;
      }
      if (method !== "POST" || !noQuery(parsed)) {
        return false;
      }
      if (path === ONE_SEARCH_PATH) {
        if (!hasExactKeys(body, ["filters", "page", "page_length", "timestamp"])) {
          return false;
        }
        const filters = body.filters;
        return (
          body.page === 1 &&
          body.page_length === 10 &&
          typeof body.timestamp === "number" &&
          Number.isFinite(body.timestamp) &&
          hasExactKeys(filters, ["search_text", "search_type"]) &&
          nonEmptyString(filters.search_text) &&
          filters.search_type === "ALL"
        );
      }
      if (ONE_VALIDATION_PATHS.includes(path)) {
        return (
          hasExactKeys(body, ["trackingCodes"]) &&
          Array.isArray(body.trackingCodes) &&
          body.trackingCodes.length > 0 &&
          body.trackingCodes.every(nonEmptyString)
        );
      }
      return false;
    } catch (error) {
      return false;
    }
  }

  // ---- PCSL

  const PCSL_ORIGIN = "@ORIGIN(api.PCSL)@";
  const PCSL_HOST = hostOf(PCSL_ORIGIN);
  const PCSL_SEARCH_PATH = "/pan/selectWeb212AR.pcl";
  const PCSL_TIMELINE_PATH = "/pan/selectWeb212CR.pcl";
  const PCSL_BROWSER_HEADERS = Object.freeze({
    Accept: "application/json, text/javascript, */*; q=0.01",
    "Accept-Language": AL_2,
    "Content-Type": "application/json; charset=UTF-8",
    Origin: PCSL_ORIGIN,
    Referer: PCSL_ORIGIN + "/",
    "User-Agent": UA_124,
    "X-Requested-With": "XMLHttpRequest",
  });

  function searchTypeForPcslQueryType(queryType) {
    if (queryType === "cntr") {
      return "CT";
    }
    return queryType === "bl" ? "BL" : "BK";
  }

  const pcslNormalize = (value) => normalizeReferenceInput(value);
  const isPcslNumber = (value) => /^[A-Z0-9]{3,64}$/.test(pcslNormalize(value));

  function buildPcslSearchBody({ query, searchType }) {
    let number = pcslNormalize(query);
    if ((searchType === "BL" || searchType === "BK") && number.startsWith("PCLU")) {
      const rest = number.slice(4);
      if (/^[A-Z0-9]{9,13}$/.test(rest)) {
        number = rest;
      }
    }
    return { I_AS_ARGU1: number, I_AS_KIND: searchType, I_AS_COUNTRY_CD: "" };
  }

  function buildPcslTimelineBody({ containerNo, referenceNo }) {
    const reference = pcslNormalize(referenceNo);
    return {
      I_AS_CTR_CD: "KR",
      I_AS_NO: reference,
      I_AS_NO2: reference,
      I_AS_CNTR_NO: pcslNormalize(containerNo),
      I_AS_LANG: "KR",
    };
  }

  function isAllowedPcslRequest({ body, method, url }) {
    try {
      const parsed = urlOn(PCSL_HOST, url);
      if (parsed === null || method !== "POST" || !noQuery(parsed)) {
        return false;
      }
      const payload = jsonObjectBody(body);
      if (payload === null) {
        return false;
      }
      if (parsed.pathname === PCSL_SEARCH_PATH) {
        return (
          hasExactKeys(payload, ["I_AS_ARGU1", "I_AS_COUNTRY_CD", "I_AS_KIND"]) &&
          ["BK", "BL", "CT"].includes(str(payload.I_AS_KIND).trim().toUpperCase()) &&
          isPcslNumber(payload.I_AS_ARGU1) &&
          str(payload.I_AS_COUNTRY_CD) === ""
        );
      }
      if (parsed.pathname === PCSL_TIMELINE_PATH) {
        return (
          hasExactKeys(payload, ["I_AS_CTR_CD", "I_AS_NO", "I_AS_NO2", "I_AS_CNTR_NO", "I_AS_LANG"]) &&
          str(payload.I_AS_CTR_CD) === "KR" &&
          str(payload.I_AS_LANG) === "KR" &&
          str(payload.I_AS_NO).trim() !== "" &&
          str(payload.I_AS_NO) === str(payload.I_AS_NO2) &&
          isPcslNumber(payload.I_AS_NO) &&
          isPcslNumber(payload.I_AS_CNTR_NO)
        );
      }
      return false;
    } catch (error) {
      return false;
    }
  }

  // ---- SITC

  const SITC_ORIGIN = "@ORIGIN(api.SITC)@";
  const SITC_HOST = hostOf(SITC_ORIGIN);
  const SITC_SEARCH_PATH = "/api/equery/cargoTrack/searchTrack";
  const SITC_MOVEMENT_PATH = "/api/equery/cargoTrack/movementDetail";
  const SITC_BROWSER_HEADERS = Object.freeze({
    Accept: "application/json, text/plain, */*",
    "Accept-Language": AL_1,
    Origin: SITC_ORIGIN,
    Referer: SITC_ORIGIN + "/",
    "Sec-Fetch-Dest": "empty",
    "Sec-Fetch-Mode": "cors",
    "Sec-Fetch-Site": "same-origin",
    "User-Agent": UA_124,
  });

  function buildSitcSearchUrl({ blNo }) {
    return urlWithQuery(SITC_ORIGIN, SITC_SEARCH_PATH, [["blNo", normalizeReferenceInput(blNo)]]);
  }

  function buildSitcMovementUrl({ blNo, containerNo }) {
    return urlWithQuery(SITC_ORIGIN, SITC_MOVEMENT_PATH, [
      ["blNo", normalizeReferenceInput(blNo)],
      ["containerNo", normalizeContainerNumber(containerNo)],
    ]);
  }

  function isSitcBl(value) {
    const normalized = normalizeReferenceInput(value);
    return /^SIT[A-Z][A-Z0-9]{10}$/i.test(normalized) && value === normalized;
  }

  function isAllowedSitcRequest({ body, method, url }) {
    try {
      const parsed = urlOn(SITC_HOST, url);
      if (parsed === null || !isEmptyBody(body)) {
        return false;
      }
      const q = parsed.searchParams;
      if (parsed.pathname === SITC_SEARCH_PATH) {
        return method === "GET" && hasExactParams(q, ["blNo"]) && isSitcBl(q.get("blNo"));
      }
      if (parsed.pathname === SITC_MOVEMENT_PATH) {
        const container = q.get("containerNo");
        return (
          method === "POST" &&
          hasExactParams(q, ["blNo", "containerNo"]) &&
          isSitcBl(q.get("blNo")) &&
          container !== "" &&
          container === normalizeContainerNumber(container)
        );
      }
      return false;
    } catch (error) {
      return false;
    }
  }

  // ---- SML

  const SML_ORIGIN = "@ORIGIN(api.SML)@";
  const SML_HOST = hostOf(SML_ORIGIN);
  const SML_PATH = "/smline/CUP_HOM_3301GS.do";
  const SM_BROWSER_HEADERS = Object.freeze({
    Accept: "application/json, text/javascript, */*; q=0.01",
    "Accept-Language": AL_2,
    Referer: SML_ORIGIN + SML_PATH,
    "User-Agent": UA_124,
    "X-Requested-With": "XMLHttpRequest",
  });
  const SML_SEARCH_KEYS = [
    "_search", "f_cmd", "nd", "page", "rows", "search_name", "search_type", "sidx", "sord",
  ];

  function searchTypeForSmQueryType(queryType) {
    return queryType === "cntr" ? "C" : "B";
  }

  function smSearchName(query, searchType) {
    switch (searchType) {
      case "B":
        return normalizeForWorker("SML", query, "booking");
      case "BL":
        return normalizeForWorker("SML", query, "bl");
      case "C":
        return normalizeContainerNumber(query);
      default:
        throw new Error("Unknown SML searchType: " + searchType);
    }
  }

  function buildSmTrackingSearchUrl({ query, searchType, timestamp }) {
    const name = smSearchName(query, searchType);
    return urlWithQuery(SML_ORIGIN, SML_PATH, [
      ["_search", "false"],
      ["f_cmd", "121"],
      ["nd", String(timestamp)],
      ["page", "1"],
      ["rows", "100"],
      ["search_name", name],
      ["search_type", searchType],
      ["sidx", ""],
      ["sord", "asc"],
    ]);
  }

  function buildSmScheduleUrl({ bookingNo }) {
    return urlWithQuery(SML_ORIGIN, SML_PATH, [
      ["bkg_no", asText(bookingNo).trim()],
      ["f_cmd", "124"],
    ]);
  }

  function buildSmTimelineUrl({ bookingNo, containerNo, copNo }) {
    return urlWithQuery(SML_ORIGIN, SML_PATH, [
      ["bkg_no", asText(bookingNo).trim()],
      ["cntr_no", asText(containerNo).trim()],
      ["cop_no", asText(copNo).trim()],
      ["f_cmd", "125"],
    ]);
  }

  function isAllowedSmRequest({ method, url }) {
    try {
      const parsed = urlOn(SML_HOST, url);
      if (parsed === null || method !== "GET" || parsed.pathname !== SML_PATH) {
        return false;
      }
      const q = parsed.searchParams;
      switch (q.get("f_cmd")) {
        case "121": {
          if (!hasExactParams(q, SML_SEARCH_KEYS)) {
            return false;
          }
          const fixed =
            q.get("_search") === "false" &&
            q.get("page") === "1" &&
            q.get("rows") === "100" &&
            q.get("sidx") === "" &&
            q.get("sord") === "asc" &&
            positiveDigits(q.get("nd"));
          const searchType = q.get("search_type").trim().toUpperCase();
          if (!fixed || !["B", "C", "BL"].includes(searchType)) {
            return false;
          }
          const name = q.get("search_name").trim();
          return name !== "" && name === smSearchName(name, searchType);
        }
        case "124":
          return hasExactParams(q, ["bkg_no", "f_cmd"]) && q.get("bkg_no").trim() !== "";
        case "125":
          return hasExactParams(q, ["bkg_no", "cntr_no", "cop_no", "f_cmd"]) && q.get("bkg_no").trim() !== "";
        default:
          return false;
      }
    } catch (error) {
      return false;
    }
  }

  // ---- SNKO

  const SNKO_ORIGIN = "@ORIGIN(api.SNKO)@";
  const SNKO_HOST = hostOf(SNKO_ORIGIN);
  const SNKO_BROWSER_HEADERS = Object.freeze({
    Accept: "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Accept-Language": AL_2,
    Referer: SNKO_ORIGIN + "/",
    "User-Agent": UA_124,
    "X-Requested-With": "XMLHttpRequest",
  });
  const isSnkoNumber = (value) => /^[A-Z0-9]{16}$/.test(value);

  function snkoReference(value) {
    const worker = normalizeForWorker("SNKO", value, "bl");
    if (isSnkoNumber(worker)) {
      return worker;
    }
    const plain = normalizeReferenceInput(value);
    return isSnkoNumber(plain) ? plain : worker;
  }

  function buildSnkoBlDetailUrl({ reference }) {
    const number = snkoReference(reference);
    if (!isSnkoNumber(number)) {
      throw new Error("Invalid Sinokor reference.");
    }
    return urlWithQuery(SNKO_ORIGIN, "/BLDetail", [["blno", number]]);
  }

  function isAllowedSnkoRequest({ method, url }) {
    try {
      const parsed = urlOn(SNKO_HOST, url);
      if (parsed === null || method !== "GET") {
        return false;
      }
      const q = parsed.searchParams;
      if (parsed.pathname === "/BLDetail") {
        const number = q.get("blno");
        return hasExactParams(q, ["blno"]) && isSnkoNumber(number) && number === snkoReference(number);
      }
      if (parsed.pathname === "/Tracking/GetBLList") {
        return (
          hasExactParams(q, ["cntrno", "year"]) &&
          normalizeContainerNumber(q.get("cntrno")) !== "" &&
          isFourDigitYear(q.get("year"))
        );
      }
      return false;
    } catch (error) {
      return false;
    }
  }

  // ---- TSL

  const TSL_ORIGIN = "@ORIGIN(api.TSL)@";
  const TSL_HOST = hostOf(TSL_ORIGIN);
  const TSL_SITE = "@ORIGIN(site.TSL)@";
  const TSL_CAPTCHA_PATH = "/v1/captcha";
  const TSL_LOOKUP_PATH = "/v1/CargoTrackingByBLNumber";
  const TSL_BROWSER_HEADERS = Object.freeze({
    Accept: "application/json, text/plain, */*",
    "Accept-Language": AL_1,
    Origin: TSL_SITE,
    Referer: TSL_SITE + "/",
    "User-Agent": UA_146,
  });

  function buildTslCaptchaUrl() {
    return TSL_ORIGIN + TSL_CAPTCHA_PATH;
  }

  function buildTslLookupUrl() {
    return TSL_ORIGIN + TSL_LOOKUP_PATH;
  }

  function buildTslLookupBody({ blNo, captchaCode, captchaToken }) {
    return {
      BL_NUMBER: normalizeReferenceInput(blNo),
      CAPTCHA_CODE: asText(captchaCode).trim(),
      CAPTCHA_TOKEN: asText(captchaToken).trim(),
    };
  }

  function isTslCaptchaCode(value) {
    return /^\d{4}$/.test(asText(value).trim());
  }

  function isTslCaptchaToken(value) {
    return /^[0-9A-Fa-f]{32}_[0-9A-Fa-f]{36}$/.test(asText(value).trim());
  }

  function isAllowedTslRequest({ body, method, url }) {
    try {
      const parsed = urlOn(TSL_HOST, url);
      const verb = typeof method === "string" ? method.toUpperCase() : "";
      if (parsed === null || !noQuery(parsed)) {
        return false;
      }
      if (verb === "GET" && parsed.pathname === TSL_CAPTCHA_PATH) {
        return body === undefined || body === null || body === "";
      }
      if (verb !== "POST" || parsed.pathname !== TSL_LOOKUP_PATH) {
        return false;
      }
      const payload = jsonObjectBody(body);
      if (!hasExactKeys(payload, ["BL_NUMBER", "CAPTCHA_CODE", "CAPTCHA_TOKEN"])) {
        return false;
      }
      const number = normalizeReferenceInput(str(payload.BL_NUMBER));
      return (
        number.length >= 3 &&
        number.length <= 64 &&
        typeof payload.CAPTCHA_CODE === "string" &&
        isTslCaptchaCode(payload.CAPTCHA_CODE) &&
        typeof payload.CAPTCHA_TOKEN === "string" &&
        isTslCaptchaToken(payload.CAPTCHA_TOKEN)
      );
    } catch (error) {
      return false;
    }
  }

  // ---- YML

  const YML_ORIGIN = "@ORIGIN(api.YML)@";
  const YML_HOST = hostOf(YML_ORIGIN);
  const YML_PATH = "/api/CargoTracking/GetTracking";
  const YML_BROWSER_HEADERS = Object.freeze({
    Accept: "application/json, text/plain, */*",
    "Accept-Language": AL_1,
    Referer: YML_ORIGIN + "/en/esolution/cargo_tracking",
    "User-Agent": UA_124,
    "X-XSRF-TOKEN": "",
  });

  function buildYmlTrackingUrl({ reference }) {
    return urlWithQuery(YML_ORIGIN, YML_PATH, [
      ["paramTrackNo", normalizeReferenceInput(reference)],
      ["paramTrackPosition", "SEARCH"],
      ["paramRefNo", ""],
    ]);
  }

  function isAllowedYmlRequest({ body, method, url }) {
    try {
      const parsed = urlOn(YML_HOST, url);
      if (parsed === null || method !== "GET" || parsed.pathname !== YML_PATH || !isEmptyBody(body)) {
        return false;
      }
      const q = parsed.searchParams;
      return (
        hasExactParams(q, ["paramTrackNo", "paramTrackPosition", "paramRefNo"]) &&
        q.get("paramTrackPosition") === "SEARCH" &&
        q.get("paramRefNo") === "" &&
        /^[A-Z0-9]{3,32}$/.test(normalizeReferenceInput(q.get("paramTrackNo")))
      );
    } catch (error) {
      return false;
    }
  }

  // ---- Request-shape dispatch

  // The header set merged into every request of an endpoint.
  const DIRECT_ENDPOINT_HEADERS = Object.freeze({
    "ckl-container": CKL_CONTAINER_HEADERS,
    "ckl-schedule": CKL_SCHEDULE_HEADERS,
    "djsl-search": DJSL_BROWSER_HEADERS,
    "djsl-schedule": DJSL_POST_HEADERS,
    "djsl-timeline": DJSL_POST_HEADERS,
    "dys-search": DYS.searchHeaders,
    "dys-timeline": DYS.timelineHeaders,
    "evg-tracking": EVG_BROWSER_HEADERS,
    "hal-detail": HAL_BROWSER_HEADERS,
    "hal-booking-gate": HAL_XHR_HEADERS,
    "kmtc-search": withHeaders(KMTC_BROWSER_HEADERS, { "Content-Type": "application/json" }),
    "kmtc-detail": KMTC_BROWSER_HEADERS,
    "nsl-search": NSL.searchHeaders,
    "nsl-timeline": NSL.timelineHeaders,
    "one-search": withHeaders(ONE_BROWSER_HEADERS, { "Content-Type": "application/json" }),
    "one-voyage": ONE_BROWSER_HEADERS,
    "one-cop-events": ONE_BROWSER_HEADERS,
    "pcsl-search": PCSL_BROWSER_HEADERS,
    "pcsl-timeline": PCSL_BROWSER_HEADERS,
    "sitc-search": SITC_BROWSER_HEADERS,
    "sitc-movement": SITC_BROWSER_HEADERS,
    "sml-search": SM_BROWSER_HEADERS,
    "sml-schedule": SM_BROWSER_HEADERS,
    "sml-timeline": SM_BROWSER_HEADERS,
    "snko-detail": SNKO_BROWSER_HEADERS,
    "tsl-captcha": TSL_BROWSER_HEADERS,
    "tsl-lookup": withHeaders(TSL_BROWSER_HEADERS, { "Content-Type": "application/json" }),
    "yml-tracking": YML_BROWSER_HEADERS,
  });

  function withDirectRequestHeaders(spec) {
    const headers = {
      accept: "*/*",
      "accept-language": "ko-KR,ko;q=0.9,en;q=0.8",
      "cache-control": "no-cache",
      pragma: "no-cache",
    };
    const merge = (source) => {
      if (isPlainObject(source)) {
        for (const [name, value] of Object.entries(source)) {
          headers[name.toLowerCase()] = value;
        }
      }
    };
    merge(spec.headers);
    if (typeof spec.endpointId === "string" && hasOwn(DIRECT_ENDPOINT_HEADERS, spec.endpointId)) {
      merge(DIRECT_ENDPOINT_HEADERS[spec.endpointId]);
    }
    if (spec.body !== undefined && !hasOwn(headers, "content-type")) {
      headers["content-type"] = "text/plain;charset=UTF-8";
    }
    return Object.assign({}, spec, { headers });
  }

  const ROW_KEYS = ["list", "rows", "data", "resData", "cntrList", "containerList", "dlt_resultBlList"];

  function rows(payload) {
    if (!isPlainObject(payload)) {
      return [];
    }
    for (const key of ROW_KEYS) {
      const value = payload[key];
      if (Array.isArray(value)) {
        return value;
      }
      if (isPlainObject(value)) {
        const inner = rows(value);
        if (inner.length > 0) {
          return inner;
        }
      }
    }
    return [];
  }

  const fieldName = (key) => String(key).toLowerCase().replace(/[^a-z0-9]/g, "");

  function field(source, keys) {
    if (!isPlainObject(source)) {
      return "";
    }
    const wanted = keys.map(fieldName);
    for (const [key, value] of Object.entries(source)) {
      if (wanted.includes(fieldName(key)) && (typeof value === "string" || typeof value === "number")) {
        return String(value).trim();
      }
    }
    return "";
  }

  function deepField(source, keys) {
    const own = field(source, keys);
    if (own !== "") {
      return own;
    }
    if (source === null || typeof source !== "object") {
      return "";
    }
    for (const value of Object.values(source)) {
      if (value !== null && typeof value === "object") {
        const found = deepField(value, keys);
        if (found !== "") {
          return found;
        }
      }
    }
    return "";
  }

  function parsedJsonBody(body) {
    if (body === undefined || body === null || body === "") {
      return undefined;
    }
    try {
      return JSON.parse(body);
    } catch (error) {
      return undefined;
    }
  }

  function spec(url, method, endpointId, slot, extra = {}) {
    return Object.assign({ url, method, endpointId, slot }, extra);
  }

  const now = () => Date.now();

  function requestFor(carrier, request) {
    const ref = request.workerReference;
    const queryType = request.queryType;
    switch (carrier) {
      case "CKL":
        return spec(CKL_ORIGIN + CKL_CONTAINER_PATH, "POST", "ckl-container", "container-response", {
          headers: jsonHeaders({ submissionid: CKL_CONTAINER_SUBMISSION }),
          body: buildCklActionBody({ attemptType: queryType === "booking" ? "BKN" : "BNO", query: ref }),
        });
      case "DJSL":
        return spec(
          buildDjslTrackingSearchUrl({ query: ref, searchType: "B", timestamp: now() }),
          "GET",
          "djsl-search",
          "search-response"
        );
      case "DYS":
      case "NSL": {
        if (queryType !== "bl") {
          return null;
        }
        const module = carrier === "DYS" ? DYS : NSL;
        const prefix = carrier.toLowerCase();
        return spec(module.searchUrl, "POST", prefix + "-search", "search-response", {
          headers: jsonHeaders({ submissionid: KOREAN_SEARCH_SUBMISSION }),
          body: module.buildSearchBody({ query: ref, queryType }),
        });
      }
      case "EVG":
        return spec(EVG_ORIGIN + EVG_PATH, "POST", "evg-tracking", "tracking-response", {
          headers: FORM_HEADERS,
          body: buildEvgTrackingBody({ query: ref, queryType }),
        });
      case "HAL":
        return spec(buildHalBlDetailUrl({ reference: ref }), "GET", "hal-detail", "detail-response");
      case "KMTC":
        return spec(KMTC_ENDPOINT, "POST", "kmtc-search", "search-response", {
          headers: JSON_HEADERS,
          body: JSON.stringify(buildKmtcSearchRequest({ query: ref, queryType })),
        });
      case "ONE":
        return spec(ONE_ORIGIN + ONE_SEARCH_PATH, "POST", "one-search", "search-response", {
          headers: JSON_HEADERS,
          body: JSON.stringify(buildOneTrackingSearchRequest({ query: ref, timestamp: now() })),
        });
      case "PCSL":
        return spec(PCSL_ORIGIN + PCSL_SEARCH_PATH, "POST", "pcsl-search", "search-response", {
          headers: JSON_HEADERS,
          body: JSON.stringify(
            buildPcslSearchBody({ query: ref, searchType: searchTypeForPcslQueryType(queryType) })
          ),
        });
      case "SITC":
        if (queryType !== "bl") {
          return null;
        }
        return spec(buildSitcSearchUrl({ blNo: ref }), "GET", "sitc-search", "search-response");
      case "SML":
        return spec(
          buildSmTrackingSearchUrl({
            query: ref,
            searchType: searchTypeForSmQueryType(queryType),
            timestamp: now(),
          }),
          "GET",
          "sml-search",
          "search-response"
        );
      case "SNKO":
        return spec(buildSnkoBlDetailUrl({ reference: ref }), "GET", "snko-detail", "detail-response");
      case "TSL": {
        if (queryType !== "bl" && queryType !== "booking") {
          return null;
        }
        const captcha = request.captcha;
        if (captcha === undefined) {
          return spec(buildTslCaptchaUrl(), "GET", "tsl-captcha", "captcha-response");
        }
        if (!isPlainObject(captcha) || !isTslCaptchaCode(captcha.code) || !isTslCaptchaToken(captcha.token)) {
          return null;
        }
        return spec(buildTslLookupUrl(), "POST", "tsl-lookup", "lookup-response", {
          headers: JSON_HEADERS,
          body: JSON.stringify(
            buildTslLookupBody({ blNo: ref, captchaCode: captcha.code, captchaToken: captcha.token })
          ),
        });
      }
      case "YML":
        return spec(buildYmlTrackingUrl({ reference: ref }), "GET", "yml-tracking", "tracking-response");
      default:
        return null;
    }
  }

  // ONE's first answer: the row whose booking number is the looked-up one.
  function oneMatchingRow(primary, ref) {
    const wanted = oneLookupForm(ref);
    if (wanted === "") {
      return null;
    }
    for (const row of rows(primary)) {
      if (oneLookupForm(field(row, ["bookingNo"])) === wanted) {
        return row;
      }
    }
    return null;
  }

  function followUpsFor(carrier, primary, request) {
    const ref = request.workerReference;
    const row = rows(primary)[0];
    const specs = [];
    switch (carrier) {
      case "CKL": {
        const number = field(row, ["FRTBNO"]);
        if (number !== "") {
          specs.push(
            spec(CKL_ORIGIN + CKL_SCHEDULE_PATH, "POST", "ckl-schedule", "schedule-response", {
              headers: jsonHeaders({ submissionid: CKL_SCHEDULE_SUBMISSION }),
              body: buildCklActionBody({ attemptType: "BNO", query: stripCklBlPrefix(number) }),
            })
          );
        }
        break;
      }
      case "DJSL": {
        const booking = field(row, ["dspBkgNo", "bkgNo", "BKG_NO"]);
        if (booking === "") {
          break;
        }
        specs.push(
          spec(DJSL_ORIGIN + DJSL_PATH, "POST", "djsl-schedule", "schedule-response", {
            headers: FORM_HEADERS,
            body: buildDjslScheduleBody({ bookingNo: booking }),
          })
        );
        const container = field(row, ["containerNo", "cntrNo", "CNTR_NO"]);
        const bl = field(row, ["blNo", "BL_NO"]);
        if (container !== "" && bl !== "") {
          const cop = field(row, ["copNo", "COP_NO"]);
          specs.push(
            spec(DJSL_ORIGIN + DJSL_PATH, "POST", "djsl-timeline", "timeline-response", {
              headers: FORM_HEADERS,
              body: buildDjslTimelineBody({ bookingNo: booking, containerNo: container, copNo: cop !== "" ? cop : bl }),
            })
          );
        }
        break;
      }
      case "DYS":
      case "NSL": {
        const bl = field(row, ["OUTBNO"]);
        const booking = field(row, ["OUTBKN"]);
        const container = field(row, ["OUTCNT"]);
        if (bl !== "" && booking !== "" && container !== "") {
          const module = carrier === "DYS" ? DYS : NSL;
          specs.push(
            spec(module.timelineUrl, "POST", carrier.toLowerCase() + "-timeline", "timeline-response", {
              headers: jsonHeaders({ submissionid: KOREAN_TIMELINE_SUBMISSION }),
              body: module.buildTimelineBody({
                blNo: bl,
                bookingNo: booking,
                containerNo: container,
                searchQuery: ref,
                searchQueryType: "bl",
              }),
            })
          );
        }
        break;
      }
      case "HAL":
        specs.push(
          spec(buildHalBookingGateUrl({ reference: ref }), "GET", "hal-booking-gate", "booking-gate-response")
        );
        break;
      case "KMTC": {
        const container = field(row, ["cntrNo"]);
        if (row !== undefined && container !== "") {
          const bl = field(row, ["blNo"]);
          specs.push(
            spec(
              buildKmtcDetailUrl({
                bkgNo: field(row, ["bkgNo"]),
                blNo: bl !== "" ? bl : ref,
                cntrNo: container,
                dtKnd: request.queryType === "booking" ? "BK" : "BL",
                strBkgNo: ref,
              }),
              "GET",
              "kmtc-detail",
              "detail-response"
            )
          );
        }
        break;
      }
      case "ONE": {
        const match = oneMatchingRow(primary, ref);
        if (match === null) {
          break;
        }
        const booking = oneLookupForm(field(match, ["bookingNo"]));
        if (!ONE_BOOKING_FORM.test(booking)) {
          break;
        }
        specs.push(spec(buildOneVoyageListUrl({ bookingNo: booking }), "GET", "one-voyage", "voyage-response"));
        const container = field(match, ["containerNo"]);
        if (container !== "") {
          specs.push(
            spec(
              buildOneCopEventsUrl({ bookingNo: booking, containerNo: container }),
              "GET",
              "one-cop-events",
              "cop-events-response"
            )
          );
        }
        break;
      }
      case "PCSL": {
        const container = field(row, ["CNTR_NO"]);
        const reference = field(row, request.queryType === "bl" ? ["BL_NO"] : ["BKG_NO"]);
        if (container !== "" && reference !== "") {
          specs.push(
            spec(PCSL_ORIGIN + PCSL_TIMELINE_PATH, "POST", "pcsl-timeline", "timeline-response", {
              headers: JSON_HEADERS,
              body: JSON.stringify(buildPcslTimelineBody({ containerNo: container, referenceNo: reference })),
            })
          );
        }
        break;
      }
      case "SITC": {
        const container = deepField(primary, ["containerNo"]);
        if (container !== "") {
          specs.push(
            spec(buildSitcMovementUrl({ blNo: ref, containerNo: container }), "POST", "sitc-movement", "movement-response")
          );
        }
        break;
      }
      case "SML": {
        const booking = field(row, ["bookingNo", "bkgNo", "BKG_NO", "BL_NO"]);
        if (booking === "") {
          break;
        }
        specs.push(spec(buildSmScheduleUrl({ bookingNo: booking }), "GET", "sml-schedule", "schedule-response"));
        const container = field(row, ["containerNo", "cntrNo", "CNTR_NO"]);
        const cop = field(row, ["copNo", "COP_NO"]);
        if (container !== "" && cop !== "") {
          specs.push(
            spec(
              buildSmTimelineUrl({ bookingNo: booking, containerNo: container, copNo: cop }),
              "GET",
              "sml-timeline",
              "timeline-response"
            )
          );
        }
        break;
      }
      default:
        break;
    }
    return specs;
  }

  const CHECKS = Object.freeze({
    CKL: isAllowedCklRequest,
    DJSL: isAllowedDjslRequest,
    DYS: isAllowedDysRequest,
    EVG: isAllowedEvgRequest,
    HAL: isAllowedHalRequest,
    KMTC: isAllowedKmtcRequest,
    NSL: isAllowedNslRequest,
    ONE: isAllowedOneRequest,
    PCSL: isAllowedPcslRequest,
    SITC: isAllowedSitcRequest,
    SML: isAllowedSmRequest,
    SNKO: isAllowedSnkoRequest,
    TSL: isAllowedTslRequest,
    YML: isAllowedYmlRequest,
  });

  function isAllowedDirectRequest(carrier, spec) {
    try {
      if (typeof carrier !== "string" || !hasOwn(CHECKS, carrier) || !isPlainObject(spec)) {
        return false;
      }
      const body = carrier === "ONE" ? parsedJsonBody(spec.body) : spec.body;
      return CHECKS[carrier]({ body, method: spec.method, url: spec.url }) === true;
    } catch (error) {
      return false;
    }
  }

  function assertAllowedDirectRequest(carrier, spec) {
    if (!isAllowedDirectRequest(carrier, spec)) {
      throw new Error("direct_request_shape_denied");
    }
    return spec;
  }

  // ---- Direct execution

  const EVIDENCE_CONTENT_TYPE = "application/vnd.3vek.carrier-evidence+json";

  function message(error) {
    return error instanceof Error ? error.message : "direct_fetch_failed";
  }

  function normalizedContentType(value) {
    const text = typeof value === "string" ? value : "";
    const cut = text.indexOf(";");
    return (cut === -1 ? text : text.slice(0, cut)).trim().toLowerCase();
  }

  function requestContract(state, spec) {
    for (const contract of state.contracts) {
      if (
        contract.endpointId === spec.endpointId &&
        contract.method === spec.method &&
        contract.slot === spec.slot
      ) {
        return contract;
      }
    }
    return null;
  }

  function captureContracts(strategy) {
    if (!hasOwn(strategy, "steps")) {
      return [];
    }
    const contracts = [];
    for (const step of strategy.steps) {
      if (isPlainObject(step) && step.op === "carrier-http-flow" && Array.isArray(step.captures)) {
        contracts.push(...step.captures);
      }
    }
    return contracts;
  }

  function next(state) {
    if (state.pending.length > 0) {
      const spec = withDirectRequestHeaders(state.pending[0]);
      const contract = requestContract(state, spec);
      return contract === null ? { error: "direct_capture_not_declared" } : { state, spec, contract };
    }
    const missing = state.contracts.some(
      (contract) => contract.optional !== true && !state.captures.some((capture) => capture.slot === contract.slot)
    );
    if (missing) {
      return { error: "direct_required_capture_missing" };
    }
    return {
      envelope: {
        captures: state.captures,
        contentType: EVIDENCE_CONTENT_TYPE,
        recipeId: state.recipeId,
        recipeVersion: state.recipeVersion,
        status: 200,
        strategy: "extension_direct",
        strategyId: state.strategyId,
      },
    };
  }

  function start(input) {
    const { recipe, request, strategy } = input;
    if (!recipe || !strategy || strategy.id !== request.strategyId || recipe.security.credentials !== "omit") {
      return { error: "direct_recipe_mismatch" };
    }
    try {
      const first = requestFor(recipe.carrier, request);
      if (!first) {
        return { error: "direct_flow_unavailable" };
      }
      const allowed = recipe.security.allowedRequestOrigins;
      if (!Array.isArray(allowed) || !allowed.includes(new URL(first.url).origin)) {
        return { error: "direct_origin_denied" };
      }
      return next({
        carrier: recipe.carrier,
        recipeId: recipe.id,
        recipeVersion: recipe.recipeVersion,
        strategyId: strategy.id,
        request,
        contracts: captureContracts(strategy),
        maxBytes: Math.min(recipe.security.maxResponseBytes, 1e6),
        pending: [first],
        captures: [],
        primary: true,
      });
    } catch (error) {
      return { error: message(error) };
    }
  }

  function acceptResponse(transition, response) {
    if (response.status < 200 || response.status >= 300) {
      return { error: "direct_http_" + String(response.status) };
    }
    if (response.byteLength > transition.state.maxBytes) {
      return { error: "direct_response_too_large" };
    }
    const contentType = normalizedContentType(response.contentType);
    if (!transition.contract.contentTypes.some((type) => normalizedContentType(type) === contentType)) {
      return { error: "direct_content_type_denied" };
    }
    let body = response.text;
    if (contentType.includes("json") || contentType === "text/plain") {
      try {
        body = JSON.parse(response.text);
      } catch (error) {
        body = response.text;
      }
    }
    const sent = transition.spec;
    return {
      capture: {
        body,
        contentType,
        endpointId: sent.endpointId,
        method: sent.method,
        slot: sent.slot,
        status: response.status,
      },
    };
  }

  function advance(transition, event) {
    const state = transition.state;
    if (
      hasOwn(event, "failure") &&
      (state.primary === true || event.fatal === true || transition.contract.optional !== true)
    ) {
      return { error: event.failure };
    }
    try {
      const captured = hasOwn(event, "capture");
      const pending =
        state.primary === true && captured
          ? followUpsFor(state.carrier, event.capture.body, state.request)
          : state.pending.slice(1);
      const captures = captured ? state.captures.concat([event.capture]) : state.captures.slice();
      return next(Object.assign({}, state, { primary: false, pending, captures }));
    } catch (error) {
      return { error: message(error) };
    }
  }

  root.QUOLVAT_DIRECT_REQUEST_SHAPES = Object.freeze({
    assertAllowedDirectRequest,
    followUpsFor,
    isAllowedDirectRequest,
    requestFor,
  });
  root.QUOLVAT_DIRECT_EXECUTION = Object.freeze({
    start,
    acceptResponse,
    advance,
    requestContract,
  });
})(globalThis);
