// Carrier site-flow configurations: per carrier the recipe it belongs to, the
// site's page origins, its home page and the time allowances of its form and
// response. The host reads the two time allowances; the relay reads the rest.
(function registerCarrierConfigs(root) {
  "use strict";

  // The engine offers the same walk as one host function while its scripts
  // run; elsewhere (pages, Node) the function below does it.
  const hostDeepFreeze = typeof root.QUOLVAT_DEEP_FREEZE === "function" ? root.QUOLVAT_DEEP_FREEZE : null;

  function deepFreeze(value) {
    if (hostDeepFreeze !== null) {
      return hostDeepFreeze(value);
    }
    if (value === null || typeof value !== "object" || Object.isFrozen(value)) {
      return value;
    }
    // The values in one native call and an index loop: engines build this
    // once per instance, mostly before any compiler runs, where an iterator
    // loop costs an object per key and a lookup by key name is slow.
    const children = Object.values(value);
    for (let i = 0; i < children.length; i++) {
      const child = children[i];
      if (child !== null && typeof child === "object") {
        deepFreeze(child);
      }
    }
    return Object.freeze(value);
  }

  const defaults = deepFreeze({ challengeAllowanceMs: 180000 });

  function config(carrier, settings) {
    const pageOrigins = settings.pageOrigins || [settings.pageOrigin];
    const siteFlow = {
      formReadyTimeoutMs: settings.formReadyTimeoutMs,
      homeUrl: settings.pageOrigin + settings.homePath,
      messageRetryIntervalMs: 50,
      pageOrigin: settings.pageOrigin,
      pageOrigins,
      responseTimeoutMs: settings.responseTimeoutMs,
    };
    return Object.assign({
      carrier,
      contractEpoch: 1,
      maxResponseChars: 1000000,
      parserVersion: settings.parserVersion,
      queryTypes: settings.queryTypes,
      recipeId: carrier + ".lookup",
      recipeVersion: settings.recipeVersion,
      siteFlow: Object.assign(siteFlow, settings.siteFlow || {}),
    }, settings.extra || {});
  }

  // ANL, APL, CMA and CNC run the same tracking platform.
  function cmaPlatformConfig(carrier, pageOrigin) {
    return config(carrier, {
      pageOrigin,
      homePath: "/ebusiness/tracking/search",
      parserVersion: "0.6.0",
      queryTypes: ["bl", "booking"],
      recipeVersion: "1.0.0",
      formReadyTimeoutMs: 60000,
      responseTimeoutMs: 90000,
    });
  }

  const maerskApiOrigin = "@ORIGIN(api.MAERSK)@";

  const configs = deepFreeze({
    ANL: cmaPlatformConfig("ANL", "@ORIGIN(site.ANL)@"),
    APL: cmaPlatformConfig("APL", "@ORIGIN(site.APL)@"),
    CMA: cmaPlatformConfig("CMA", "@ORIGIN(site.CMA)@"),
    CNC: cmaPlatformConfig("CNC", "@ORIGIN(site.CNC)@"),
    GSL: config("GSL", {
      pageOrigin: "@ORIGIN(site.GSL)@",
      homePath: "/tools/track_shipment",
      parserVersion: "0.1.0",
      queryTypes: ["bl"],
      recipeVersion: "1.0.0",
      formReadyTimeoutMs: 15000,
      responseTimeoutMs: 35000,
    }),
    HLC: config("HLC", {
      pageOrigin: "@ORIGIN(site.HLC)@",
      homePath: "/en/online-business/track/track-by-booking-solution.html",
      parserVersion: "0.4.0",
      queryTypes: ["bl", "booking"],
      recipeVersion: "1.2.0",
      formReadyTimeoutMs: 60000,
      responseTimeoutMs: 90000,
    }),
    IAL: config("IAL", {
      pageOrigin: "@ORIGIN(site.IAL)@",
      homePath: "/Service/Form?servicetype=0",
      parserVersion: "0.5.0",
      queryTypes: ["bl", "booking"],
      recipeVersion: "1.0.0",
      formReadyTimeoutMs: 12000,
      responseTimeoutMs: 90000,
    }),
    KMTC: config("KMTC", {
      pageOrigin: "@ORIGIN(site.KMTC)@",
      homePath: "/index.html#/cargo-tracking",
      parserVersion: "1.9.2",
      queryTypes: ["bl", "booking"],
      recipeVersion: "1.0.0",
      formReadyTimeoutMs: 12000,
      responseTimeoutMs: 35000,
    }),
    MAERSK: config("MAERSK", {
      pageOrigin: "@ORIGIN(site.MAERSK)@",
      homePath: "/tracking/{reference}",
      parserVersion: "0.3.0",
      queryTypes: ["bl", "booking", "cntr"],
      recipeVersion: "1.0.1",
      formReadyTimeoutMs: 12000,
      responseTimeoutMs: 18000,
      siteFlow: {
        capture: { method: "GET", origin: maerskApiOrigin, pathPrefix: "/synergy/tracking/" },
        form: {
          formSelector: "form[action*=\"tracking\"]",
          inputSelector: "[data-track-input=\"track\"]",
          submitSelector: "[data-track-button=\"track\"]",
        },
      },
      extra: {
        // Only urlTemplate and searchParams are read here (buildDirectUrl);
        // the credential members are data for the page side.
        directApi: {
          credentialEndpoint: "/api/diag/maersk-browser-credential",
          credentialHeader: "Consumer-Key",
          headers: { Accept: "application/json, text/plain, */*", "Api-Version": "v2" },
          method: "GET",
          responseTimeoutMs: 15000,
          searchParams: { operator: "MAEU" },
          urlTemplate: maerskApiOrigin + "/synergy/tracking/{reference}",
        },
        referenceNormalization: {
          removePattern: "[\\s-]",
          stripPrefixesByQueryType: { bl: ["MAEU"], booking: ["MAEU"], cntr: [] },
          uppercase: true,
        },
        referencePatterns: {
          bl: "^\\d{9}$",
          booking: "^\\d{9}$",
          cntr: "^[A-Z]{4}\\d{7}$",
        },
      },
    }),
    OOCL: config("OOCL", {
      pageOrigin: "@ORIGIN(site.OOCL)@",
      pageOrigins: ["@ORIGIN(site.OOCL)@", "@ORIGIN(site.OOCL.moc)@", "@ORIGIN(site.OOCL.ebiz)@", "@ORIGIN(site.OOCL.cargo)@"],
      homePath: "/eng/Pages/default.aspx",
      parserVersion: "0.1.0",
      queryTypes: ["bl", "booking"],
      recipeVersion: "1.0.0",
      formReadyTimeoutMs: 60000,
      responseTimeoutMs: 90000,
    }),
    RCL: config("RCL", {
      pageOrigin: "@ORIGIN(site.RCL)@",
      homePath: "/CargoTracking/",
      parserVersion: "0.3.0",
      queryTypes: ["bl", "booking"],
      recipeVersion: "1.0.0",
      formReadyTimeoutMs: 12000,
      responseTimeoutMs: 35000,
    }),
    WHL: config("WHL", {
      pageOrigin: "@ORIGIN(site.WHL)@",
      homePath: "/",
      parserVersion: "0.2.0",
      queryTypes: ["bl", "booking"],
      recipeVersion: "1.0.0",
      formReadyTimeoutMs: 12000,
      responseTimeoutMs: 35000,
    }),
  });

  root.QUOLVAT_CARRIER_SITE_FLOW_DEFAULTS = defaults;
  root.QUOLVAT_CARRIER_CONFIGS = configs;
  if (typeof module === "object" && module !== null && module.exports) {
    module.exports = Object.freeze({
      QUOLVAT_CARRIER_SITE_FLOW_DEFAULTS: defaults,
      QUOLVAT_CARRIER_CONFIGS: configs,
    });
  }
})(globalThis);
