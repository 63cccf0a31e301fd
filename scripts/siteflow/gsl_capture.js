// GSL capture: the full script comes later.
(function registerGslCapture(root) {
  "use strict";
  root.QUOLVAT_GSL_CAPTURE = Object.freeze({});
})(globalThis);
