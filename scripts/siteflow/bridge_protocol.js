// Bridge protocol: the channel names and limits shared by the carrier pages'
// scripts and the host (page observer, carrier relay, capture judging).
(function registerBridgeProtocol(root) {
  "use strict";

  const protocol = Object.freeze({
    // Window-message channel between the page observer and the relay.
    carrierPageChannel: "QUOLVAT_CARRIER_PAGE_V1",
    // Copied into every site-flow capture.
    captureCapabilities: Object.freeze(["sanitized-portable-recipe-target-dom-v1"]),
    extensionChannel: "QUOLVAT_CARRIER_EXTENSION_V1",
    maxPayloadChars: 1000000,
    // A direct lookup lives at most directOperationMs and its request is then
    // aborted; cleanupMarginMs covers the abort settling. A page may assume
    // the whole command ends within their sum.
    quietFanout: Object.freeze({
      capability: "quiet-fanout-v1",
      version: 1,
      cancellation: "abort",
      directOperationMs: 10000,
      cleanupMarginMs: 2000,
    }),
    webOrigins: Object.freeze(["@ORIGIN(product)@", "http://localhost:3000", "http://127.0.0.1:3000"]),
  });

  root.QUOLVAT_EXTENSION_PROTOCOL = protocol;
  if (typeof module === "object" && module !== null && module.exports) {
    module.exports = protocol;
  }
})(globalThis);
