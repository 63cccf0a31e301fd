// The packaged recipe scripts (carrier recipes, recipe runtime) and the first
// five site-flow scripts (bridge protocol, carrier configurations, carrier
// runtime, RCL and GSL captures), run through the engine host against tables of cases in
// tests/unit/data/: JSON arguments in, JSON result out.
//
// Case tables: {"global": name, "cases": [{"name", "global"?, "member"?,
// "args"?, "result" | "fails": true}]}. A case without "member" reads the
// global itself; "fails" expects the call to give nothing (a throw, or a
// result that is not JSON). Arguments and results may hold:
//   "@ORIGIN(key)@" / "@HOST(key)@"  an origin (host) of config/origins.txt;
//   {"$ref": "/recipes/ANL/...", "$set": {ptr: v}, "$delete": [ptr]}
//                                     a copy of a packaged value (roots
//                                     "recipes", "configs", "protocol"),
//                                     optionally changed;
//   {"$repeat": [text, n]}, {"$concat": [texts]}, {"$fill": [value, n]}.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/assets.hpp"
#include "engine/packaged_scripts.hpp"
#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"
#include "unit/engine_test_env.hpp"

namespace {

using nlohmann::json;
using qv::engine::RecipeEngine;
namespace hooks = qv::engine::test_hooks;

// Exact global names the packaged scripts define; the host reads and calls them through the engine
// by these names.
constexpr std::string_view kRecipes = "QUOLVAT_PORTABLE_CARRIER_RECIPES";
constexpr std::string_view kRuntime = "QUOLVAT_PORTABLE_RECIPE_RUNTIME";
constexpr std::string_view kCarrierRuntime = "QUOLVAT_CARRIER_RUNTIME";
constexpr std::string_view kConfigs = "QUOLVAT_CARRIER_CONFIGS";
constexpr std::string_view kProtocol = "QUOLVAT_EXTENSION_PROTOCOL";

// Reads a case table from the source tree. A missing file only records a failure, so the parse
// that follows then throws on the empty text and ends the test.
json load_table(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/unit/data/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

std::vector<std::string_view> recipe_scripts() {
  return {qv::asset_text("recipes/carrier_recipes.js"), qv::asset_text("recipes/recipe_runtime.js")};
}

std::vector<std::string_view> site_flow_scripts() {
  return {qv::asset_text("siteflow/bridge_protocol.js"), qv::asset_text("siteflow/carrier_configs.js"),
          qv::asset_text("siteflow/carrier_runtime.js"), qv::asset_text("siteflow/rcl_capture.js"),
          qv::asset_text("siteflow/gsl_capture.js"), qv::asset_text("siteflow/whl_site_flow.js")};
}

// Prelude, recipes and runtime; with `site_flow` also the first six
// site-flow scripts, evaluated the way a site-flow engine adds its scripts.
std::optional<RecipeEngine> make_engine(bool site_flow, const std::vector<std::string_view>& extra = {}) {
  // Site-flow scripts come first in the late list and the caller's extra scripts after them, so a
  // probe script sees every global the packaged scripts define.
  std::vector<std::string_view> late = site_flow ? site_flow_scripts() : std::vector<std::string_view>{};
  late.insert(late.end(), extra.begin(), extra.end());
  // Gives an empty optional when the engine cannot be built; ASSERT_ENGINE then prints the reason
  // from last_creation_failure.
  return hooks::new_engine_with_scripts(recipe_scripts(), late);
}

#define ASSERT_ENGINE(engine) \
  ASSERT_TRUE((engine).has_value()) << "engine not built: " << hooks::last_creation_failure()

// Replaces each @ORIGIN(key)@ or @HOST(key)@ with the origin the key names. Keys hold only
// letters, digits, underscore, dot and dash, so other text between @ signs is left as it is.
std::string substitute_origins(std::string text) {
  static const std::regex placeholder(R"(@(ORIGIN|HOST)\(([A-Za-z0-9_.-]+)\)@)");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), placeholder);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& match = *it;
    // An unknown key records a failure but still substitutes the empty string, so the case goes on
    // and its comparison fails too.
    std::string origin(qv::origin_of(match[2].str()));
    EXPECT_FALSE(origin.empty()) << "unknown origin key " << match[2].str();
    if (match[1].str() == "HOST") {
      origin = origin.substr(origin.find("://") + 3);
    }
    // Copies the text between the previous match and this one; last always points just past the
    // previous placeholder.
    out += text.substr(last, static_cast<std::size_t>(match.position()) - last);
    out += origin;
    last = static_cast<std::size_t>(match.position() + match.length());
  }
  // The tail after the final placeholder, or the whole text when nothing matched.
  out += text.substr(last);
  return out;
}

// Expands the table notations recursively. Object forms are tested in a fixed order ($ref,
// $repeat, $concat, $fill) and the first key present decides, so an object holding both $ref and
// $fill is a $ref and its other keys are ignored. Any other object is copied with each value
// resolved. Numbers, booleans and null pass through unchanged.
json resolve(const json& value, const json& fixtures) {
  if (value.is_string()) {
    return substitute_origins(value.get<std::string>());
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(resolve(item, fixtures));
    return out;
  }
  if (!value.is_object()) {
    return value;
  }
  if (value.contains("$ref")) {
    // Copies the packaged value. at throws when the pointer leads nowhere, for example a /configs
    // pointer in a table run without site flow, where read_fixtures sets no configs root.
    json out = fixtures.at(json::json_pointer(value["$ref"].get<std::string>()));
    if (value.contains("$set")) {
      for (const auto& [pointer, replacement] : value["$set"].items()) {
        // Replacements are resolved too and applied before deletions, so a pointer that is both
        // set and deleted ends up removed.
        out[json::json_pointer(pointer)] = resolve(replacement, fixtures);
      }
    }
    if (value.contains("$delete")) {
      for (const auto& pointer : value["$delete"]) {
        const json::json_pointer where(pointer.get<std::string>());
        // The last pointer token is erased as a key of its parent, so deletion works on object
        // members, and the parent must exist or at throws.
        out.at(where.parent_pointer()).erase(where.back());
      }
    }
    return out;
  }
  if (value.contains("$repeat")) {
    // The unit is resolved first, so it may itself be a placeholder or a $concat. A count of zero
    // or below gives the empty string; ["ab", 3] gives "ababab".
    const std::string unit = resolve(value["$repeat"][0], fixtures).get<std::string>();
    std::string out;
    for (int i = 0; i < value["$repeat"][1].get<int>(); ++i) out += unit;
    return out;
  }
  if (value.contains("$concat")) {
    std::string out;
    // Each part must resolve to a string; get throws on any other type.
    for (const auto& part : value["$concat"]) out += resolve(part, fixtures).get<std::string>();
    return out;
  }
  if (value.contains("$fill")) {
    json out = json::array();
    // The item is resolved once and copied n times, so [{"$ref": p}, 2] yields two equal copies of
    // one packaged value.
    const json item = resolve(value["$fill"][0], fixtures);
    for (int i = 0; i < value["$fill"][1].get<int>(); ++i) out.push_back(item);
    return out;
  }
  json out = json::object();
  for (const auto& [key, item] : value.items()) out[key] = resolve(item, fixtures);
  return out;
}

// The packaged values the case tables refer to with "$ref".
json read_fixtures(RecipeEngine& engine, bool site_flow) {
  // Roots are named so $ref pointers start with /recipes, /configs or /protocol. A global that
  // cannot be read becomes null, and a $ref into it throws when a case is resolved.
  json fixtures = json::object();
  auto recipes = qv::engine::read_engine_global(engine, kRecipes);
  EXPECT_TRUE(recipes.has_value());
  fixtures["recipes"] = recipes.value_or(json());
  // Configs and protocol come from site-flow scripts, so a recipe-only engine gets no such roots.
  if (site_flow) {
    fixtures["configs"] = qv::engine::read_engine_global(engine, kConfigs).value_or(json());
    fixtures["protocol"] = qv::engine::read_engine_global(engine, kProtocol).value_or(json());
  }
  return fixtures;
}

// Failure messages quote at most 400 characters of a value, with an ellipsis after a cut.
std::string short_text(const std::optional<json>& value) {
  if (!value) return "(nothing)";
  std::string text = value->dump();
  return text.size() > 400 ? text.substr(0, 400) + "..." : text;
}

// Runs every case of one table against a single engine built once per table. Fixtures are read
// before the first case, so each case resolves $ref against the values as they stood at the start.
void run_table(const std::string& file, bool site_flow) {
  const json table = load_table(file);
  auto built = make_engine(site_flow);
  ASSERT_ENGINE(built);
  RecipeEngine& engine = *built;
  const json fixtures = read_fixtures(engine, site_flow);
  ASSERT_TRUE(table.at("cases").is_array());
  for (const auto& entry : table["cases"]) {
    const std::string name = entry.at("name").get<std::string>();
    // A case's own global overrides the table's. The default is evaluated eagerly, so table.at
    // throws when the table has no global, even if every case names its own.
    const std::string global = entry.value("global", table.at("global").get<std::string>());
    SCOPED_TRACE(file + ": " + name);
    std::optional<json> got;
    qv::engine::JsonArgs args;
    const bool is_call = entry.contains("member");
    if (is_call) {
      // Arguments are resolved as one array and then passed one by one; a case without args calls
      // with none.
      for (const auto& arg : resolve(entry.value("args", json::array()), fixtures)) args.push_back(arg);
      got = qv::engine::call_engine_method(engine, global, entry["member"].get<std::string>(), args);
    } else {
      // Without member, the case reads the global as a whole, as JSON.
      got = qv::engine::read_engine_global(engine, global);
    }
    // A fails case only checks that nothing came back; its result field, if any, is never read.
    if (entry.value("fails", false)) {
      EXPECT_FALSE(got.has_value()) << "got " << short_text(got);
      continue;
    }
    const json want = resolve(entry.at("result"), fixtures);
    // ASSERT ends the whole table at the first call that gives nothing when a result was expected,
    // so later cases of the file do not run.
    ASSERT_TRUE(got.has_value()) << "call failed: " << hooks::failure_text(engine);
    EXPECT_EQ(*got, want) << "got " << short_text(got) << "\nwant " << short_text(want);
    // Reads of a global have no typed operation to cross-check.
    if (!is_call) continue;
    // The typed operations the host uses agree with the plain call.
    const std::string member = entry["member"].get<std::string>();
    // The flag operation must return the same boolean as the plain call.
    if (want.is_boolean()) {
      EXPECT_EQ(qv::engine::call_engine_method_flag(engine, global, member, args), want.get<bool>());
    }
    // normalizeReference is the only member whose null result is also checked through the text
    // operation; for it, null must come back as an empty inner value.
    if (want.is_string() || (want.is_null() && member == "normalizeReference")) {
      // The outer optional says whether the call worked; the inner one says whether the script
      // returned a string rather than null.
      const auto text = qv::engine::call_engine_method_text(engine, global, member, args);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(text->has_value(), want.is_string());
      if (want.is_string()) {
        EXPECT_EQ(**text, want.get<std::string>());
      }
    }
  }
}

// Only the recipe scripts are loaded for this table, so its $ref pointers can use only the
// /recipes root.
TEST(RecipeScripts, RecipeRuntimeCases) { run_table("recipe_runtime_cases.json", false); }

// The remaining tables also load the site-flow scripts, so /configs and /protocol pointers
// resolve.
TEST(RecipeScripts, CarrierRuntimeCases) { run_table("carrier_runtime_cases.json", true); }

TEST(RecipeScripts, SiteFlowGlobals) { run_table("siteflow_globals_cases.json", true); }

TEST(RecipeScripts, CaptureScriptCases) { run_table("capture_scripts_cases.json", true); }

TEST(RecipeScripts, WhlSiteFlowCases) { run_table("whl_site_flow_cases.json", true); }

// Every value the recipe table fixes, checked by JSON pointer.
TEST(RecipeScripts, CarrierRecipeValues) {
  // The table gives count, strategyCount, common pointer values, absent pointers and per-recipe
  // values.
  const json table = load_table("carrier_recipes_table.json");
  auto engine = make_engine(false);
  ASSERT_ENGINE(engine);
  const auto recipes = qv::engine::read_engine_global(*engine, kRecipes);
  ASSERT_TRUE(recipes.has_value() && recipes->is_object());
  EXPECT_EQ(recipes->size(), table.at("count").get<std::size_t>());
  std::size_t strategies = 0;
  // Each recipe is keyed by its carrier code, and the code also forms its id: key ANL must hold
  // carrier ANL and id ANL.lookup.
  for (const auto& [code, recipe] : recipes->items()) {
    SCOPED_TRACE(code);
    EXPECT_EQ(recipe.value("carrier", ""), code);
    EXPECT_EQ(recipe.value("id", ""), code + ".lookup");
    strategies += recipe.at("strategies").size();
    // Every pointer in common must hold the same value in every recipe.
    for (const auto& [pointer, want] : table.at("common").items()) {
      EXPECT_EQ(recipe.at(json::json_pointer(pointer)), want) << pointer;
    }
  }
  EXPECT_EQ(strategies, table.at("strategyCount").get<std::size_t>());
  // Absent pointers start from the root of the whole recipes object, so their first token is a
  // carrier code.
  for (const auto& pointer : table.at("absent")) {
    EXPECT_FALSE(recipes->contains(json::json_pointer(pointer.get<std::string>()))) << pointer;
  }
  for (const auto& [code, values] : table.at("recipes").items()) {
    ASSERT_TRUE(recipes->contains(code)) << code;
    const json& recipe = (*recipes)[code];
    for (const auto& [pointer, raw] : values.items()) {
      SCOPED_TRACE(code + pointer);
      const json::json_pointer where(pointer);
      // An object holding $absent marks a pointer that must not exist in that recipe; its value is
      // not read.
      if (raw.is_object() && raw.contains("$absent")) {
        EXPECT_FALSE(recipe.contains(where));
        continue;
      }
      ASSERT_TRUE(recipe.contains(where));
      // Resolved with empty fixtures, so placeholders and the $repeat, $concat and $fill forms
      // work here, but a $ref has nothing to point into and throws.
      EXPECT_EQ(recipe.at(where), resolve(raw, json::object()));
    }
  }
}

// What cannot cross the JSON boundary, observed by a probe script evaluated
// after the packaged ones: frozen globals, strict-mode refusals, members that
// work detached, and the serialisation rules for undefined, cycles and lone
// surrogates.
TEST(RecipeScripts, GlobalsAreFrozenAndMembersDetached) {
  // Strict mode makes writes to frozen objects throw TypeError instead of failing silently, and
  // outcome reports that. walk records the path of each object that is not frozen, so an empty
  // thawed list means every nested object of the six globals is frozen.
  constexpr std::string_view probe = R"JS(
(function () {
  "use strict";
  const names = ["QUOLVAT_PORTABLE_CARRIER_RECIPES", "QUOLVAT_PORTABLE_RECIPE_RUNTIME",
                 "QUOLVAT_EXTENSION_PROTOCOL", "QUOLVAT_CARRIER_SITE_FLOW_DEFAULTS",
                 "QUOLVAT_CARRIER_CONFIGS", "QUOLVAT_CARRIER_RUNTIME"];
  const thawed = [];
  const walk = (value, path) => {
    if (value === null || typeof value !== "object") return;
    if (!Object.isFrozen(value)) thawed.push(path);
    for (const key of Object.keys(value)) walk(value[key], path + "/" + key);
  };
  for (const name of names) walk(globalThis[name], name);
  const recipes = globalThis.QUOLVAT_PORTABLE_CARRIER_RECIPES;
  const outcome = (action) => {
    try { action(); return "changed"; } catch (error) { return error instanceof TypeError ? "TypeError" : "other"; }
  };
  const runtime = globalThis.QUOLVAT_PORTABLE_RECIPE_RUNTIME;
  const { serializedByteLength, normalizeReference } = runtime;
  const cycle = {};
  cycle.self = cycle;
  globalThis.QV_PROBE = {
    thawed,
    assignField: outcome(() => { recipes.ANL.recipeVersion = "9"; }),
    pushStrategy: outcome(() => { recipes.ANL.strategies.push({}); }),
    addRecipe: outcome(() => { recipes.HMM = {}; }),
    replaceMember: outcome(() => { runtime.normalizeReference = null; }),
    recipeVersion: recipes.ANL.recipeVersion,
    strategies: recipes.ANL.strategies.length,
    hmm: recipes.HMM === undefined && recipes.MSC === undefined && recipes.COSCO === undefined && recipes.ZIM === undefined,
    detached: normalizeReference(recipes.OOCL, "bl", " oolu 1234567890 "),
    undefinedBytes: serializedByteLength(undefined),
    cycleBytes: serializedByteLength(cycle),
    functionBytes: serializedByteLength(() => 1),
    loneSurrogateBytes: serializedByteLength("\ud800"),
    // 1 + 2 + 3 + 4 (a pair) + 3 (lone high) + 1 + 3 (lone low) + 3 (high at the end)
    mixedBytes: serializedByteLength("a\u00e9\u20ac\ud83d\ude00\ud800x\udc00\ud83d"),
    encoderAgrees: ["", "ascii", "\u07ff\u0800\uffff", "\ud83d\ude00\ud83d", "\udc00\ud800",
                    {k: ["\u00e9", 1.5, null, "\ud800"]}, [true, "\u20ac"]]
      .every((v) => serializedByteLength(v) ===
                    new TextEncoder().encode(typeof v === "string" ? v : JSON.stringify(v)).length),
    moduleExports: typeof module,
    // Key orders the JSON boundary does not keep (the host's reader sorts keys).
    orders: [globalThis.QUOLVAT_EXTENSION_PROTOCOL, globalThis.QUOLVAT_CARRIER_CONFIGS, runtime,
             globalThis.QUOLVAT_CARRIER_RUNTIME]
      .map((value) => Object.keys(value)),
  };
})();
)JS";
  // The probe runs after all packaged scripts and leaves its findings in a global, since only JSON
  // crosses back to the host.
  auto engine = make_engine(true, {probe});
  ASSERT_ENGINE(engine);
  const auto result = qv::engine::read_engine_global(*engine, "QV_PROBE");
  ASSERT_TRUE(result.has_value()) << hooks::failure_text(*engine);
  // Null byte counts stand for values JSON cannot serialise: undefined, a cycle and a function. A
  // lone surrogate counts 3 bytes, as TextEncoder writes it as U+FFFD. The orders lists keep the
  // scripts' own key order, because arrays cross the boundary in order.
  const json want = {
      {"thawed", json::array()},
      {"assignField", "TypeError"},
      {"pushStrategy", "TypeError"},
      {"addRecipe", "TypeError"},
      {"replaceMember", "TypeError"},
      {"recipeVersion", "1.0.0"},
      {"strategies", 1},
      {"hmm", true},
      {"detached", "1234567890"},
      {"undefinedBytes", nullptr},
      {"cycleBytes", nullptr},
      {"functionBytes", nullptr},
      {"loneSurrogateBytes", 3},
      {"mixedBytes", 20},
      {"encoderAgrees", true},
      {"moduleExports", "undefined"},
      {"orders",
       {{"carrierPageChannel", "captureCapabilities", "extensionChannel", "maxPayloadChars", "quietFanout", "webOrigins"},
        {"ANL", "APL", "CMA", "CNC", "GSL", "HLC", "IAL", "KMTC", "MAERSK", "OOCL", "RCL", "WHL"},
        {"declaredScriptRecord", "detailStage", "matchesResponseCapture", "matchesPageOrigin", "normalizeReference",
         "normalizedContentType", "projectDeclaredRecord", "quietFanoutMethods", "quietFanoutQueryTypes",
         "quietFanoutStrategy", "recipeForCarrier", "recipeForPageUrl", "serializedByteLength", "strategyForCapability",
         "targetDomCaptureRules", "supportedSelections", "validateResponseCapture", "validateTargetDomCapture"},
        {"buildDirectUrl", "buildUrl", "configForCarrier", "configForPage", "extensionApi", "isAllowedWebOrigin",
         "isJsonContentType", "matchesCapture", "matchesMaerskCaptureReference", "normalizeReference",
         "serializedSizeWithin", "sleep", "throwIfAborted", "waitFor"}}},
  };
  EXPECT_EQ(*result, want);
}

// The typed host operations over these scripts.
TEST(RecipeScripts, TypedHostOperations) {
  auto built = make_engine(true);
  ASSERT_ENGINE(built);
  RecipeEngine& engine = *built;
  // The origin comes from the origins config by key, so the expectation follows whatever origin is
  // configured.
  const std::string site = std::string(qv::origin_of("site.MAERSK"));
  // The reference is percent-encoded before it fills {reference}: the space becomes %20 and the
  // slash %2F, so the reference cannot add a path segment.
  EXPECT_EQ(qv::engine::build_site_flow_url(engine, site + "/tracking/{reference}", "MSKU 1/2"),
            site + "/tracking/MSKU%201%2F2");

  const auto recipes = qv::engine::read_engine_global(engine, kRecipes);
  ASSERT_TRUE(recipes.has_value());
  const json& cma = (*recipes)["CMA"]["strategies"][0];
  // The outer optional reports whether the call worked and the inner one whether the strategy has
  // a detail stage. CMA's first strategy has one, and it must come back unchanged.
  const auto stage = qv::engine::call_detail_stage(engine, cma);
  ASSERT_TRUE(stage.has_value() && stage->has_value());
  EXPECT_EQ(**stage, cma["page"]["detailStage"]);
  // MAERSK's first strategy has no detail stage, which shows as a working call with an empty
  // result.
  const auto none = qv::engine::call_detail_stage(engine, (*recipes)["MAERSK"]["strategies"][0]);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Counts are UTF-8 bytes of the serialised value: é takes 2, and an empty object serialises as
  // {} for 2.
  EXPECT_EQ(qv::engine::call_serialized_byte_length(engine, json("\u00e9")), std::optional<std::uint64_t>(2));
  EXPECT_EQ(qv::engine::call_serialized_byte_length(engine, json::object()), std::optional<std::uint64_t>(2));
  // A recipe for a carrier without one: the host sees null.
  EXPECT_EQ(qv::engine::call_engine_method(engine, kRuntime, "recipeForCarrier", {*recipes, "ZIM"}), json(nullptr));
  // The carrier runtime is not part of a recipe engine.
  auto recipe_engine = make_engine(false);
  ASSERT_ENGINE(recipe_engine);
  // Only site-flow engines evaluate the carrier runtime, so a call into it here gives nothing.
  EXPECT_FALSE(qv::engine::call_engine_method(*recipe_engine, kCarrierRuntime, "buildUrl", {"/{reference}", "x"}));
}

// The packaged engines evaluate these scripts among the others: their
// globals are the same values as in the engines above.
TEST(RecipeScripts, PackagedSiteFlowEngineCarriesTheScripts) {
  // Skips rather than fails while any script the packaged engine needs is not yet an asset.
  for (const auto name : qv::kSiteFlowScriptAssets) {
    if (qv::find_asset(name) == nullptr) GTEST_SKIP() << "site-flow script not packaged yet: " << name;
  }
  for (const auto name : qv::kPackagedScriptAssets) {
    if (qv::find_asset(name) == nullptr) GTEST_SKIP() << "packaged script not present yet: " << name;
  }
  auto packaged = qv::engine::new_site_flow_engine(hooks::unhurried());
  ASSERT_TRUE(packaged.has_value()) << hooks::last_creation_failure();
  auto own = make_engine(true);
  ASSERT_ENGINE(own);
  // These four globals must be equal JSON in both engines, so any change the packaged engine's
  // other scripts made to them would fail here.
  for (const auto global : {kRecipes, kConfigs, kProtocol, std::string_view("QUOLVAT_CARRIER_SITE_FLOW_DEFAULTS")}) {
    SCOPED_TRACE(std::string(global));
    const auto a = qv::engine::read_engine_global(*packaged, global);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a, qv::engine::read_engine_global(*own, global));
  }
  // One call confirms that the recipe runtime is reachable in the packaged engine too.
  EXPECT_EQ(qv::engine::call_engine_method(*packaged, kRuntime, "serializedByteLength", {"abc"}), json(3));
}

}  // namespace
