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
Object.defineProperty(window, flowKey, { value: nativeConfig.context.requestId });
const globalThis = {};
