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

// The deep freeze the engine offers its scripts while they run does exactly
// what the scripts' own deepFreeze does, case by case: which objects end up
// frozen (functions, values under non-enumerable or symbol keys and the
// insides of an already frozen object are left alone), what it returns,
// how often a getter runs and what it throws.
TEST(EngineDeepFreeze, HostFunctionFreezesExactlyAsTheScriptsOwn) {
  constexpr std::string_view script = R"JS(
"use strict";
const hostFreeze = globalThis.QUOLVAT_DEEP_FREEZE;
function scriptFreeze(value) {
  if (value === null || typeof value !== "object" || Object.isFrozen(value)) return value;
  const children = Object.values(value);
  for (let i = 0; i < children.length; i++) {
    const child = children[i];
    if (child !== null && typeof child === "object") scriptFreeze(child);
  }
  return Object.freeze(value);
}
const cases = {
  nested: () => ({ a: { b: [1, { c: [[{ d: "x" }]] }, null], e: "s" }, f: [] }),
  shared: () => { const child = { x: {} }; return { one: child, two: [child, child] }; },
  functions: () => { const fn = () => 1; fn.meta = { inner: {} }; return { fn, list: [fn], plain: {} }; },
  frozenInside: () => ({ kept: Object.freeze({ loose: { deeper: {} } }), next: {} }),
  hidden: () => {
    const value = { shown: {} };
    Object.defineProperty(value, "hidden", { value: {}, enumerable: false, writable: true, configurable: true });
    value[Symbol.for("qv")] = {};
    return value;
  },
  sealed: () => Object.seal({ child: { grandchild: {} } }),
  closed: () => Object.preventExtensions({ child: {} }),
  getter: () => {
    const value = { calls: 0, made: [] };
    Object.defineProperty(value, "made_by_getter", {
      enumerable: true, configurable: true,
      get() { value.calls += 1; const made = { inner: {} }; value.made.push(made); return made; },
    });
    return value;
  },
  typed: () => ({ ok: {}, bytes: new Uint8Array(2) }),
  primitive: () => 7,
  none: () => null,
};
// Each object reachable through any own key holding a value (getters are not
// run), by its first path: "F" frozen, "S" sealed only, "N" closed only, "-"
// none of these.
function describe(root) {
  const seen = new Set();
  const out = [];
  const walk = (value, path) => {
    if (value === null || (typeof value !== "object" && typeof value !== "function") || seen.has(value)) return;
    seen.add(value);
    out.push(path + ":" + (Object.isFrozen(value) ? "F" : Object.isSealed(value) ? "S" :
                           Object.isExtensible(value) ? "-" : "N"));
    for (const key of Reflect.ownKeys(value)) {
      const desc = Object.getOwnPropertyDescriptor(value, key);
      if ("value" in desc) walk(desc.value, path + "/" + String(key));
    }
  };
  walk(root, "");
  return out;
}
function outcome(freeze, make) {
  const value = make();
  let result;
  try {
    result = freeze(value) === value ? "same" : "other";
  } catch (error) {
    result = error.constructor.name;
  }
  return { result, frozen: describe(value), calls: value !== null && typeof value === "object" ? value.calls : undefined };
}
globalThis.QV_FREEZE = {};
for (const name of Object.keys(cases)) {
  QV_FREEZE[name] = { host: outcome(hostFreeze, cases[name]), script: outcome(scriptFreeze, cases[name]) };
}
QV_FREEZE.hostFunction = typeof hostFreeze;
)JS";
  auto engine = hooks::new_engine_with_scripts({script});
  ASSERT_TRUE(engine) << hooks::last_creation_failure();
  auto got = read_engine_global(*engine, "QV_FREEZE");
  ASSERT_TRUE(got) << hooks::failure_text(*engine);
  EXPECT_EQ(got->at("hostFunction"), "function");
  // What the scripts' own deepFreeze does: the reference.
  const json want = json::parse(R"({
    "nested": {"result": "same", "frozen": [":F", "/a:F", "/a/b:F", "/a/b/1:F", "/a/b/1/c:F", "/a/b/1/c/0:F",
                                            "/a/b/1/c/0/0:F", "/f:F"]},
    "shared": {"result": "same", "frozen": [":F", "/one:F", "/one/x:F", "/two:F"]},
    "functions": {"result": "same", "frozen": [":F", "/fn:-", "/fn/meta:-",
                                               "/fn/meta/inner:-", "/list:F", "/plain:F"]},
    "frozenInside": {"result": "same", "frozen": [":F", "/kept:F", "/kept/loose:-", "/kept/loose/deeper:-",
                                                  "/next:F"]},
    "hidden": {"result": "same", "frozen": [":F", "/shown:F", "/hidden:-", "/Symbol(qv):-"]},
    "sealed": {"result": "same", "frozen": [":F", "/child:F", "/child/grandchild:F"]},
    "closed": {"result": "same", "frozen": [":F", "/child:F"]},
    "getter": {"result": "same", "calls": 1, "frozen": [":F", "/made:F", "/made/0:F", "/made/0/inner:F"]},
    "typed": {"result": "TypeError", "frozen": [":-", "/ok:F", "/bytes:N"]},
    "primitive": {"result": "same", "frozen": []},
    "none": {"result": "same", "frozen": []}
  })");
  for (const auto& [name, expected] : want.items()) {
    SCOPED_TRACE(name);
    const json& c = got->at(name);
    EXPECT_EQ(c.at("script"), expected);
    EXPECT_EQ(c.at("host"), c.at("script"));
  }
}

// A script that makes the offered deep freeze permanent fails the build: the
// engine never keeps it on the global.
TEST(EngineDeepFreeze, BuildFailsWhenTheHostFunctionCannotBeRemoved) {
  auto engine = hooks::new_engine_with_scripts(
      {"Object.defineProperty(globalThis, 'QUOLVAT_DEEP_FREEZE', { configurable: false });"});
  EXPECT_FALSE(engine);
  EXPECT_EQ(hooks::last_creation_failure(), "the deep freeze could not be removed from the global");
}

}  // namespace
