#pragma once
// The carrier relay in a bare WebKit page, as a carrier page runs it: the
// recipe and site-flow scripts in a private namespace whose `chrome` is the
// test's recording shim (`window.__relayTest.chrome`), then the relay.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/assets.hpp"
#include "support/page_clock.hpp"
#include "support/webkit_test_page.hpp"

namespace qv::test {

// The relay's bundle; `setup` runs in the namespace just before the relay.
inline std::string relay_bundle(std::string_view setup = {}) {
  std::string out = "(function() {\n'use strict';\nconst globalThis = {};\n";
  for (const char* name :
       {"recipes/carrier_recipes.js", "recipes/recipe_runtime.js", "siteflow/bridge_protocol.js",
        "siteflow/carrier_configs.js", "siteflow/carrier_runtime.js", "siteflow/rcl_capture.js",
        "siteflow/gsl_capture.js", "siteflow/whl_site_flow.js", "siteflow/detail_stages.js"}) {
    out += qv::asset_text(name);
    out += "\n";
  }
  out += "globalThis.chrome = window.__relayTest.chrome;\n";
  out += setup;
  out += qv::asset_text("relay/carrier_relay.js");
  out += "\n})();\n";
  return out;
}

// The limits of the test's context (and of any answer carrying a form
// deadline) counted from the relay's start in the loaded page, on the page's
// clock (the real one, or the test's page clock), as the tests' contexts count
// them from the real clock's now (20 s for the flow, 10 s for the form):
// however long the page took to load, the flow has all its time.
inline constexpr std::string_view kRelayLimitsFromStart = R"JS(
(() => {
  const test = window.__relayTest;
  const now = Date.now();
  test.context.deadline = now + 20000;
  test.context.formDeadline = now + 10000;
  for (const answer of Object.values(test.answers || {})) {
    if (answer && typeof answer.formDeadline === 'number') answer.formDeadline = now + 10000;
  }
})();
)JS";

namespace detail {
// Loads `html` at `url`, sets the test object, then runs `clock` (a page
// clock, or nothing for the real one), the limits, `shim` and `bundle`.
inline void start_relay_with_clock(WebKitTestPage& page, const std::string& html, const std::string& url,
                                   const nlohmann::json& test, std::string_view clock, std::string_view shim,
                                   const std::string& bundle) {
  page.load(html, url);
  page.eval("(window.__relayTest = " + test.dump() + ", true)");
  page.run(std::string(clock) + ";\n" + std::string(kRelayLimitsFromStart) + ";\n" + std::string(shim) + "; 'true'");
  page.run(bundle + "; 'true'");
}
}  // namespace detail

// The relay in `html` at `url` on the real clock.
inline void start_relay(WebKitTestPage& page, const std::string& html, const std::string& url,
                        const nlohmann::json& test, std::string_view shim, const std::string& bundle) {
  detail::start_relay_with_clock(page, html, url, test, {}, shim, bundle);
}

// start_relay on a page clock the test steps (step_page_until, step_page_clock).
inline void start_relay_on_page_clock(WebKitTestPage& page, const std::string& html, const std::string& url,
                                      const nlohmann::json& test, std::string_view shim, const std::string& bundle) {
  detail::start_relay_with_clock(page, html, url, test, kPageClock, shim, bundle);
}

}  // namespace qv::test
