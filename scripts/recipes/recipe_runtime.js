// Recipe runtime: pure functions over the carrier recipes.
//
// Reads the recipes (strategy choice, reference normalisation, origin tests)
// and judges captured evidence against them (response and page captures,
// declared records, byte sizes). The same text runs in the recipe engines,
// where the host calls the members with `this` undefined, and in carrier
// pages, where the relay calls them. No member keeps state or uses `this`.
(function registerPortableRecipeRuntime(root) {
  "use strict";

  // Bounds of a declared record read from a carrier page.
  const RECORD_TEXT_MAX_CHARS = 400000;
  const RECORD_LIST_MAX = 200;
  const RECORD_VALUE_MAX_CHARS = 200;
  const RECORD_KEPT_MAX_BYTES = 200000;

  const SITE_FLOW_CAPABILITY = "extension-site-flow-capture";
  const DIRECT_CAPABILITY = "extension-direct-fetch";

  const hasOwn = (value, key) => Object.prototype.hasOwnProperty.call(value, key);

  function isObject(value) {
    return value !== null && typeof value === "object";
  }

  function isRecord(value) {
    return isObject(value) && !Array.isArray(value);
  }

  // Sets a key as an own data property, also for names such as "__proto__".
  function put(target, key, value) {
    Object.defineProperty(target, key, { value, enumerable: true, writable: true, configurable: true });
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

  function listHas(list, value) {
    return Array.isArray(list) && list.indexOf(value) !== -1;
  }

  function wholeMatch(pattern, text) {
    const match = new RegExp(pattern).exec(text);
    return match !== null && match.index === 0 && match[0].length === text.length;
  }

  function serializedByteLength(value) {
    try {
      const text = typeof value === "string" ? value : JSON.stringify(value);
      if (typeof text !== "string") {
        return null;
      }
      // The UTF-8 length as TextEncoder would write it, counted without
      // building the bytes: a pair of surrogates is one 4-byte code point, a
      // lone surrogate becomes U+FFFD (3 bytes).
      let bytes = 0;
      for (let i = 0; i < text.length; i++) {
        const unit = text.charCodeAt(i);
        if (unit < 0x80) {
          bytes += 1;
        } else if (unit < 0x800) {
          bytes += 2;
        } else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
          const next = text.charCodeAt(i + 1);
          if (next >= 0xdc00 && next <= 0xdfff) {
            bytes += 4;
            i++;
          } else {
            bytes += 3;
          }
        } else {
          bytes += 3;
        }
      }
      return bytes;
    } catch (error) {
      return null;
    }
  }

  function normalizedContentType(value) {
    if (typeof value !== "string") {
      return "";
    }
    const cut = value.indexOf(";");
    return (cut === -1 ? value : value.slice(0, cut)).trim().toLowerCase();
  }

  function strategyForCapability(recipe, capability) {
    if (!isObject(recipe) || !Array.isArray(recipe.strategies)) {
      return null;
    }
    for (const strategy of recipe.strategies) {
      if (isObject(strategy) && strategy.capability === capability) {
        return strategy;
      }
    }
    return null;
  }

  function recipeForCarrier(recipes, carrier) {
    if (typeof carrier !== "string" || !isObject(recipes) || !hasOwn(recipes, carrier)) {
      return null;
    }
    const recipe = recipes[carrier];
    return recipe === undefined ? null : recipe;
  }

  function allowedPageOrigins(recipe) {
    return isObject(recipe) && isObject(recipe.security) ? recipe.security.allowedPageOrigins : undefined;
  }

  function allowedRequestOrigins(recipe) {
    return isObject(recipe) && isObject(recipe.security) ? recipe.security.allowedRequestOrigins : undefined;
  }

  function maxResponseBytes(recipe) {
    const limit = isObject(recipe) && isObject(recipe.security) ? recipe.security.maxResponseBytes : undefined;
    return typeof limit === "number" && limit === limit ? limit : null;
  }

  function recipeForPageUrl(recipes, rawUrl) {
    const url = parsedUrl(rawUrl);
    if (url === null || !isObject(recipes)) {
      return null;
    }
    for (const recipe of Object.values(recipes)) {
      if (listHas(allowedPageOrigins(recipe), url.origin)) {
        return recipe;
      }
    }
    return null;
  }

  function matchesPageOrigin(recipe, rawUrl) {
    const url = parsedUrl(rawUrl);
    return url !== null && listHas(allowedPageOrigins(recipe), url.origin);
  }

  function normalizeReference(recipe, queryType, rawReference) {
    const query = recipe.query;
    if (!query.supportedTypes.includes(queryType) || typeof rawReference !== "string") {
      return null;
    }
    let text = rawReference;
    for (const operation of query.normalize) {
      switch (operation.op) {
        case "trim":
          text = text.trim();
          break;
        case "uppercase":
          text = text.toUpperCase();
          break;
        case "remove-separators":
          for (const character of operation.characters) {
            if (character === "space") {
              text = text.replace(/\s/g, "");
            } else if (character === "hyphen") {
              text = text.replace(/-/g, "");
            }
          }
          break;
        case "strip-exact-prefix":
          if (listHas(operation.queryTypes, queryType)) {
            for (const prefix of operation.prefixes) {
              if (typeof prefix === "string" && text.startsWith(prefix)) {
                text = text.slice(prefix.length);
                break;
              }
            }
          }
          break;
        default:
          return null;
      }
    }
    const patterns = query.acceptedPatternsByType;
    const pattern = hasOwn(patterns, queryType) ? patterns[queryType] : undefined;
    if (typeof pattern !== "string") {
      return null;
    }
    return wholeMatch(pattern, text) ? text : null;
  }

  function supportedSelections(recipes, house) {
    const withHouse = house === true;
    const selections = [];
    if (!isRecord(recipes)) {
      return selections;
    }
    for (const recipe of Object.values(recipes)) {
      if (!isObject(recipe)) {
        continue;
      }
      const strategies = Array.isArray(recipe.strategies) ? recipe.strategies : [];
      for (const strategy of strategies) {
        if (!isObject(strategy)) {
          continue;
        }
        if (!withHouse && strategy.executionScope === "house") {
          continue;
        }
        if (strategy.capability !== DIRECT_CAPABILITY && strategy.capability !== SITE_FLOW_CAPABILITY) {
          continue;
        }
        const selection = { carrier: recipe.carrier };
        if (recipe.lookupAvailability === "implementation_pending") {
          selection.captureOnly = true;
        }
        selection.queryTypes = recipe.query.supportedTypes.filter((type) => type === "bl" || type === "booking");
        selection.strategyId = strategy.id;
        selections.push(selection);
      }
    }
    return selections;
  }

  function detailStage(strategy) {
    if (!isObject(strategy) || !isObject(strategy.page)) {
      return null;
    }
    const stage = strategy.page.detailStage;
    return stage === undefined ? null : stage;
  }

  function pageCaptures(strategy, kind) {
    if (!isObject(strategy) || !isObject(strategy.page) || !Array.isArray(strategy.page.captures)) {
      return [];
    }
    return strategy.page.captures.filter((rule) => isObject(rule) && rule.kind === kind);
  }

  function targetDomCaptureRules(strategy) {
    return pageCaptures(strategy, "capture-target-dom");
  }

  // A text of at most 200 characters without control characters, a finite
  // number or a boolean; anything else is not kept.
  function isKeptValue(value) {
    if (typeof value === "string") {
      return value.length <= RECORD_VALUE_MAX_CHARS && !/[\u0000-\u001F\u007F]/.test(value);
    }
    if (typeof value === "number") {
      return isFinite(value);
    }
    return typeof value === "boolean";
  }

  function keptFields(source, names) {
    const kept = {};
    for (const name of names) {
      if (hasOwn(source, name) && isKeptValue(source[name])) {
        put(kept, name, source[name]);
      }
    }
    return kept;
  }

  function projectDeclaredRecord(declaration, value) {
    if (!isObject(declaration) || !Array.isArray(declaration.fields) || !isRecord(value)) {
      return null;
    }
    const kept = keptFields(value, declaration.fields);
    const lists = declaration.lists === undefined || declaration.lists === null ? [] : declaration.lists;
    for (const entry of lists) {
      const field = entry.field;
      if (!hasOwn(value, field)) {
        continue;
      }
      const list = value[field];
      if (!Array.isArray(list) || list.length > RECORD_LIST_MAX) {
        continue;
      }
      put(kept, field, list.filter(isRecord).map((item) => keptFields(item, entry.keeps)));
    }
    if (Object.keys(kept).length === 0) {
      return null;
    }
    const size = serializedByteLength(kept);
    if (size === null || size > RECORD_KEPT_MAX_BYTES) {
      return null;
    }
    return kept;
  }

  // Reads the script string literal that starts with the quote at `start`,
  // decoding escapes the way the script language does. Nothing is evaluated.
  // Answers the decoded text, or null when the literal is malformed, runs out
  // of text or decodes to more than RECORD_TEXT_MAX_CHARS characters.
  function readStringLiteral(text, start) {
    const quote = text[start];
    const parts = [];
    let length = 0;
    let index = start + 1;
    let runStart = index;
    const hexDigits = (from, count) => {
      const digits = text.slice(from, from + count);
      return digits.length === count && /^[0-9A-Fa-f]+$/.test(digits) ? parseInt(digits, 16) : -1;
    };
    const append = (piece) => {
      length += piece.length;
      parts.push(piece);
      return length <= RECORD_TEXT_MAX_CHARS;
    };
    while (index < text.length) {
      const character = text[index];
      if (character === quote || character === "\\" || character === "\n" || character === "\r") {
        if (index > runStart && !append(text.slice(runStart, index))) {
          return null;
        }
      } else {
        index += 1;
        continue;
      }
      if (character === quote) {
        return parts.join("");
      }
      if (character !== "\\") {
        return null;
      }
      index += 1;
      if (index >= text.length) {
        return null;
      }
      const escaped = text[index];
      let decoded;
      let next = index + 1;
      switch (escaped) {
        case "x": {
          const code = hexDigits(next, 2);
          if (code < 0) {
            return null;
          }
          decoded = String.fromCharCode(code);
          next += 2;
          break;
        }
        case "u": {
          if (text[next] === "{") {
            const close = text.indexOf("}", next + 1);
            const digits = close === -1 ? "" : text.slice(next + 1, close);
            if (digits.length < 1 || digits.length > 6 || !/^[0-9A-Fa-f]+$/.test(digits)) {
              return null;
            }
            const code = parseInt(digits, 16);
            if (code > 0x10ffff) {
              return null;
            }
            decoded = String.fromCodePoint(code);
            next = close + 1;
          } else {
            const code = hexDigits(next, 4);
            if (code < 0) {
              return null;
            }
            decoded = String.fromCharCode(code);
            next += 4;
          }
          break;
        }
        case "0":
          if (/[0-9]/.test(text[next] || "")) {
            return null;
          }
          decoded = "\u0000";
          break;
        case "1": case "2": case "3": case "4": case "5": case "6": case "7": case "8": case "9":
          return null;
        case "\r":
          decoded = "";
          if (text[next] === "\n") {
            next += 1;
          }
          break;
        case "\n": case "\u2028": case "\u2029":
          decoded = "";
          break;
        case "b": decoded = "\b"; break;
        case "f": decoded = "\f"; break;
        case "n": decoded = "\n"; break;
        case "r": decoded = "\r"; break;
        case "t": decoded = "\t"; break;
        case "v": decoded = "\v"; break;
        default:
          decoded = escaped;
      }
      if (decoded.length > 0 && !append(decoded)) {
        return null;
      }
      index = next;
      runStart = index;
    }
    return null;
  }

  const IDENTIFIER_PART = /[\p{L}0-9_$.]/u;
  const ASSIGNMENT_TAIL = /\s*=\s*(['"])/y;

  function declaredScriptRecord(declaration, scriptText) {
    if (!isObject(declaration) || typeof declaration.assignment !== "string" || typeof scriptText !== "string") {
      return null;
    }
    const name = declaration.assignment;
    if (name.length === 0) {
      return null;
    }
    let from = 0;
    for (;;) {
      const at = scriptText.indexOf(name, from);
      if (at === -1) {
        return null;
      }
      from = at + 1;
      if (at > 0 && IDENTIFIER_PART.test(scriptText[at - 1])) {
        continue;
      }
      ASSIGNMENT_TAIL.lastIndex = at + name.length;
      const tail = ASSIGNMENT_TAIL.exec(scriptText);
      if (tail === null) {
        continue;
      }
      const literal = readStringLiteral(scriptText, ASSIGNMENT_TAIL.lastIndex - 1);
      if (literal === null) {
        continue;
      }
      let parsed;
      try {
        parsed = JSON.parse(literal);
      } catch (error) {
        continue;
      }
      const record = projectDeclaredRecord(declaration, parsed);
      if (record !== null) {
        return record;
      }
    }
  }

  function withinResponseBound(recipe, payload) {
    const bytes = serializedByteLength(payload);
    const limit = maxResponseBytes(recipe);
    return bytes !== null && limit !== null && bytes <= limit ? bytes : null;
  }

  // Whether a response capture rule covers a request of `method` to `url`.
  function ruleCoversRequest(rule, method, url) {
    return rule.method === method &&
      rule.origin === url.origin &&
      typeof rule.pathPrefix === "string" &&
      url.pathname.startsWith(rule.pathPrefix);
  }

  // The recipe, result and site-flow strategy of a capture to validate, or
  // null when one of them is missing.
  function captureInput(input) {
    if (!isObject(input)) {
      return null;
    }
    const { recipe, result, strategy } = input;
    if (!isObject(recipe) || !isObject(result) || !isObject(strategy) || strategy.capability !== SITE_FLOW_CAPABILITY) {
      return null;
    }
    return { recipe, result, strategy };
  }

  function matchesResponseCapture(input) {
    if (!isObject(input)) {
      return false;
    }
    const url = parsedUrl(input.rawUrl);
    if (url === null || !listHas(allowedRequestOrigins(input.recipe), url.origin)) {
      return false;
    }
    return pageCaptures(input.strategy, "capture-response").some((rule) => ruleCoversRequest(rule, input.method, url));
  }

  function validateResponseCapture(input) {
    const parts = captureInput(input);
    if (parts === null) {
      return null;
    }
    const { recipe, result, strategy } = parts;
    const url = parsedUrl(result.url);
    if (url === null) {
      return null;
    }
    const contentType = normalizedContentType(result.contentType);
    const rule = pageCaptures(strategy, "capture-response").find((candidate) =>
      ruleCoversRequest(candidate, result.method, url) &&
      Array.isArray(candidate.contentTypes) &&
      candidate.contentTypes.some((type) => normalizedContentType(type) === contentType));
    if (rule === undefined) {
      return null;
    }
    const bodyBytes = withinResponseBound(recipe, result.payload);
    if (bodyBytes === null) {
      return null;
    }
    return {
      body: result.payload,
      bodyBytes,
      contentType: result.contentType,
      endpointId: rule.endpointId,
      method: result.method,
      slot: rule.slot,
      status: result.status,
    };
  }

  function validateTargetDomCapture(input) {
    const parts = captureInput(input);
    if (parts === null) {
      return null;
    }
    const { recipe, result, strategy } = parts;
    if (result.kind !== "target-dom" || normalizedContentType(result.contentType) !== "text/html" ||
        typeof result.payload !== "string") {
      return null;
    }
    const url = parsedUrl(result.url);
    if (url === null || url.protocol !== "https:" || url.username !== "" || url.password !== "") {
      return null;
    }
    const rule = targetDomCaptureRules(strategy).find((candidate) =>
      candidate.pageOrigin === url.origin &&
      (candidate.pagePaths === undefined || candidate.pagePaths === null || listHas(candidate.pagePaths, url.pathname)) &&
      candidate.selector === result.selector);
    if (rule === undefined || !listHas(allowedPageOrigins(recipe), url.origin)) {
      return null;
    }
    const bodyBytes = withinResponseBound(recipe, result.payload);
    if (bodyBytes === null) {
      return null;
    }
    return {
      body: result.payload,
      bodyBytes,
      contentType: result.contentType,
      endpointId: rule.endpointId,
      slot: rule.slot,
      status: result.status,
    };
  }

  function quietFanoutStrategy(recipe) {
    const strategy = strategyForCapability(recipe, DIRECT_CAPABILITY);
    if (strategy === null || !isObject(strategy.routing) || !Array.isArray(strategy.steps)) {
      return null;
    }
    const routing = strategy.routing;
    const quiet = routing.interaction === "none" &&
      routing.sessionScope === "none" &&
      routing.frameScope === "top" &&
      routing.headerPolicy !== "site-owned" &&
      Array.isArray(routing.validators) &&
      routing.validators.length > 0;
    return quiet ? strategy : null;
  }

  function quietFanoutQueryTypes(recipe, strategy) {
    const routing = isObject(strategy) ? strategy.routing : undefined;
    if (!isObject(routing) || !Array.isArray(routing.queryTypes)) {
      return [];
    }
    const supported = recipe.query.supportedTypes;
    return routing.queryTypes.filter((type) => (type === "bl" || type === "booking") && supported.includes(type));
  }

  function quietFanoutMethods(recipes, maxOperationMs) {
    const methods = [];
    if (!isRecord(recipes)) {
      return methods;
    }
    for (const carrier of Object.keys(recipes).sort()) {
      const recipe = recipes[carrier];
      const strategy = quietFanoutStrategy(recipe);
      if (strategy === null) {
        continue;
      }
      const maxExecutionMs = strategy.routing.maxExecutionMs;
      if (typeof maxExecutionMs !== "number" || !(maxExecutionMs <= maxOperationMs)) {
        continue;
      }
      const queryTypes = quietFanoutQueryTypes(recipe, strategy);
      if (queryTypes.length === 0) {
        continue;
      }
      const actions = [];
      for (const step of strategy.steps) {
        const action = isObject(step) && step.op === "carrier-http-flow" ? step.hookId : (isObject(step) ? step.op : undefined);
        if (!actions.includes(action)) {
          actions.push(action);
        }
      }
      methods.push({
        recipeId: recipe.id,
        methodId: strategy.id,
        recipeVersion: recipe.recipeVersion,
        parserVersion: recipe.parserVersion,
        contractEpoch: recipe.contractEpoch,
        queryTypes,
        actions,
        validators: strategy.routing.validators.slice(),
        captureContractVersion: strategy.routing.captureContractVersion,
        maxExecutionMs,
      });
    }
    return methods;
  }

  const runtime = Object.freeze({
    declaredScriptRecord,
    detailStage,
    matchesResponseCapture,
    matchesPageOrigin,
    normalizeReference,
    normalizedContentType,
    projectDeclaredRecord,
    quietFanoutMethods,
    quietFanoutQueryTypes,
    quietFanoutStrategy,
    recipeForCarrier,
    recipeForPageUrl,
    serializedByteLength,
    strategyForCapability,
    targetDomCaptureRules,
    supportedSelections,
    validateResponseCapture,
    validateTargetDomCapture,
  });

  root.QUOLVAT_PORTABLE_RECIPE_RUNTIME = runtime;
  if (typeof module === "object" && module !== null && module.exports) {
    module.exports = runtime;
  }
})(globalThis);
