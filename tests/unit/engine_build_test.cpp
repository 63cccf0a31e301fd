// Engines built from the packaged scripts' shared compiled forms: builds on
// many threads at once (the first of them compiling the texts while the others
// wait), engines that share no state although their code comes from one
// compilation, and the global's standard objects made on first use.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"
#include "unit/engine_test_env.hpp"

namespace {

using nlohmann::json;
using namespace qv::engine;
namespace hooks = qv::engine::test_hooks;

// Runs `code` as global code of `engine` (an indirect eval through the
// engine's own global) and answers its completion value.
std::optional<json> run(RecipeEngine& engine, const std::string& code) {
  return call_engine_method(engine, "globalThis", "eval", {code});
}

// What a site-flow engine answers to the calls its users make: recipes,
// carrier configurations, a site-flow URL and a byte length.
json site_flow_answers(RecipeEngine& engine) {
  json out = json::array();
  out.push_back(read_engine_global(engine, "QUOLVAT_PORTABLE_CARRIER_RECIPES").value_or(json("missing")));
  out.push_back(read_engine_global(engine, "QUOLVAT_CARRIER_CONFIGS").value_or(json("missing")));
  out.push_back(build_site_flow_url(engine, "https://carrier.example/track?ref={reference}", "ABCU1234567")
                    .value_or("missing"));
  out.push_back(call_serialized_byte_length(engine, json{{"a", "\u00e9"}}).value_or(0));
  return out;
}

// First in this program: no packaged text has been compiled yet when eight
// threads start their first builds together, so one compiles each text while
// the others wait for it. Every thread's engines answer as the main thread's.
TEST(SharedCompiledScripts, FirstBuildsOnManyThreadsAtOnceAnswerAlike) {
  constexpr int kThreads = 8;
  std::mutex mutex;
  std::condition_variable start;
  int waiting = 0;
  std::vector<std::optional<json>> answers(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::unique_lock lock(mutex);
        if (++waiting == kThreads) start.notify_all();
        start.wait(lock, [&] { return waiting == kThreads; });
      }
      // Alternate the kinds, so that recipe and site-flow builds overlap.
      std::optional<RecipeEngine> first = t % 2 ? new_recipe_engine(hooks::unhurried())
                                                      : new_site_flow_engine(hooks::unhurried());
      std::optional<RecipeEngine> site = new_site_flow_engine(hooks::unhurried());
      if (!first || !site) {
        failures[t] = hooks::last_creation_failure();
        return;
      }
      answers[t] = site_flow_answers(*site);
    });
  }
  for (auto& th : threads) th.join();

  std::optional<RecipeEngine> reference = new_site_flow_engine(hooks::unhurried());
  ASSERT_TRUE(reference) << hooks::last_creation_failure();
  const json expected = site_flow_answers(*reference);
  ASSERT_TRUE(expected[0].is_object());
  ASSERT_TRUE(expected[1].is_object());
  EXPECT_EQ(expected[2], "https://carrier.example/track?ref=ABCU1234567");
  EXPECT_EQ(expected[3], 10);  // {"a":"é"} in UTF-8
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << t;
    EXPECT_EQ(answers[t], expected) << t;
  }
}

// Engines whose scripts come from one compilation hold their own functions,
// classes and globals: what a script changes in one engine is not seen in
// another engine alive beside it, nor in one built afterwards, on this thread
// or another.
TEST(SharedCompiledScripts, EnginesShareNoState) {
  std::optional<RecipeEngine> a = new_site_flow_engine(hooks::unhurried());
  std::optional<RecipeEngine> b = new_site_flow_engine(hooks::unhurried());
  ASSERT_TRUE(a && b) << hooks::last_creation_failure();

  const std::string change =
      "QUOLVAT_DIRECT_EXECUTION.start.marker = 'a';"
      "QUOLVAT_CARRIER_RUNTIME.buildUrl.marker = 'a';"
      "URL.prototype.marker = 'a';"
      "Object.getPrototypeOf(QUOLVAT_PORTABLE_RECIPE_RUNTIME).marker = 'a';"
      "globalThis.CHANGED = 'a';"
      "'done'";
  const std::string look =
      "[typeof QUOLVAT_DIRECT_EXECUTION.start.marker, typeof QUOLVAT_CARRIER_RUNTIME.buildUrl.marker,"
      " typeof new URL('https://a.example/').marker, typeof ({}).marker, typeof CHANGED,"
      " QUOLVAT_DIRECT_EXECUTION.start === QUOLVAT_DIRECT_EXECUTION.start]";
  ASSERT_EQ(run(*a, change), json("done")) << hooks::failure_text(*a);

  const json changed = {"string", "string", "string", "string", "string", true};
  const json untouched = {"undefined", "undefined", "undefined", "undefined", "undefined", true};
  EXPECT_EQ(run(*a, look), changed);
  EXPECT_EQ(run(*b, look), untouched);

  std::optional<RecipeEngine> later = new_site_flow_engine(hooks::unhurried());
  ASSERT_TRUE(later) << hooks::last_creation_failure();
  EXPECT_EQ(run(*later, look), untouched);

  std::optional<json> elsewhere;
  std::thread other([&] {
    std::optional<RecipeEngine> e = new_site_flow_engine(hooks::unhurried());
    if (e) elsewhere = run(*e, look);
  });
  other.join();
  EXPECT_EQ(elsewhere, untouched);

  // The packaged records stay equal in every engine.
  EXPECT_EQ(read_engine_global(*a, "QUOLVAT_PORTABLE_CARRIER_RECIPES"),
            read_engine_global(*b, "QUOLVAT_PORTABLE_CARRIER_RECIPES"));
}

// The global's own names are the listed standard objects whether or not a
// script used them yet; names off the list never appear (not even once the
// language made its promises internally), and a listed name a script deleted
// stays deleted.
TEST(EngineGlobalNames, ListedStandardObjectsOnlyWhetherUsedOrNot) {
  const json listed = json::parse(R"([
    "AggregateError", "Array", "ArrayBuffer", "Boolean", "DataView", "Date", "Error", "EvalError",
    "Float32Array", "Float64Array", "Function", "Infinity", "Int16Array", "Int32Array", "Int8Array",
    "InternalError", "JSON", "Map", "Math", "NaN", "Number", "Object", "RangeError", "ReferenceError",
    "Reflect", "RegExp", "Set", "SharedArrayBuffer", "String", "Symbol", "SyntaxError", "TextEncoder",
    "TypeError", "URIError", "URL", "URLSearchParams", "Uint16Array", "Uint32Array", "Uint8Array",
    "Uint8ClampedArray", "WeakMap", "WeakSet", "decodeURI", "decodeURIComponent", "encodeURI",
    "encodeURIComponent", "escape", "eval", "globalThis", "isFinite", "isNaN", "parseFloat", "parseInt",
    "undefined", "unescape"])");
  const std::string names = "Object.getOwnPropertyNames(globalThis).sort()";

  std::optional<RecipeEngine> fresh = hooks::new_engine_with_scripts({"1"});
  ASSERT_TRUE(fresh) << hooks::last_creation_failure();
  EXPECT_EQ(run(*fresh, names), listed);
  EXPECT_EQ(run(*fresh, "Object.keys(globalThis)"), json({"URL", "URLSearchParams", "TextEncoder"}));

  std::optional<RecipeEngine> used = hooks::new_engine_with_scripts(
      {"new Map(); new Float64Array(1); JSON.stringify(Math.max(1, 2)); (async () => 1)();"
       "(async function* () { yield 1; })(); (function* () { yield 1; })().next();"
       "const big = 2n ** 70n; Object(big).toString(); new DataView(new ArrayBuffer(8)).getBigInt64(0);"
       "(1234.5).toLocaleString('de-DE'); new Date(0).toLocaleString('en-US'); [1, 2].toLocaleString();"
       "'a'.localeCompare('b'); 'e\\u0301'.normalize(); 'x'.toLocaleUpperCase();"
       "/(?<y>\\d+)/u.exec('12').groups.y; Array.from(new Set([1])).flat(); Object.fromEntries([['a', 1]]);"
       "new WeakMap().set({}, 1); new Error('x').stack; Symbol.asyncIterator.toString();"});
  ASSERT_TRUE(used) << hooks::last_creation_failure();
  EXPECT_EQ(run(*used, names), listed);
  EXPECT_EQ(run(*used, "[typeof Promise, 'Promise' in globalThis, (async () => 1)().constructor.name,"
                       " typeof Intl, (1234.5).toLocaleString('en-US')]"),
            json({"undefined", false, "Promise", "undefined", "1,234.5"}));

  EXPECT_EQ(run(*used, "delete globalThis.Map; delete globalThis.escape; [typeof Map, typeof escape, 'Map' in globalThis]"),
            json({"undefined", "undefined", false}));
  EXPECT_EQ(run(*used, "[typeof Map, typeof escape, typeof Set]"), json({"undefined", "undefined", "function"}));
}

}  // namespace
