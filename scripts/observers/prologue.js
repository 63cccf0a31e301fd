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
