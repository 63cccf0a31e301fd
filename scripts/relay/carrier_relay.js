// Carrier relay: the full script comes later.
(function installCarrierRelay() {
  "use strict";
})();
