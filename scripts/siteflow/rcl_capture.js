// RCL capture: the full script comes later.
(function registerRclCapture(root) {
  "use strict";
  root.QUOLVAT_RCL_CAPTURE = Object.freeze({});
})(globalThis);
