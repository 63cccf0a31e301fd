// Direct request shapes and direct execution: the full script comes later.
(function registerDirectRequestShapes(root) {
  "use strict";
  root.QUOLVAT_DIRECT_REQUEST_SHAPES = Object.freeze({});
  root.QUOLVAT_DIRECT_EXECUTION = Object.freeze({});
})(globalThis);
