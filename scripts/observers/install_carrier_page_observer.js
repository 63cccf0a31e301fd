// installCarrierPageObserver: watches the page's own fetch and XMLHttpRequest
// calls and posts what the carrier's recipe captures to the page channel. The
// page always gets its own responses, unchanged and undelayed.
(function installCarrierPageObserver() {
  'use strict';
  const recipes = globalThis.QUOLVAT_PORTABLE_CARRIER_RECIPES || {};
  const runtime = globalThis.QUOLVAT_PORTABLE_RECIPE_RUNTIME;
  const protocol = globalThis.QUOLVAT_EXTENSION_PROTOCOL;
  const rcl = globalThis.QUOLVAT_RCL_CAPTURE;
  const gsl = globalThis.QUOLVAT_GSL_CAPTURE;
  if (!runtime || !protocol) return;
  const recipe = runtime.recipeForPageUrl(recipes, location.href);
  const strategy = recipe ? runtime.strategyForCapability(recipe, 'extension-site-flow-capture') : undefined;
  if (!recipe || !strategy || strategy.executionScope === 'house') return;
  const isRcl = recipe.carrier === 'RCL';
  const isGsl = recipe.carrier === 'GSL';
  if ((isRcl && !rcl) || (isGsl && !gsl)) return;
  const channel = protocol.carrierPageChannel;
  const maxResponseBytes = (recipe.security && recipe.security.maxResponseBytes) || 0;

  const post = (message) => window.postMessage({ channel, ...message }, location.origin);
  const utf8Length = (text) => new TextEncoder().encode(text).length;
  const normalizedType = (contentType) =>
    typeof contentType === 'string' ? contentType.split(';')[0].trim().toLowerCase() : '';
  const isJsonType = (contentType) => {
    const type = normalizedType(contentType);
    return type === 'application/json' || type.endsWith('+json');
  };
  const validStatus = (status) => Number.isInteger(status) && status >= 200 && status <= 599;

  const observeRcl = (status, sizeBucket, dropReason) => {
    const observation = rcl.observation({ lastStatus: status, sizeBucket, dropReason });
    if (observation) post({ kind: 'RCL_CAPTURE_OBSERVATION', observation });
  };

  const publish = ({ contentType, method, payload, status, url, sizeBucket = 'unknown' }) => {
    if (isRcl) {
      if (!rcl.matchesEndpoint(method, url) || !validStatus(status)) return;
      if (rcl.referenceLimited(status, payload)) {
        payload = { referenceLimited: true };
        contentType = 'application/json';
      } else if (status >= 300) {
        payload = null;
        contentType = 'application/json';
      } else {
        if (normalizedType(contentType) !== 'application/json') {
          observeRcl(status, sizeBucket, 'content_type');
          return;
        }
        payload = rcl.project(payload);
        if (payload === undefined || payload === null) {
          observeRcl(status, sizeBucket, 'invalid_payload');
          return;
        }
        contentType = normalizedType(contentType);
      }
    } else if (isGsl) {
      if (!gsl.matchesEndpoint(method, url) || !validStatus(status)) return;
      if (status >= 300) {
        payload = null;
        contentType = 'application/json';
      } else {
        if (normalizedType(contentType) !== 'application/json') return;
        payload = gsl.project(payload);
        if (payload === undefined || payload === null) return;
        contentType = normalizedType(contentType);
      }
    }
    const result = { contentType, method, payload, status, url };
    const capture = runtime.validateResponseCapture({ recipe, result, strategy });
    if (!capture) {
      if (isRcl) observeRcl(status, sizeBucket, isJsonType(contentType) ? 'capture_rule' : 'content_type');
      return;
    }
    const message = { kind: 'CAPTURE', contentType, method, payload, status, url };
    if (isRcl) message.observation = { lastStatus: status, sizeBucket, dropReason: 'none' };
    post(message);
  };

  const parseBody = (text, contentType, status) => {
    if (isRcl && (text.length > maxResponseBytes || utf8Length(text) > maxResponseBytes)) {
      if (status < 300) observeRcl(status, 'over_1m', 'body_size');
      return undefined;
    }
    if (isRcl && rcl.referenceLimited(200, text)) return { referenceLimited: true };
    if (isJsonType(contentType)) {
      try {
        return JSON.parse(text);
      } catch (error) {
        if (isRcl && status < 300) observeRcl(status, rcl.sizeBucket(utf8Length(text)), 'invalid_json');
        return undefined;
      }
    }
    return text;
  };

  const matches = (method, url, body) =>
    (!isRcl || rcl.matchesEndpoint(method, url)) &&
    (!isGsl || gsl.matchesRequest(method, url, typeof body === 'string' ? body : null)) &&
    runtime.matchesResponseCapture({ method, rawUrl: url, recipe, strategy });

  const keepPayload = (payload, status) => payload !== undefined || ((isRcl || isGsl) && status >= 300);

  // fetch
  const replacedFetch = window.fetch;
  if (typeof replacedFetch === 'function') {
    window.fetch = async function quolvatObservedFetch(input, init) {
      const response = await Reflect.apply(replacedFetch, this, arguments);
      try {
        const method = String((init && init.method) || (input instanceof Request ? input.method : 'GET')).toUpperCase();
        const body = init ? init.body : undefined;
        const status = response.status;
        const contentType = response.headers.get('content-type');
        if (matches(method, response.url, body)) {
          if (isRcl && status === 429) {
            publish({ contentType, method, payload: null, status, url: response.url });
          } else {
            response.clone().text().then(
              (text) => {
                const payload = parseBody(text, contentType, status);
                if (!keepPayload(payload, status)) return;
                publish({
                  contentType, method, payload: payload === undefined ? null : payload, status, url: response.url,
                  sizeBucket: isRcl ? rcl.sizeBucket(utf8Length(text)) : 'unknown',
                });
              },
              () => {
                if (isGsl || (isRcl && status >= 300)) {
                  publish({ contentType, method, payload: null, status, url: response.url });
                } else if (isRcl) {
                  observeRcl(status, 'unknown', 'body_read');
                }
              });
          }
        }
      } catch (error) {
        // the page's response is what counts
      }
      return response;
    };
  }

  // XMLHttpRequest
  const xhr = typeof XMLHttpRequest === 'function' ? XMLHttpRequest.prototype : undefined;
  if (xhr) {
    const requests = new WeakMap();
    const replacedOpen = xhr.open;
    const replacedSend = xhr.send;
    xhr.open = function quolvatObservedOpen(method, url) {
      let resolved;
      try {
        resolved = new URL(url, location.href).href;
      } catch (error) {
        resolved = String(url);
      }
      requests.set(this, { method: String(method).toUpperCase(), url: resolved });
      return Reflect.apply(replacedOpen, this, arguments);
    };
    xhr.send = function quolvatObservedSend(body) {
      const request = requests.get(this);
      const textBody = typeof body === 'string' ? body : null;
      this.addEventListener('load', () => {
        try {
          const method = request ? request.method : 'GET';
          const url = this.responseURL || (request ? request.url : '') || '';
          const status = this.status;
          const contentType = this.getResponseHeader('content-type');
          if (!matches(method, url, textBody)) return;
          if (isRcl && status === 429) {
            publish({ contentType, method, payload: null, status, url });
            return;
          }
          const payload = this.responseType === 'json' ? this.response : parseBody(this.responseText, contentType, status);
          if (!keepPayload(payload, status)) return;
          let sizeBucket = 'unknown';
          if (isRcl) {
            const bytes = runtime.serializedByteLength(payload);
            if (status < 300 && bytes > maxResponseBytes) {
              observeRcl(status, 'over_1m', 'body_size');
              return;
            }
            sizeBucket = rcl.sizeBucket(bytes);
          }
          publish({ contentType, method, payload: payload === undefined ? null : payload, status, url, sizeBucket });
        } catch (error) {
          // observation only
        }
      }, { once: true });
      return Reflect.apply(replacedSend, this, arguments);
    };
  }
})();
