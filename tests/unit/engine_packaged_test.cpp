// The packaged script tables and the two engine kinds built from them, on the
// main thread and on another thread.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/assets.hpp"
#include "engine/packaged_scripts.hpp"
#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"
#include "unit/engine_test_env.hpp"

namespace {

using nlohmann::json;
using namespace qv::engine;
namespace hooks = qv::engine::test_hooks;

// Each of the kCount packaged texts must point at the very bytes the asset table returns, not at a
// copy, and must not be empty.
TEST(PackagedScripts, TablesHoldEveryTextInOrder) {
  const qv::PackagedScripts& p = qv::packaged_scripts();
  for (std::size_t i = 0; i < qv::PackagedScripts::kCount; ++i) {
    // Comparing data() pointers rather than contents is what proves the table entry and the asset
    // share storage.
    EXPECT_EQ(p[i].data(), qv::asset_text(qv::kPackagedScriptAssets[i]).data()) << i;
    EXPECT_FALSE(p[i].empty()) << i;
  }
  // One marker string per table slot shows that each index names the script it claims to, so a
  // reordered table fails here.
  EXPECT_NE(p[qv::PackagedScripts::kCarrierRecipes].find("QUOLVAT_PORTABLE_CARRIER_RECIPES"), std::string_view::npos);
  EXPECT_NE(p[qv::PackagedScripts::kRequestShapes].find("QUOLVAT_DIRECT_EXECUTION"), std::string_view::npos);
  EXPECT_NE(p[qv::PackagedScripts::kRecipeRuntime].find("QUOLVAT_PORTABLE_RECIPE_RUNTIME"), std::string_view::npos);
  EXPECT_NE(p[qv::PackagedScripts::kCarrierRelay].find("installCarrierRelay"), std::string_view::npos);

  // This list runs parallel to the site-flow scripts: entry i must be a global that script i
  // defines, so its order must follow kSiteFlowScriptAssets.
  const char* const globals[] = {"QUOLVAT_EXTENSION_PROTOCOL", "QUOLVAT_CARRIER_CONFIGS", "QUOLVAT_CARRIER_RUNTIME",
                                 "QUOLVAT_RCL_CAPTURE",        "QUOLVAT_GSL_CAPTURE",     "QUOLVAT_WHL_SITE_FLOW"};
  const auto& flows = qv::site_flow_scripts();
  for (std::size_t i = 0; i < qv::kSiteFlowScriptCount; ++i) {
    EXPECT_NE(flows[i].find(globals[i]), std::string_view::npos) << qv::kSiteFlowScriptAssets[i];
  }
  // The web-globals prelude and the relay stages script are reached through their own accessors,
  // not through the packaged table.
  EXPECT_NE(qv::request_web_globals_script().find("installRequestWebGlobals"), std::string_view::npos);
  EXPECT_NE(qv::relay_stages_script().find("QUOLVAT_RELAY_STAGES"), std::string_view::npos);
  // memchr returns nullptr only when no NUL byte lies within the view's size, so each checked text
  // holds no embedded NUL.
  for (std::string_view text : {p[0], p[1], p[2], p[3], flows[0], flows[5], qv::request_web_globals_script()}) {
    EXPECT_EQ(std::memchr(text.data(), '\0', text.size()), nullptr);
  }
}

// What each engine kind defines, read through the host calls.
void check_engine_kinds() {
  // ASSERT_* failures here only return from this helper, which is why it returns void and is
  // shared by the two thread tests.
  auto recipe = new_recipe_engine(hooks::unhurried());
  ASSERT_TRUE(recipe) << hooks::last_creation_failure();
  auto recipes = read_engine_global(*recipe, "QUOLVAT_PORTABLE_CARRIER_RECIPES");
  ASSERT_TRUE(recipes);
  EXPECT_TRUE(recipes->is_object());
  EXPECT_TRUE(read_engine_global(*recipe, "QUOLVAT_DIRECT_REQUEST_SHAPES"));
  EXPECT_TRUE(read_engine_global(*recipe, "QUOLVAT_DIRECT_EXECUTION"));
  // A recipe engine carries the recipe tables but not the carrier runtime or configs; nullopt
  // means the global is absent.
  EXPECT_EQ(read_engine_global(*recipe, "QUOLVAT_CARRIER_RUNTIME"), std::nullopt);
  EXPECT_EQ(read_engine_global(*recipe, "QUOLVAT_CARRIER_CONFIGS"), std::nullopt);
  auto size = call_serialized_byte_length(*recipe, json::parse(R"({"a":"\u00e9"})"));
  EXPECT_TRUE(size.has_value()) << hooks::failure_text(*recipe);

  // The site-flow engine must define every recipe and site-flow global, each as an object.
  auto site = new_site_flow_engine(hooks::unhurried());
  ASSERT_TRUE(site) << hooks::last_creation_failure();
  for (const char* g : {"QUOLVAT_PORTABLE_CARRIER_RECIPES", "QUOLVAT_CARRIER_CONFIGS", "QUOLVAT_EXTENSION_PROTOCOL",
                        "QUOLVAT_RCL_CAPTURE", "QUOLVAT_GSL_CAPTURE", "QUOLVAT_WHL_SITE_FLOW"}) {
    auto value = read_engine_global(*site, g);
    EXPECT_TRUE(value && value->is_object()) << g;
  }
  // The relay's detail stages run in carrier pages only, never in an engine.
  EXPECT_EQ(read_engine_global(*site, "QUOLVAT_RELAY_STAGES"), std::nullopt);
  // The template's {reference} placeholder is filled from the reference argument; the test checks
  // only that "ABC123" appears somewhere in the result.
  auto url = build_site_flow_url(*site, "https://carrier.example/tracking/{reference}", "ABC123");
  ASSERT_TRUE(url) << hooks::failure_text(*site);
  EXPECT_NE(url->find("ABC123"), std::string::npos) << *url;
  // The recipe globals are frozen: a script cannot change them for later calls.
  EXPECT_EQ(read_engine_global(*site, "QUOLVAT_PORTABLE_CARRIER_RECIPES"), recipes);
}

// Runs on the gtest main thread, after EngineEnvironment has called process_init.
TEST(PackagedEngines, BothKindsBuildOnTheMainThread) { check_engine_kinds(); }

// Every object reachable from the scripts' globals through own properties
// holding a value (enumerable or not) is frozen, however deep; the deep freeze
// the engine offered its scripts is gone from the global.
TEST(PackagedEngines, TablesAreFrozenAtEveryDepth) {
  // The probe walks every global whose name starts with QUOLVAT_, follows only data properties so
  // that no getter runs, uses seen to stop on cycles and shared objects, and returns unfrozen
  // paths, the object count, the greatest depth and the type of QUOLVAT_DEEP_FREEZE.
  constexpr std::string_view probe = R"JS(
(() => {
  const seen = new Set();
  const thawed = [];
  let deepest = 0;
  const walk = (value, path, depth) => {
    if (value === null || typeof value !== "object" || seen.has(value)) return;
    seen.add(value);
    deepest = Math.max(deepest, depth);
    if (!Object.isFrozen(value)) thawed.push(path);
    for (const key of Object.getOwnPropertyNames(value)) {
      const desc = Object.getOwnPropertyDescriptor(value, key);
      if ("value" in desc) walk(desc.value, path + "/" + key, depth + 1);
    }
  };
  for (const name of Object.getOwnPropertyNames(globalThis)) {
    if (name.startsWith("QUOLVAT_")) walk(globalThis[name], name, 0);
  }
  return { thawed, objects: seen.size, deepest, freeze: typeof QUOLVAT_DEEP_FREEZE };
})()
)JS";
  auto recipe = new_recipe_engine(hooks::unhurried());
  ASSERT_TRUE(recipe) << hooks::last_creation_failure();
  auto site = new_site_flow_engine(hooks::unhurried());
  ASSERT_TRUE(site) << hooks::last_creation_failure();
  // Both kinds are RecipeEngine values, so one loop checks each of them.
  for (RecipeEngine* engine : {&*recipe, &*site}) {
    auto result = call_engine_method(*engine, "globalThis", "eval", {probe});
    ASSERT_TRUE(result) << hooks::failure_text(*engine);
    // An empty thawed list means the walk found no unfrozen object.
    EXPECT_EQ(result->at("thawed"), json::array());
    // "undefined" shows that the freeze helper is no longer reachable as a global.
    EXPECT_EQ(result->at("freeze"), "undefined");
    // The walk reached the recipes' nested records.
    EXPECT_GT(result->at("objects").get<int>(), 500) << *result;
    // These lower bounds keep the test from passing on a walk that stopped near the top.
    EXPECT_GE(result->at("deepest").get<int>(), 6) << *result;
  }
}

// Builds both engine kinds on a thread other than the one process_init ran on; join waits for the
// helper so its failures are recorded inside this test.
TEST(PackagedEngines, BothKindsBuildOnAnotherThread) {
  std::thread worker([] { check_engine_kinds(); });
  worker.join();
}

}  // namespace
