// The compiled-in capability manifest, the route lookup and the page global's
// script.
#include "lookup/advertisement.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/assets.hpp"
#include "base/config.hpp"

namespace qv {
namespace {

using nlohmann::json;

// Looks up the compiled-in origin for the key site. plus the code. Page origins and several
// request origins below are compared against it.
std::string site(const std::string& code) { return std::string(origin_of("site." + code)); }

TEST(InstalledManifest, TextIsCompactInItsOwnKeyOrder) {
  std::string_view text = asset_text("manifest/installed.json");
  // Re-serialising with the text's own key order gives the text back: compact,
  // no escapes, integers only.
  auto ordered = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(ordered.dump(), text);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  // Pins the top-level key order. The two lists below pin the order inside pageExecutor and inside
  // the first route.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "environment", "commands", "openUpdate", "executor",
                                            "pageExecutor", "requestControl", "routes"}));
  std::vector<std::string> executor_keys;
  for (auto& [k, v] : ordered["pageExecutor"].items()) executor_keys.push_back(k);
  EXPECT_EQ(executor_keys, (std::vector<std::string>{"id", "packageVersion", "specification",
                                                     "captureContractVersions", "bindings"}));
  std::vector<std::string> route_keys;
  for (auto& [k, v] : ordered["routes"][0].items()) route_keys.push_back(k);
  EXPECT_EQ(route_keys, (std::vector<std::string>{"carrier", "queryType", "strategyId", "execution", "nodeFallback"}));
  // No placeholder survived the build.
  EXPECT_EQ(text.find("@ORIGIN("), std::string_view::npos);
}

TEST(InstalledManifest, TopLevelValues) {
  // The plain json returned here sorts object keys, unlike the asset, which starts with source.
  json a = load_installed_advertisement();
  EXPECT_EQ(a["source"], "installed-package");
  EXPECT_EQ(a["environment"], "windows");
  EXPECT_EQ(a["commands"], json({"lookup_carrier", "start_update", "read_update", "open_update"}));
  EXPECT_EQ(a["openUpdate"], true);
  EXPECT_EQ(a["requestControl"], 2);
  // Eight top-level keys, the same count as the asset's key list.
  EXPECT_EQ(a.size(), 8u);
  // Keys come back sorted, as the page sees them.
  EXPECT_EQ(a.begin().key(), "commands");
  EXPECT_LT(a.dump().find("\"commands\""), a.dump().find("\"environment\""));
}

TEST(InstalledManifest, ExecutorRecords) {
  json a = load_installed_advertisement();
  const json& d = a["executor"];
  const json& p = a["pageExecutor"];
  EXPECT_EQ(d["id"], "quolvat-windows-native-direct");
  EXPECT_EQ(p["id"], "quolvat-windows-native-window");
  // Both records share package version, contract versions and a 22-key specification. After the
  // loop they differ in redirects, budget (30000 against 90000 ms), class, transport, sessions and
  // effects.
  for (const json* e : {&d, &p}) {
    EXPECT_EQ((*e)["packageVersion"], "0.2.38");
    EXPECT_EQ((*e)["captureContractVersions"], json({1}));
    const json& s = (*e)["specification"];
    EXPECT_EQ(s.size(), 22u);
    EXPECT_EQ(s["baseContract"], json({{"queryResultBinding", true},
                                       {"originRestriction", true},
                                       {"responseSizeBound", true},
                                       {"concurrencyControl", true},
                                       {"finiteLifetime", true},
                                       {"terminationAndCleanup", true}}));
    // The specification's own packageVersion is null and its captureContractVersions is empty,
    // even though the record beside it carries both.
    EXPECT_TRUE(s["packageVersion"].is_null());
    EXPECT_EQ(s["captureContractVersions"], json::array());
    EXPECT_EQ(s["queryTypes"], json({"bl", "booking"}));
    EXPECT_EQ(s["frameScopes"], json({"top"}));
    EXPECT_EQ(s["remotePriority"], 0);
    EXPECT_EQ(s["originScope"], "bound-method-only");
    EXPECT_EQ(s["maxResponseBytes"], 1000000);
    EXPECT_EQ(s["location"], "device");
    EXPECT_EQ(s["host"], "native");
    EXPECT_EQ(s["environments"], json({"windows", "macos"}));
  }
  const json& ds = d["specification"];
  EXPECT_EQ(d["bindings"], json::array());
  EXPECT_EQ(ds["redirects"], "deny");
  EXPECT_EQ(ds["maxExecutionMs"], 30000);
  EXPECT_EQ(ds["lifetimeScope"], "collection");
  EXPECT_EQ(ds["methodBindings"], json::array());
  EXPECT_EQ(ds["class"], "native-direct");
  EXPECT_EQ(ds["transport"], "http");
  EXPECT_EQ(ds["capabilities"], json({"http.stateless", "capture.response"}));
  EXPECT_EQ(ds["sessionScopes"], json({"none"}));
  EXPECT_EQ(ds["headerPolicies"], json({"static-only", "origin-referer"}));
  EXPECT_EQ(ds["effects"], json({{"opensSurface", "none"}, {"requiresHuman", false}, {"cancellation", "receive-only"}}));
  // The limitation texts are compared byte for byte as UTF-8 strings.
  EXPECT_EQ(ds["limitations"], json({"쿠키 저장소 없음", "리다이렉트 거부", "캡차 발급만 연결됨",
                                     "수집 예산 30000밀리초는 종단 정리 보장이 아님"}));

  const json& ps = p["specification"];
  EXPECT_EQ(ps["redirects"], "bound-method-only");
  EXPECT_EQ(ps["maxExecutionMs"], 90000);
  EXPECT_EQ(ps["lifetimeScope"], "bound-method-only");
  EXPECT_EQ(ps["class"], "native-window");
  EXPECT_EQ(ps["transport"], "page");
  EXPECT_EQ(ps["capabilities"], json({"page.form", "page.navigate", "page.popup", "capture.response", "capture.dom",
                                      "interaction.security"}));
  EXPECT_EQ(ps["sessionScopes"], json({"isolated-lookup"}));
  EXPECT_EQ(ps["headerPolicies"], json({"site-owned"}));
  EXPECT_EQ(ps["effects"], json({{"opensSurface", "window"}, {"requiresHuman", false}, {"cancellation", "host-owned"}}));
  EXPECT_EQ(ps["limitations"],
            json({"결속된 페이지 방법만 실행", "같은 세션의 사용자 보안 확인과 최대 3분 대기", "범용 프레임 수집과 캡차 입력 없음"}));
}

// The per-carrier rows of the page bindings.
struct BindingRow {
  // Used only for the methodBindings check. Each binding's own query type comes from its matching
  // route.
  std::vector<std::string> query_types;
  std::string recipe_version, parser_version;
  // Each capability becomes one requirement entry, in this order, and all entries share one limits
  // object.
  std::vector<std::string> capabilities;
  // Hook ids. One row has none.
  std::vector<std::string> actions;
  std::vector<std::string> validators;
  // These are json because a row holds either an array of origins or, for redirects, the string
  // deny.
  json request_origins;
  json redirects;
};

// One row per carrier that has native-window routes. The dom rows share one validator pair, and
// the response-capture rows list a carrier-specific validator first.
std::map<std::string, BindingRow> binding_table() {
  const std::vector<std::string> dom = {"capture.dom", "page.form", "page.navigate", "page.popup",
                                        "interaction.security"};
  const std::vector<std::string> dom_validators = {"Plan::capture_dom",
                                                   "QUOLVAT_PORTABLE_RECIPE_RUNTIME.validateTargetDomCapture"};
  const std::vector<std::string> response = {"capture.response", "page.form", "page.navigate", "page.popup",
                                             "interaction.security"};
  const std::vector<std::string> bl_booking = {"bl", "booking"};
  return {
      {"ANL", {bl_booking, "1.0.0", "0.6.0", dom, {"cma-reference-form"}, dom_validators, json::array(), "deny"}},
      {"APL", {bl_booking, "1.0.0", "0.6.0", dom, {"cma-reference-form"}, dom_validators, json::array(), "deny"}},
      {"CMA", {bl_booking, "1.0.0", "0.6.0", dom, {"cma-reference-form"}, dom_validators, json::array(), "deny"}},
      {"CNC", {bl_booking, "1.0.0", "0.6.0", dom, {"cma-reference-form"}, dom_validators, json::array(), "deny"}},
      {"GSL",
       {{"bl"},
        "1.0.0",
        "0.1.0",
        response,
        {"gsl-reference-form"},
        {"QUOLVAT_GSL_CAPTURE.validatedResult", "QUOLVAT_PORTABLE_RECIPE_RUNTIME.validateResponseCapture"},
        json({site("GSL")}),
        json({site("GSL")})}},
      {"HLC", {bl_booking, "1.2.0", "0.4.0", dom, {"hlc-reference-form"}, dom_validators, json::array(), "deny"}},
      {"IAL",
       {bl_booking, "1.0.0", "0.5.0", dom, {"ial-cargo-form"}, dom_validators, json::array(), json({site("IAL")})}},
      {"MAERSK",
       {bl_booking,
        "1.0.1",
        "0.3.0",
        {"capture.response", "page.navigate", "page.popup", "interaction.security"},
        {},
        {"QUOLVAT_CARRIER_RUNTIME.matchesMaerskCaptureReference",
         "QUOLVAT_PORTABLE_RECIPE_RUNTIME.validateResponseCapture"},
        json({std::string(origin_of("api.MAERSK"))}),
        "deny"}},
      {"RCL",
       {bl_booking,
        "1.0.0",
        "0.3.0",
        response,
        {"rcl-reference-form"},
        {"QUOLVAT_RCL_CAPTURE.validatedResult", "QUOLVAT_PORTABLE_RECIPE_RUNTIME.validateResponseCapture"},
        json({site("RCL")}),
        json({site("RCL")})}},
      {"WHL",
       {bl_booking, "1.0.0", "0.2.0", dom, {"whl-quick-form"}, {"ActiveFlow::relay", "Plan::capture_whl"},
        json::array(), json({site("WHL")})}},
  };
}

TEST(InstalledManifest, RoutesByCarrierStrategyAndQueryType) {
  json a = load_installed_advertisement();
  const json& routes = a["routes"];
  // 91 routes: 48 server, 19 native-window, 18 guidance and 6 house.
  ASSERT_EQ(routes.size(), 91u);

  // Expected rows, carrier by carrier in table order: "strategy:type=execution".
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"CKL", {"ckl-extension-direct:bl=server", "ckl-extension-direct:booking=server", "ckl-worker-http:bl=server",
               "ckl-worker-http:booking=server"}},
      {"DJSL", {"djsl-extension-direct:booking=server", "djsl-extension-direct:cntr=guidance",
                "djsl-worker-http:booking=server", "djsl-worker-http:cntr=guidance"}},
      {"DYS", {"dys-extension-direct:bl=server", "dys-extension-direct:cntr=guidance", "dys-worker-http:bl=server",
               "dys-worker-http:cntr=guidance"}},
      {"EVG", {"evg-extension-direct:bl=server", "evg-extension-direct:booking=server", "evg-worker-http:bl=server",
               "evg-worker-http:booking=server"}},
      {"HAL", {"hal-extension-direct:bl=server", "hal-extension-direct:booking=server",
               "hal-extension-direct:cntr=guidance", "hal-worker-http:bl=server", "hal-worker-http:booking=server",
               "hal-worker-http:cntr=guidance"}},
      {"KMTC", {"kmtc-extension-direct:bl=server", "kmtc-extension-direct:booking=server",
                "kmtc-extension-direct:cntr=house", "kmtc-worker-http:bl=server", "kmtc-worker-http:booking=server",
                "kmtc-worker-http:cntr=house", "kmtc-house-page-request-v1:bl=server",
                "kmtc-house-page-request-v1:booking=server"}},
      {"NSL", {"nsl-extension-direct:bl=server", "nsl-extension-direct:cntr=guidance", "nsl-worker-http:bl=server",
               "nsl-worker-http:cntr=guidance"}},
      {"ONE", {"one-extension-direct:bl=server", "one-extension-direct:booking=server",
               "one-extension-direct:cntr=guidance", "one-worker-http:bl=server", "one-worker-http:booking=server",
               "one-worker-http:cntr=guidance"}},
      {"PCSL", {"pcsl-extension-direct:bl=server", "pcsl-extension-direct:booking=server",
                "pcsl-extension-direct:cntr=guidance", "pcsl-worker-http:bl=server", "pcsl-worker-http:booking=server",
                "pcsl-worker-http:cntr=guidance"}},
      {"SITC", {"sitc-extension-direct:bl=server", "sitc-worker-http:bl=server"}},
      {"SML", {"sml-extension-direct:bl=server", "sml-extension-direct:booking=server",
               "sml-extension-direct:cntr=guidance", "sml-worker-http:bl=server", "sml-worker-http:booking=server",
               "sml-worker-http:cntr=guidance"}},
      {"SNKO", {"snko-extension-direct:bl=server", "snko-extension-direct:booking=server",
                "snko-extension-direct:cntr=guidance", "snko-worker-http:bl=server", "snko-worker-http:booking=server",
                "snko-worker-http:cntr=guidance"}},
      {"TSL", {"tsl-extension-direct:bl=server", "tsl-extension-direct:booking=server", "tsl-worker-http:bl=server",
               "tsl-worker-http:booking=server"}},
      {"YML", {"yml-extension-direct:booking=server", "yml-worker-http:booking=server"}},
      {"ANL", {"anl-extension-site-flow:bl=native-window", "anl-extension-site-flow:booking=native-window"}},
      {"APL", {"apl-extension-site-flow:bl=native-window", "apl-extension-site-flow:booking=native-window"}},
      {"CMA", {"cma-extension-site-flow:bl=native-window", "cma-extension-site-flow:booking=native-window"}},
      {"CNC", {"cnc-extension-site-flow:bl=native-window", "cnc-extension-site-flow:booking=native-window"}},
      {"GSL", {"gsl-extension-site-flow:bl=native-window"}},
      {"HLC", {"hlc-extension-site-flow:bl=native-window", "hlc-extension-site-flow:booking=native-window"}},
      {"IAL", {"ial-extension-site-flow:bl=native-window", "ial-extension-site-flow:booking=native-window"}},
      {"MAERSK", {"maersk-extension-site-flow:bl=native-window", "maersk-extension-site-flow:booking=native-window",
                  "maersk-extension-site-flow:cntr=house", "maersk-worker-site-flow:bl=house",
                  "maersk-worker-site-flow:booking=house", "maersk-worker-site-flow:cntr=house"}},
      {"OOCL", {"oocl-extension-site-flow:bl=guidance", "oocl-extension-site-flow:booking=guidance"}},
      {"RCL", {"rcl-extension-site-flow:bl=native-window", "rcl-extension-site-flow:booking=native-window"}},
      {"WHL", {"whl-extension-site-flow:bl=native-window", "whl-extension-site-flow:booking=native-window"}},
  };
  // nodeFallback is set per carrier, so every route of a listed carrier carries it. The one
  // carrier here with server routes adds 8, and the site-flow carriers add 21, which gives the 29
  // checked below.
  const std::set<std::string> fallback = {"KMTC", "ANL", "APL", "CMA", "CNC", "GSL", "IAL", "MAERSK", "RCL", "WHL"};

  std::size_t i = 0;
  std::map<std::string, int> by_execution;
  int with_fallback = 0;
  for (const auto& [carrier, rows] : expected) {
    for (const auto& row : rows) {
      // Routes are walked in order against the expected list, so both the order and the count are
      // fixed.
      ASSERT_LT(i, routes.size());
      const json& r = routes[i++];
      std::string got = r["strategyId"].get<std::string>() + ":" + r["queryType"].get<std::string>() + "=" +
                        r["execution"].get<std::string>();
      EXPECT_EQ(r["carrier"], carrier) << "route " << i - 1;
      EXPECT_EQ(got, row) << "route " << i - 1;
      // Compares the JSON boolean with the result of count being 1.
      EXPECT_EQ(r["nodeFallback"], fallback.count(carrier) == 1) << "route " << i - 1;
      ++by_execution[r["execution"].get<std::string>()];
      if (r["nodeFallback"] == true) ++with_fallback;
    }
  }
  EXPECT_EQ(i, routes.size());
  EXPECT_EQ(by_execution, (std::map<std::string, int>{{"server", 48}, {"native-window", 19}, {"guidance", 18}, {"house", 6}}));
  EXPECT_EQ(with_fallback, 29);
  // Carriers with no routes must not appear anywhere in the list.
  for (const char* none : {"HMM", "MSC", "COSCO", "ZIM"}) {
    for (const json& r : routes) EXPECT_NE(r["carrier"], none);
  }
}

TEST(InstalledManifest, PageBindingsFollowTheNativeWindowRoutes) {
  json a = load_installed_advertisement();
  const json& bindings = a["pageExecutor"]["bindings"];
  // One binding per native-window route, in route order, which the loop checks index by index.
  ASSERT_EQ(bindings.size(), 19u);
  auto table = binding_table();

  std::vector<const json*> window_routes;
  for (const json& r : a["routes"]) {
    if (r["execution"] == "native-window") window_routes.push_back(&r);
  }
  ASSERT_EQ(window_routes.size(), bindings.size());
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const json& b = bindings[i];
    const json& r = *window_routes[i];
    std::string carrier = r["carrier"];
    SCOPED_TRACE(carrier + " " + r["queryType"].get<std::string>());
    const BindingRow& row = table.at(carrier);
    // Thirteen keys. The loop checks twelve of them directly, and requirements entry by entry.
    EXPECT_EQ(b.size(), 13u);
    EXPECT_EQ(b["recipeId"], carrier + ".lookup");
    EXPECT_EQ(b["methodId"], r["strategyId"]);
    EXPECT_EQ(b["queryType"], r["queryType"]);
    EXPECT_EQ(b["recipeVersion"], row.recipe_version);
    EXPECT_EQ(b["parserVersion"], row.parser_version);
    EXPECT_EQ(b["contractEpoch"], 1);
    EXPECT_EQ(b["actions"], json(row.actions));
    EXPECT_EQ(b["validators"], json(row.validators));
    EXPECT_EQ(b["parserAvailable"], true);
    EXPECT_EQ(b["publicAllowed"], true);
    EXPECT_EQ(b["ownerCaptureAllowed"], false);
    EXPECT_EQ(b["evidence"], "implementation");
    // The page origin is always the carrier's own site origin. Request origins and redirects vary
    // by row, and the time and size caps match the window specification.
    json limits = {{"pageOrigins", json({site(carrier)})},
                   {"requestOrigins", row.request_origins},
                   {"frameScope", "top"},
                   {"sessionScope", "isolated-lookup"},
                   {"headerPolicy", "site-owned"},
                   {"redirects", row.redirects},
                   {"captureContractVersion", 1},
                   {"maxExecutionMs", 90000},
                   {"maxResponseBytes", 1000000}};
    // The requirement count equals the capability count, one requirement per capability in order.
    ASSERT_EQ(b["requirements"].size(), row.capabilities.size());
    for (std::size_t c = 0; c < row.capabilities.size(); ++c) {
      EXPECT_EQ(b["requirements"][c], json({{"capability", row.capabilities[c]}, {"limits", limits}}));
    }
  }

  const json& methods = a["pageExecutor"]["specification"]["methodBindings"];
  // methodBindings has one entry per carrier in its own order, not route order. The method id is
  // the lowercased code plus -extension-site-flow.
  const std::vector<std::string> order = {"MAERSK", "CMA", "HLC", "IAL", "RCL", "WHL", "ANL", "APL", "CNC", "GSL"};
  ASSERT_EQ(methods.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const BindingRow& row = table.at(order[i]);
    std::string lower = order[i];
    // Casts through unsigned char because std::tolower with a negative char value is undefined.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(methods[i], json({{"recipeId", order[i] + ".lookup"},
                                {"methodId", lower + "-extension-site-flow"},
                                {"queryTypes", json(row.query_types)},
                                {"actions", json(row.actions)},
                                {"validators", json(row.validators)}}));
  }
}

TEST(RouteLookup, CompiledInRoutes) {
  json a = load_installed_advertisement();
  struct Case {
    const char* carrier;
    const char* query_type;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"CMA", "bl", "native-window"}, {"WHL", "booking", "native-window"}, {"GSL", "bl", "native-window"},
      {"GSL", "booking", std::nullopt},  // GSL has a bl row only
      {"CKL", "bl", std::nullopt},       // server rows
      {"MAERSK", "cntr", std::nullopt},  // house rows
      {"MAERSK", "bl", "native-window"}, {"OOCL", "bl", std::nullopt},  // guidance
      {"HMM", "bl", std::nullopt},       // no rows
      {"cma", "bl", std::nullopt},       // carrier compared byte for byte
      {"CMA", "BL", std::nullopt},
  };
  std::set<std::pair<std::string, std::string>> native;
  for (const auto& c : cases) {
    // Only native routes answer. Carrier and query type are compared exactly, so lowercase codes
    // or query types miss.
    EXPECT_EQ(find_native_route(a, c.carrier, json(c.query_type)), c.want) << c.carrier << " " << c.query_type;
  }
  for (const json& r : a["routes"]) {
    if (find_native_route(a, r["carrier"].get<std::string>(), r["queryType"])) {
      native.emplace(r["carrier"], r["queryType"]);
    }
  }
  // Every native-window route answers, and their carrier and query type pairs are all distinct, so
  // 19 pairs match the 19 routes.
  EXPECT_EQ(native.size(), 19u);
  // The query type is compared as a JSON value.
  EXPECT_EQ(find_native_route(a, "CMA", json(1)), std::nullopt);
  // The overload without an advertisement gives native-window here too.
  EXPECT_EQ(find_native_route("CMA", json("booking")), "native-window");
}

TEST(RouteLookup, FirstNativeRouteWinsAndMistypedEntriesReadAsAbsent) {
  // An entry that is not an object, an execution that is not a string, and a carrier held in an
  // array are all skipped without failing. The first remaining native match wins, so native-direct
  // beats the later native-window row.
  json a = json::parse(R"({"routes":[
    7, {"carrier":"X","queryType":"bl","execution":"server"},
    {"carrier":"X","queryType":"bl","execution":5},
    {"carrier":["X"],"queryType":"bl","execution":"native-window"},
    {"carrier":"X","queryType":"bl","execution":"native-direct"},
    {"carrier":"X","queryType":"bl","execution":"native-window"}]})");
  EXPECT_EQ(find_native_route(a, "X", json("bl")), "native-direct");
  // A routes value that is an object, a non-object document and a document without routes all give
  // nullopt.
  EXPECT_EQ(find_native_route(json::parse(R"({"routes":{}})"), "X", json("bl")), std::nullopt);
  EXPECT_EQ(find_native_route(json::array(), "X", json("bl")), std::nullopt);
  EXPECT_EQ(find_native_route(json::object(), "X", json("bl")), std::nullopt);
}

TEST(NativeGlobalScript, DefinesTheFrozenAdvertisementOnTheProductOriginOnly) {
  json a = load_installed_advertisement();
  std::string script = native_global_script(a);
  // The guard runs the definition only when the page's origin is the product origin. The property
  // is defined as non-writable and non-configurable.
  std::string head = "if (location.origin === '" + std::string(config::product_origin()) +
                     "') Object.defineProperty(window, '__QUOLVAT_NATIVE__', { value: ";
  EXPECT_EQ(script.rfind(head, 0), 0u) << script.substr(0, 200);
  const std::string tail = "), writable: false, configurable: false })";
  ASSERT_GE(script.size(), tail.size());
  EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
  // The advertisement goes in compact with its keys sorted, UTF-8 unescaped.
  EXPECT_NE(script.find("(" + a.dump() + ")"), std::string::npos);
  // The dump starts with commands, so the embedded text uses sorted keys rather than the asset's
  // order.
  EXPECT_EQ(a.dump().rfind("{\"commands\":", 0), 0u);
  EXPECT_NE(script.find("Object.freeze"), std::string::npos);
  EXPECT_EQ(script.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace qv
