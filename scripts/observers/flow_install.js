(function(nativeConfig) {
'use strict';
if (window.top !== window || !nativeConfig.origins.includes(location.origin)) return false;
const flowKey = Symbol.for('3vek.native.carrier.flow');
if (window[flowKey] === nativeConfig.context.requestId) {
  // Run again in a document that holds this flow: only the port moves on.
  const installedPort = window[Symbol.for('3vek.native.document.port')];
  if (!installedPort) return false;
  installedPort.reinstall(nativeConfig.document, @HOST_KEY@, @PREVIOUS_HOST_KEY@);
  return true;
}
// Puts a page key in place: through the window's reservation when the
// initialization script made one (page code cannot take those keys), else as
// a fixed property. Throws when the key is taken.
const pageKeySecret = @PAGE_KEY_SECRET@;
const placePageKey = (name, key, value) => {
  const claim = pageKeySecret === '' ? undefined : window[Symbol.for('3vek.native.page.keys')];
  if (typeof claim !== 'function') {
    Object.defineProperty(window, key, { value });
  } else if (!claim(pageKeySecret, name, value)) {
    throw new TypeError('page key taken');
  }
};
placePageKey('flow', flowKey, nativeConfig.context.requestId);
const globalThis = {};
