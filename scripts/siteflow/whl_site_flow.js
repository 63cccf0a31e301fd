// WHL site flow: the full script comes later.
(function registerWhlSiteFlow(root) {
  "use strict";
  root.QUOLVAT_WHL_SITE_FLOW = Object.freeze({});
})(globalThis);
