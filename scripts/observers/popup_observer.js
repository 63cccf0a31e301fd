// Popup observer: counts the page's window.open, alert, confirm and prompt
// calls and notes the origins that window.open asked for. One per document.
((page, config) => {
  const observerKey = Symbol.for('3vek.native.popup.observer');
  if (observerKey in page) return;
  const limit = 255;
  const counts = { open: 0, nulls: 0, alert: 0, confirm: 0, prompt: 0 };
  const origins = [];
  const compact = (text) => text.replace(/[^A-Za-z0-9]/g, '').toLowerCase();
  const references = [config.inputReference, config.reference]
    .filter((text) => typeof text === 'string')
    .map(compact)
    .filter((text) => text !== '');
  const hostLabel = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;

  const originOf = (value) => {
    if (typeof value !== 'string' || value.trim() === '' || references.length === 0) return undefined;
    let url;
    try {
      url = new URL(value, page.document.baseURI || page.location.href);
    } catch (error) {
      return undefined;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return undefined;
    if (!url.hostname.split('.').every((label) => hostLabel.test(label))) return undefined;
    const origin = url.origin;
    if (origin.length > 128) return undefined;
    const host = compact(url.hostname);
    if (references.some((reference) => host.includes(reference))) return undefined;
    return origin;
  };

  const wrappers = {};
  for (const name of ['open', 'alert', 'confirm', 'prompt']) {
    const replaced = page[name];
    if (typeof replaced !== 'function') continue;
    const wrapper = function (...args) {
      counts[name] = Math.min(limit, counts[name] + 1);
      if (name === 'open') {
        const origin = originOf(args[0]);
        if (origin !== undefined && origins.length < 4 && !origins.includes(origin)) origins.push(origin);
      }
      const result = Reflect.apply(replaced, this, args);
      if (name === 'open' && result === null) counts.nulls = Math.min(limit, counts.nulls + 1);
      return result;
    };
    try {
      page[name] = wrapper;
    } catch (error) {
      continue;
    }
    if (page[name] === wrapper) wrappers[name] = wrapper;
  }

  const intact = (name) => wrappers[name] !== undefined && page[name] === wrappers[name];
  const snapshot = () => ({
    kind: 'popup_observation',
    popupOpenCalls: counts.open,
    popupOpenNullReturns: counts.nulls,
    popupOpenOrigins: origins.slice(),
    dialogCalls: { alert: counts.alert, confirm: counts.confirm, prompt: counts.prompt },
    popupObserverIntact: intact('open'),
    dialogObserverIntact: intact('alert') && intact('confirm') && intact('prompt'),
  });
  Object.defineProperty(page, observerKey, { value: Object.freeze({ snapshot }) });
})(nativeWindow, nativeConfig);
