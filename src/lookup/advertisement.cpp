/*
 * Parses the compiled-in manifest asset as JSON and answers two questions from it: which native
 * execution the route for a carrier and query type asks for, and what page script publishes the
 * manifest as a frozen global. The overload of find_native_route that takes no advertisement
 * parses the asset again on every call.
 */
#include "lookup/advertisement.hpp"

#include "base/assets.hpp"
#include "base/config.hpp"
#include "base/fatal.hpp"

namespace qv {

namespace {
constexpr std::string_view kManifestAsset = "manifest/installed.json";
}

InstalledAdvertisement load_installed_advertisement() {
  // The default parse refuses any text after the value.
  auto value = nlohmann::json::parse(asset_text(kManifestAsset), nullptr, /*allow_exceptions=*/false);
  // A parse failure and text after the value both give a discarded value, and that ends the
  // process.
  if (value.is_discarded()) fatal("Installed advertisement must be valid");
  return value;
}

std::optional<std::string> find_native_route(const InstalledAdvertisement& advertisement,
                                             std::string_view carrier, const nlohmann::json& query_type) {
  // Bad shapes are passed over, never rejected. A manifest that is not an object, or has no
  // "routes" array, gives nullopt, and a malformed route is skipped.
  if (!advertisement.is_object()) return std::nullopt;
  auto routes = advertisement.find("routes");
  if (routes == advertisement.end() || !routes->is_array()) return std::nullopt;
  for (const auto& route : *routes) {
    if (!route.is_object()) continue;
    auto c = route.find("carrier");
    if (c == route.end() || !c->is_string() || c->get_ref<const std::string&>() != carrier) continue;
    auto q = route.find("queryType");
    // This compares JSON values, not text, so the key order of the caller's query type does not
    // matter.
    if (q == route.end() || *q != query_type) continue;
    auto e = route.find("execution");
    if (e == route.end() || !e->is_string()) continue;
    const auto& execution = e->get_ref<const std::string&>();
    // The first route that qualifies wins. A matching route with any other execution word does not
    // end the search.
    if (execution == "native-direct" || execution == "native-window") return execution;
  }
  return std::nullopt;
}

std::optional<std::string> find_native_route(std::string_view carrier, const nlohmann::json& query_type) {
  return find_native_route(load_installed_advertisement(), carrier, query_type);
}

std::string native_global_script(const InstalledAdvertisement& advertisement) {
  // Compact, keys sorted, UTF-8 kept as is. The value is frozen all the way
  // down so that a page can change neither the global nor anything under it.
  std::string script = "if (location.origin === '";
  // The origin check runs in the page as it loads, and the global is defined only when the page's
  // origin equals this value.
  script += config::product_origin();
  script +=
      "') Object.defineProperty(window, '__QUOLVAT_NATIVE__', { value: (function freeze(v) { "
      "if (v !== null && typeof v === 'object') { Object.values(v).forEach(freeze); Object.freeze(v); } "
      "return v; })(";
  // dump() with no indent gives compact JSON, and that JSON is placed directly into the script as
  // an expression.
  script += advertisement.dump();
  script += "), writable: false, configurable: false })";
  return script;
}

}  // namespace qv
