(function(nativeWindow, nativeConfig) {
'use strict';
if (nativeWindow.top !== nativeWindow || !nativeConfig.origins.includes(location.origin)) return;
const globalThis = {};
// The host reaches the page keys through Symbol.for: page code may not swap it.
for (const [owner, name] of [[nativeWindow, 'Symbol'], [Symbol, 'for']]) {
  try {
    Object.defineProperty(owner, name, { writable: false, configurable: false });
  } catch (error) {
    // already fixed by an earlier script of this document
  }
}
// The flow key and the port key belong to the host's per-document script,
// which comes after the page's own scripts: they are reserved here, before any
// page script runs, and filled once each by a caller that holds this window's
// secret. Everything the claim uses lives in this closure, out of the page's
// reach.
{
  const pageKeySecret = @PAGE_KEY_SECRET@;
  let flowHeld = false;
  let flowValue;
  let portHeld = false;
  let portValue;
  if (pageKeySecret !== '') {
    try {
      Object.defineProperty(nativeWindow, Symbol.for('3vek.native.carrier.flow'), { get: () => flowValue });
      Object.defineProperty(nativeWindow, Symbol.for('3vek.native.document.port'), { get: () => portValue });
      const claim = function claim(secret, name, value) {
        if (secret !== pageKeySecret) return false;
        if (name === 'flow' && !flowHeld) {
          flowHeld = true;
          flowValue = value;
          return true;
        }
        if (name === 'port' && !portHeld) {
          portHeld = true;
          portValue = value;
          return true;
        }
        return false;
      };
      Object.defineProperty(nativeWindow, Symbol.for('3vek.native.page.keys'), { value: Object.freeze(claim) });
    } catch (error) {
      // reserved already in this document
    }
  }
}
