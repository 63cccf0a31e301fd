// Carrier runtime: small helpers over the carrier configurations shared by the
// host's site-flow engines and the carrier relay (URLs, origins, references,
// captured-response matching, and the abortable waits the relay uses).
// No asynchronous function declarations: the waits are plain promise chains.
(function registerCarrierRuntime(root) {
  "use strict";

  const CANCELLED = "lookup_cancelled";

  function isObject(value) {
    return value !== null && typeof value === "object";
  }

  function parsedUrl(rawUrl) {
    if (typeof rawUrl !== "string") {
      return null;
    }
    try {
      return new URL(rawUrl);
    } catch (error) {
      return null;
    }
  }

  function wholeMatch(pattern, text) {
    const match = new RegExp(pattern).exec(text);
    return match !== null && match.index === 0 && match[0].length === text.length;
  }

  function countParams(params) {
    let count = 0;
    for (const entry of params) {
      void entry;
      count += 1;
    }
    return count;
  }

  function abortError(signal) {
    const reason = signal.reason;
    return new Error(String(reason === undefined || reason === null ? CANCELLED : reason));
  }

  function buildUrl(template, reference) {
    if (typeof template !== "string") {
      return null;
    }
    const encoded = encodeURIComponent(reference);
    return template.replace("{reference}", () => encoded);
  }

  function buildDirectUrl(config, reference) {
    const directApi = config.directApi;
    const url = new URL(buildUrl(directApi.urlTemplate, reference));
    const searchParams = isObject(directApi.searchParams) ? directApi.searchParams : {};
    for (const name of Object.keys(searchParams)) {
      url.searchParams.set(name, searchParams[name]);
    }
    return url.toString();
  }

  function configForCarrier(configs, carrier) {
    if (typeof carrier !== "string" || !isObject(configs) ||
        !Object.prototype.hasOwnProperty.call(configs, carrier)) {
      return null;
    }
    const config = configs[carrier];
    return config === undefined ? null : config;
  }

  function pageOriginsOf(config) {
    if (!isObject(config) || !isObject(config.siteFlow)) {
      return [];
    }
    const siteFlow = config.siteFlow;
    return Array.isArray(siteFlow.pageOrigins) ? siteFlow.pageOrigins : [siteFlow.pageOrigin];
  }

  function configForPage(configs, rawUrl) {
    const url = parsedUrl(rawUrl);
    if (url === null || !isObject(configs)) {
      return null;
    }
    for (const config of Object.values(configs)) {
      if (pageOriginsOf(config).indexOf(url.origin) !== -1) {
        return config;
      }
    }
    return null;
  }

  function extensionApi(root) {
    const scope = root === undefined ? globalThis : root;
    if (!isObject(scope) && typeof scope !== "function") {
      return null;
    }
    let api = scope.chrome;
    if (api === null || api === undefined) {
      api = scope.whale;
    }
    return isObject(api) && isObject(api.runtime) ? api : null;
  }

  function isAllowedWebOrigin(protocol, rawUrl) {
    const url = parsedUrl(rawUrl);
    return url !== null && isObject(protocol) && Array.isArray(protocol.webOrigins) &&
      protocol.webOrigins.indexOf(url.origin) !== -1;
  }

  function isJsonContentType(value) {
    return typeof value === "string" && value.toLowerCase().indexOf("json") !== -1;
  }

  function matchesCapture(config, method, rawUrl) {
    if (!isObject(config) || !isObject(config.siteFlow) || !isObject(config.siteFlow.capture)) {
      return false;
    }
    const capture = config.siteFlow.capture;
    const url = parsedUrl(rawUrl);
    return url !== null &&
      method === capture.method &&
      url.origin === capture.origin &&
      typeof capture.pathPrefix === "string" &&
      url.pathname.startsWith(capture.pathPrefix);
  }

  // MAERSK's captured tracking response must be the request for the looked-up
  // reference: same origin, one path segment naming the reference (in any
  // letter case), and exactly the query parameters the direct URL carries.
  function matchesMaerskCaptureReference(config, reference, rawUrl) {
    try {
      if (config.carrier !== "MAERSK") {
        return true;
      }
      const expected = new URL(buildDirectUrl(config, reference));
      const actual = new URL(rawUrl);
      const prefix = config.siteFlow.capture.pathPrefix;
      const captured = actual.pathname.slice(prefix.length);
      if (expected.origin !== actual.origin || !actual.pathname.startsWith(prefix) || captured.indexOf("/") !== -1) {
        return false;
      }
      const capturedReference = decodeURIComponent(captured).trim().replace(/\s+/g, "").toUpperCase();
      if (capturedReference !== decodeURIComponent(expected.pathname.slice(prefix.length))) {
        return false;
      }
      if (countParams(expected.searchParams) !== countParams(actual.searchParams)) {
        return false;
      }
      for (const entry of expected.searchParams) {
        if (actual.searchParams.get(entry[0]) !== entry[1]) {
          return false;
        }
      }
      return true;
    } catch (error) {
      return false;
    }
  }

  function normalizeReference(config, queryType, rawReference) {
    if (!isObject(config) || !Array.isArray(config.queryTypes) || config.queryTypes.indexOf(queryType) === -1 ||
        typeof rawReference !== "string") {
      return null;
    }
    const rules = config.referenceNormalization;
    let text = rawReference.trim();
    if (rules.uppercase) {
      text = text.toUpperCase();
    }
    text = text.replace(new RegExp(rules.removePattern, "g"), "");
    const prefixTable = rules.stripPrefixesByQueryType;
    const prefixes = isObject(prefixTable) && Array.isArray(prefixTable[queryType]) ? prefixTable[queryType] : [];
    for (const prefix of prefixes) {
      if (typeof prefix === "string" && text.startsWith(prefix)) {
        text = text.slice(prefix.length);
        break;
      }
    }
    const patterns = config.referencePatterns;
    const pattern = Object.prototype.hasOwnProperty.call(patterns, queryType) ? patterns[queryType] : undefined;
    if (typeof pattern !== "string") {
      return null;
    }
    return wholeMatch(pattern, text) ? text : null;
  }

  function serializedSizeWithin(value, maxChars) {
    try {
      return JSON.stringify(value).length <= maxChars;
    } catch (error) {
      return false;
    }
  }

  function throwIfAborted(signal) {
    if (isObject(signal) && signal.aborted) {
      throw abortError(signal);
    }
  }

  function sleep(ms, signal) {
    return new Promise((resolve, reject) => {
      if (isObject(signal) && signal.aborted) {
        reject(abortError(signal));
        return;
      }
      let timer = null;
      const onAbort = () => {
        clearTimeout(timer);
        reject(abortError(signal));
      };
      timer = setTimeout(() => {
        if (isObject(signal)) {
          signal.removeEventListener("abort", onAbort);
        }
        resolve();
      }, ms);
      if (isObject(signal)) {
        signal.addEventListener("abort", onAbort, { once: true });
      }
    });
  }

  function waitFor(promise, signal) {
    return new Promise((resolve, reject) => {
      if (!isObject(signal)) {
        Promise.resolve(promise).then(resolve, reject);
        return;
      }
      if (signal.aborted) {
        reject(abortError(signal));
        return;
      }
      let settled = false;
      const onAbort = () => {
        if (!settled) {
          settled = true;
          reject(abortError(signal));
        }
      };
      const settle = (finish) => (value) => {
        if (!settled) {
          settled = true;
          signal.removeEventListener("abort", onAbort);
          finish(value);
        }
      };
      signal.addEventListener("abort", onAbort, { once: true });
      Promise.resolve(promise).then(settle(resolve), settle(reject));
    });
  }

  const runtime = Object.freeze({
    buildDirectUrl,
    buildUrl,
    configForCarrier,
    configForPage,
    extensionApi,
    isAllowedWebOrigin,
    isJsonContentType,
    matchesCapture,
    matchesMaerskCaptureReference,
    normalizeReference,
    serializedSizeWithin,
    sleep,
    throwIfAborted,
    waitFor,
  });

  root.QUOLVAT_CARRIER_RUNTIME = runtime;
  if (typeof module === "object" && module !== null && module.exports) {
    module.exports = runtime;
  }
})(globalThis);
