// The engine host: creation, the global set, the call protocol and its result
// rules, the deadline, the memory and stack limits, hostile arguments and
// threads.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"
#include "unit/engine_test_env.hpp"

namespace {

using nlohmann::json;
using namespace qv::engine;
using Clock = std::chrono::steady_clock;
namespace hooks = qv::engine::test_hooks;

// Engines get the unhurried budget of the test hooks, so that no verdict
// depends on the machine's speed; tests of the deadline itself build theirs
// with the shipped options (the real call budget).
const EngineOptions kShipped{};

// Members the tests call. Host-facing globals mimic the packaged ones so the
// typed operations (buildUrl, detailStage, serializedByteLength) have targets.
constexpr std::string_view kFixture = R"JS(
globalThis.T = Object.freeze({
  nul() { return null; },
  undef() { return undefined; },
  fn() { return function () {}; },
  sym() { return Symbol("s"); },
  big() { return 1n; },
  str(x) { return String(x); },
  flag(x) { return x === true; },
  num(x) { return x; },
  echo(...args) { return args; },
  deep(n) { let v = []; for (let i = 0; i < n; i++) v = [v]; return v; },
  thrower() { throw new Error("boom"); },
  thisIsUndefined() { return this === undefined; },
  argCount(...args) { return args.length; },
  mutate(o) { o.added = 1; o.list.push(9); return o; },
  proto(o) {
    return [Object.getPrototypeOf(o) === Object.prototype, Object.keys(o), typeof o.polluted,
            Object.getOwnPropertyDescriptor(o, "__proto__").value];
  },
  polluted() { return typeof ({}).polluted; },
  toJsonUndefined() { return { toJSON() { return undefined; } }; },
  toJsonKey() { return { toJSON(key) { return "key:" + key; } }; },
  lone() { return "\ud800"; },
  emoji() { return "\ud83d\ude00 \u00e9"; },
  typeofs() {
    return ["Promise", "Proxy", "BigInt", "WeakRef", "FinalizationRegistry", "queueMicrotask",
            "performance", "Intl", "WebAssembly", "Atomics", "parseUrl", "parseForm", "encodeForm",
            "utf8", "installRequestWebGlobals", "URL", "URLSearchParams", "TextEncoder", "Map",
            "WeakMap", "SharedArrayBuffer", "DataView", "Reflect", "eval", "RegExp", "Date"]
      .map((n) => n + ":" + typeof globalThis[n]);
  },
  then() { return (async () => 1)().then((v) => v); },
  awaiting() { (async () => { await null; })(); return 1; },
  busy(ms) { const end = Date.now() + ms; while (Date.now() < end) {} return ms; },
  loop() { for (;;) {} },
  loopCatch() { for (;;) { try { for (;;) {} } catch (e) {} } },
  recurse() { const f = (n) => f(n + 1) + 1; return f(0); },
  regex() { return /(a+)+$/.test("a".repeat(40) + "b"); },
  allocArrays() { const keep = []; for (;;) keep.push(new Array(100000).fill(1.5)); },
  allocObjects() { const keep = []; for (let i = 0; ; i++) keep.push({ i, s: "v" + i }); },
  allocStrings() { const keep = []; for (let i = 0; ; i++) keep.push(("x" + i).repeat(50000).split("").join("")); },
  allocBuffers() { const keep = []; for (;;) keep.push(new ArrayBuffer(1 << 20)); },
  allocMap() { const m = new Map(); for (let i = 0; ; i++) m.set(i, [i, i]); },
  rope() { return "y".repeat(64 << 20).length; },
  hugeString() { const s = "y".repeat(64 << 20); s.indexOf("z"); HELD.push(s); return s.length; },
  release() { HELD.length = 0; return true; },
});
globalThis.N = 5;
globalThis.HELD = [];
globalThis.DATA = { a: [1, 2, { b: "c" }], f: 1.25, t: true, n: null };
globalThis.QUOLVAT_CARRIER_RUNTIME = { buildUrl(start, ref) { return start === "bad" ? 7 : start + "#" + ref; } };
globalThis.QUOLVAT_PORTABLE_RECIPE_RUNTIME = {
  detailStage(s) { return s === "undef" ? undefined : s; },
  serializedByteLength(v) { return v; },
};
)JS";

RecipeEngine make_engine(const EngineOptions& options = hooks::unhurried()) {
  auto e = hooks::new_engine_with_scripts({kFixture}, {}, options);
  if (!e) ADD_FAILURE() << hooks::last_creation_failure();
  return std::move(*e);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(EngineCreation, RealScriptsBuildAndEveryKindOfFailureGivesNoEngine) {
  EXPECT_TRUE(hooks::new_engine_with_scripts({kFixture}).has_value()) << hooks::last_creation_failure();

  struct Case {
    const char* name;
    std::vector<std::string_view> scripts;
  };
  const std::string with_nul("var a = 1;\0var b = 2;", 21);
  const std::vector<Case> cases = {
      {"throw", {"throw new Error('x')"}},
      {"syntax error", {"var = ;"}},
      {"undeclared assignment is strict", {"undeclaredName = 1;"}},
      {"with is strict", {"with ({}) {}"}},
      {"NUL byte", {with_nul}},
      {"later script throws", {"var ok = 1;", "null.x"}},
      {"promise job", {"(async () => { await 0; })();"}},
      {"stack overflow", {"(function f() { return f() + 1; })();"}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(hooks::new_engine_with_scripts(c.scripts).has_value()) << c.name;
    EXPECT_NE(hooks::last_creation_failure(), "") << c.name;
  }
  // Compile errors name the script file and a 1-based column.
  EXPECT_FALSE(hooks::new_engine_with_scripts({"var = ;"}));
  EXPECT_EQ(hooks::last_creation_failure().rfind("eval_script:1:5 SyntaxError", 0), 0u)
      << hooks::last_creation_failure();
}

TEST(EngineCreation, AllScriptsShareOneBudget) {
  // Each script alone is fast enough; together they pass the creation deadline.
  const std::string_view busy = "{ const end = Date.now() + 400; while (Date.now() < end) {} }";
  EXPECT_TRUE(hooks::new_engine_with_scripts({busy}, {}, kShipped).has_value());
  auto start = Clock::now();
  EXPECT_FALSE(hooks::new_engine_with_scripts({busy, busy}, {busy}, kShipped).has_value());
  EXPECT_LT(seconds_since(start), 3.0);
  EXPECT_NE(hooks::last_creation_failure().find("deadline"), std::string::npos)
      << hooks::last_creation_failure();
}

TEST(EngineGlobals, OnlyTheListedStandardObjectsAreReachable) {
  RecipeEngine e = make_engine();
  auto r = call_engine_method(e, "T", "typeofs", {});
  ASSERT_TRUE(r);
  const json expected = {"Promise:undefined",
                         "Proxy:undefined",
                         "BigInt:undefined",
                         "WeakRef:undefined",
                         "FinalizationRegistry:undefined",
                         "queueMicrotask:undefined",
                         "performance:undefined",
                         "Intl:undefined",
                         "WebAssembly:undefined",
                         "Atomics:undefined",
                         "parseUrl:undefined",
                         "parseForm:undefined",
                         "encodeForm:undefined",
                         "utf8:undefined",
                         "installRequestWebGlobals:undefined",
                         "URL:function",
                         "URLSearchParams:function",
                         "TextEncoder:function",
                         "Map:function",
                         "WeakMap:function",
                         "SharedArrayBuffer:function",
                         "DataView:function",
                         "Reflect:object",
                         "eval:function",
                         "RegExp:function",
                         "Date:function"};
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(call_engine_method_flag(e, "T", "thisIsUndefined", {}), std::optional<bool>(true));
}

TEST(EngineCalls, ResultRulesOfEveryOperation) {
  RecipeEngine e = make_engine();
  const auto none = std::optional<std::string>();
  struct Row {
    const char* member;
    JsonArgs args;
    std::optional<json> method;  // call_engine_method
    EngineText text;             // call_engine_method_text
    std::optional<bool> flag;    // call_engine_method_flag
  };
  const std::vector<Row> rows = {
      {"nul", {}, json(nullptr), EngineText(none), std::nullopt},
      {"undef", {}, std::nullopt, std::nullopt, std::nullopt},
      {"fn", {}, std::nullopt, std::nullopt, std::nullopt},
      {"sym", {}, std::nullopt, std::nullopt, std::nullopt},
      {"big", {}, std::nullopt, std::nullopt, std::nullopt},
      {"thrower", {}, std::nullopt, std::nullopt, std::nullopt},
      {"missing", {}, std::nullopt, std::nullopt, std::nullopt},
      {"toJsonUndefined", {}, std::nullopt, std::nullopt, std::nullopt},
      {"str", {"a\"b"}, json("a\"b"), EngineText(std::optional<std::string>("a\"b")), std::nullopt},
      {"emoji", {}, json("\xF0\x9F\x98\x80 \xC3\xA9"),
       EngineText(std::optional<std::string>("\xF0\x9F\x98\x80 \xC3\xA9")), std::nullopt},
      {"toJsonKey", {}, json("key:"), EngineText(std::optional<std::string>("key:")), std::nullopt},
      {"flag", {true}, json(true), std::nullopt, std::optional<bool>(true)},
      {"flag", {1}, json(false), std::nullopt, std::optional<bool>(false)},
      {"num", {12.5}, json(12.5), std::nullopt, std::nullopt},
      {"echo", {1, "two", json::object({{"k", json::array({nullptr})}})},
       json::array({1, "two", json::object({{"k", json::array({nullptr})}})}), std::nullopt, std::nullopt},
      {"argCount", {}, json(0), std::nullopt, std::nullopt},
      // A lone surrogate leaves the engine as its escape; the host reads it as U+FFFD.
      {"lone", {}, json("\xEF\xBF\xBD"), EngineText(std::string("\xEF\xBF\xBD")), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.member);
    EXPECT_EQ(call_engine_method(e, "T", row.member, row.args), row.method);
    EXPECT_EQ(call_engine_method_text(e, "T", row.member, row.args), row.text);
    EXPECT_EQ(call_engine_method_flag(e, "T", row.member, row.args), row.flag);
  }
  // The global is missing, or is not an object.
  EXPECT_EQ(call_engine_method(e, "MISSING", "x", {}), std::nullopt);
  EXPECT_EQ(call_engine_method(e, "N", "toFixed", {}), std::nullopt);
  EXPECT_EQ(call_engine_method_text(e, "N", "toFixed", {}), std::nullopt);
  // Members are called as plain functions: a method that needs its receiver fails.
  EXPECT_EQ(call_engine_method(e, "DATA", "hasOwnProperty", {"a"}), std::nullopt);
}

TEST(EngineCalls, ReadGlobalAndTypedOperations) {
  RecipeEngine e = make_engine();
  EXPECT_EQ(read_engine_global(e, "DATA"),
            json::parse(R"({"a":[1,2,{"b":"c"}],"f":1.25,"t":true,"n":null})"));
  EXPECT_EQ(read_engine_global(e, "N"), json(5));
  EXPECT_EQ(read_engine_global(e, "MISSING"), std::nullopt);
  EXPECT_EQ(read_engine_global(e, "URL"), std::nullopt);  // a function

  EXPECT_EQ(build_site_flow_url(e, "https://a.example/t", "R1"), "https://a.example/t#R1");
  EXPECT_EQ(build_site_flow_url(e, "bad", "R1"), std::nullopt);

  EXPECT_EQ(call_detail_stage(e, json("details")), std::optional<std::optional<json>>(json("details")));
  EXPECT_EQ(call_detail_stage(e, json(nullptr)), std::optional<std::optional<json>>(std::optional<json>()));
  EXPECT_EQ(call_detail_stage(e, json("undef")), std::nullopt);

  struct Length {
    json returned;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Length> lengths = {
      {0, 0u},
      {12345, 12345u},
      {json(9007199254740991ull), 9007199254740991ull},
      {nullptr, std::nullopt},
      {12.5, std::nullopt},
      {-1, std::nullopt},
      {"5", std::nullopt},
      {1e300, std::nullopt},
  };
  for (const Length& l : lengths) {
    EXPECT_EQ(call_serialized_byte_length(e, l.returned), l.expected) << l.returned.dump();
  }

  // A recipe engine has no carrier runtime.
  auto recipe = hooks::new_engine_with_scripts({"globalThis.X = {};"});
  ASSERT_TRUE(recipe);
  EXPECT_EQ(build_site_flow_url(*recipe, "https://a.example/", "R"), std::nullopt);
  EXPECT_EQ(call_detail_stage(*recipe, json("x")), std::nullopt);
}

// Every kind of JSON value goes in and comes back as the same value, with the
// number type the host's JSON reader gives the engine's text for it: escapes
// and control characters, non-ASCII and long text (with text around the size
// parsed from the stack), the integer and float edges,
// non-finite numbers (null, as JSON writes them) and nesting on either side
// of 64 levels.
TEST(EngineCalls, ValuesRoundTripWithTheReadersNumberTypes) {
  RecipeEngine e = make_engine();
  auto nest = [](int depth) {
    json v = json::object({{"k\n", json::array({"x\u0001"})}});
    for (int i = 0; i < depth; ++i) v = json::array({std::move(v), i});
    return v;
  };
  struct Row {
    json in;
    std::string out;  // the JSON text of the value expected back
  };
  const std::vector<Row> rows = {
      {json("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f end"), R"("q\"b\\s/\b\f\n\r\t\u0001\u001f\u007f end")"},
      {json::object({{"a\"b", 1}, {"\u0002", json::array({true, false, nullptr})}}),
       R"({"\u0002":[true,false,null],"a\"b":1})"},
      {json("caf\xC3\xA9 \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {json::object({{"\xC3\xA9", "x"}}), "{\"\xC3\xA9\":\"x\"}"},
      {json(0), "0"},
      {json(-5), "-5"},
      {json(123456789012345678ll), "123456789012345680"},
      {json(-999999999999999999ll), "-1000000000000000000"},
      {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854776000"},
      {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709552000"},
      {json(0.1), "0.1"},
      {json(-0.0), "0"},
      {json(2.5e-300), "2.5e-300"},
      {json(1e21), "1e+21"},
      {json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {json(-std::numeric_limits<double>::infinity()), "null"},
      // Argument text of 512 units, one more, an escape across the 512th
      // unit, and non-ASCII text found only past it.
      {json(std::string(510, 'a')), json(std::string(510, 'a')).dump()},
      {json(std::string(511, 'a')), json(std::string(511, 'a')).dump()},
      {json(std::string(507, 'a') + "\x01b"), json(std::string(507, 'a') + "\x01b").dump()},
      {json::array({std::string(600, 'a'), "\xC3\xA9"}), json::array({std::string(600, 'a'), "\xC3\xA9"}).dump()},
      {json(std::string(5000, 'a') + "\"\n"), json(std::string(5000, 'a') + "\"\n").dump()},
      {json(std::string(5000, 'a') + "\xC3\xA9"), json(std::string(5000, 'a') + "\xC3\xA9").dump()},
      {nest(63), nest(63).dump()},
      {nest(64), nest(64).dump()},
      {nest(65), nest(65).dump()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out.substr(0, 60));
    const json expected = json::parse(row.out);
    auto r = call_engine_method(e, "T", "num", {row.in});
    ASSERT_TRUE(r) << hooks::failure_text(e);
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(r->type(), expected.type());
  }
  // Text the host's writer refuses fails with its reason, whatever the
  // nesting (the value is otherwise plain ASCII).
  EXPECT_EQ(call_engine_method(e, "T", "num", {json::array({1, json::object({{"k", std::string("\xFF")}})})}),
            std::nullopt);
  EXPECT_EQ(hooks::failure_text(e), "<input>: [json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF");
  EXPECT_EQ(call_engine_method(e, "T", "num", {json::object({{std::string("\xFF"), 1}})}), std::nullopt);
  EXPECT_EQ(hooks::failure_text(e).rfind("<input>: [json.exception.type_error.316]", 0), 0u) << hooks::failure_text(e);
}

TEST(EngineCalls, ArgumentsArriveAsFreshCopies) {
  RecipeEngine e = make_engine();
  const json arg = json::parse(R"({"list":[1]})");
  auto r = call_engine_method(e, "T", "mutate", {arg});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::parse(R"({"added":1,"list":[1,9]})"));
  EXPECT_EQ(arg, json::parse(R"({"list":[1]})"));
  // A second call sees a fresh copy again.
  EXPECT_EQ(call_engine_method(e, "T", "mutate", {arg}), r);
}

TEST(EngineCalls, PromiseJobsFailTheCallCleanly) {
  RecipeEngine e = make_engine();
  EXPECT_EQ(call_engine_method(e, "T", "then", {}), std::nullopt);
  EXPECT_EQ(call_engine_method(e, "T", "awaiting", {}), std::nullopt);
  EXPECT_EQ(call_engine_method(e, "T", "str", {"after"}), json("after"));
}

TEST(EngineHostileArguments, NeverCrashAndFailAsTheOperationFails) {
  RecipeEngine e = make_engine();
  // Deep nesting: within the limit it round-trips, far beyond it fails.
  auto nest = [](int depth) {
    json v = json::array();
    for (int i = 0; i < depth; ++i) v = json::array({std::move(v)});
    return v;
  };
  // (Arguments are moved in: copying a deep value recurses per level.)
  auto one = [](json v) {
    JsonArgs args;
    args.push_back(std::move(v));
    return args;
  };
  json moderate = nest(500);
  EXPECT_EQ(call_engine_method(e, "T", "num", {moderate}), moderate);
  EXPECT_EQ(call_engine_method(e, "T", "num", one(nest(200000))), std::nullopt);
  EXPECT_EQ(hooks::failure_text(e).rfind("<input>: ", 0), 0u) << hooks::failure_text(e);
  EXPECT_EQ(call_serialized_byte_length(e, nest(200000)), std::nullopt);
  EXPECT_EQ(call_engine_method(e, "T", "num", one(nest(1001))), std::nullopt);
  // A value too deep for the engine's own stack when it stringifies.
  EXPECT_EQ(call_engine_method(e, "T", "deep", {100000}), std::nullopt);
  EXPECT_NE(hooks::failure_text(e).find("too much recursion"), std::string::npos) << hooks::failure_text(e);

  // Invalid UTF-8 inside a string.
  EXPECT_EQ(call_engine_method(e, "T", "str", {json(std::string("a\xFF\xFE" "b"))}), std::nullopt);
  EXPECT_EQ(call_engine_method_text(e, "T", "str", {json(std::string("\xC0\x80"))}), std::nullopt);

  // Huge strings: one that fits is copied, one above the memory limit fails.
  std::string big(4 << 20, 'q');
  auto r = call_engine_method(e, "T", "num", {big});
  ASSERT_TRUE(r) << hooks::failure_text(e);
  EXPECT_EQ(r->get_ref<const std::string&>().size(), big.size());
  EXPECT_EQ(call_engine_method(e, "T", "num", {std::string(40 << 20, 'q')}), std::nullopt);

  // "__proto__" keys are own data properties; no prototype changes.
  auto p = call_engine_method(e, "T", "proto", {json::parse(R"({"__proto__":{"polluted":1},"a":1})")});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, json::parse(R"([true,["__proto__","a"],"undefined",{"polluted":1}])"));
  EXPECT_EQ(call_engine_method(e, "T", "polluted", {}), json("undefined"));
  EXPECT_EQ(call_engine_method(e, "T", "echo", {json::parse(R"({"__proto__":[1]})")}),
            json::parse(R"([{"__proto__":[1]}])"));

  // The engine still works.
  EXPECT_EQ(call_engine_method(e, "T", "str", {"ok"}), json("ok"));
}

TEST(EngineLimits, RunawayScriptsStopAndTheEngineWorksAfterwards) {
  RecipeEngine e = make_engine(kShipped);
  for (const char* member : {"loop", "loopCatch", "regex"}) {
    SCOPED_TRACE(member);
    auto start = Clock::now();
    EXPECT_EQ(call_engine_method(e, "T", member, {}), std::nullopt);
    double took = seconds_since(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(hooks::failure_text(e), "interrupted: the call passed its deadline");
    // The next call gets a fresh budget.
    EXPECT_EQ(call_engine_method(e, "T", "busy", {300}), json(300));
  }
  // Endless recursion overflows the stack quickly; catchable inside, a failure outside.
  EXPECT_EQ(call_engine_method(e, "T", "recurse", {}), std::nullopt);
  EXPECT_NE(hooks::failure_text(e).find("too much recursion"), std::string::npos) << hooks::failure_text(e);
  EXPECT_EQ(call_engine_method(e, "T", "str", {"ok"}), json("ok"));
}

TEST(EngineLimits, ARunawayCallAfterARunOfShortCallsMeetsItsDeadline) {
  // Calls arm the watchdog without waking it while it already plans to wake
  // soon enough; after a run of short calls the next call's deadline still
  // stops it on time.
  RecipeEngine e = make_engine(kShipped);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(call_engine_method(e, "T", "num", {i}), json(i));
  auto start = Clock::now();
  EXPECT_EQ(call_engine_method(e, "T", "loop", {}), std::nullopt);
  double took = seconds_since(start);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(hooks::failure_text(e), "interrupted: the call passed its deadline");
  EXPECT_EQ(call_engine_method(e, "T", "num", {1}), json(1));
}

TEST(EngineLimits, SmallThreadStacksOverflowCleanlyOrSayTheyAreTooSmall) {
  // The stack quota counts from the thread's stack base and never passes the
  // end of a small stack; a stack with no room for scripts gets no engine.
  struct Result {
    std::string creation;
    std::optional<json> deep, shallow;
  };
  struct Case {
    std::size_t stack;
    std::string creation;
    std::optional<json> shallow;
  };
  const Case cases[] = {
      {128 * 1024, "the thread's stack is too small for an engine", std::nullopt},
      {256 * 1024, "", json::array({1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stack);
    Result result;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, c.stack);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
      auto* r = static_cast<Result*>(arg);
      auto e = hooks::new_engine_with_scripts({kFixture});
      r->creation = e ? "" : hooks::last_creation_failure();
      if (e) {
        r->deep = call_engine_method(*e, "T", "recurse", {});
        r->shallow = call_engine_method(*e, "T", "echo", {1});
      }
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &result), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(result.creation, c.creation);
    EXPECT_EQ(result.deep, std::nullopt);
    EXPECT_EQ(result.shallow, c.shallow);
  }
}

// Only the memory limit stops these: the unhurried deadline is never reached.
TEST(EngineLimits, RunawayAllocationStopsAtTheMemoryLimit) {
  RecipeEngine e = make_engine();
  for (const char* member : {"allocArrays", "allocObjects", "allocStrings", "allocBuffers", "allocMap"}) {
    SCOPED_TRACE(member);
    EXPECT_EQ(call_engine_method(e, "T", member, {}), std::nullopt);
    EXPECT_EQ(hooks::failure_text(e), "out of memory: the engine passed its memory limit");
    EXPECT_EQ(call_engine_method(e, "T", "str", {"ok"}), json("ok"));
  }
  // A fresh engine on the same thread works too.
  RecipeEngine fresh = make_engine();
  EXPECT_EQ(call_engine_method(fresh, "T", "echo", {1}), json::array({1}));
}

TEST(EngineLimits, OneHugeAllocationFailsTheCall) {
  RecipeEngine e = make_engine();
  // A rope costs no memory until it is flattened.
  EXPECT_EQ(call_engine_method(e, "T", "rope", {}), json(64 << 20));
  EXPECT_EQ(call_engine_method(e, "T", "hugeString", {}), std::nullopt);
  EXPECT_NE(hooks::failure_text(e).find("memory"), std::string::npos) << hooks::failure_text(e);
  if (hooks::large_allocations_refused()) {
    // Refused at the allocation: nothing is held and the engine goes on.
    EXPECT_EQ(call_engine_method(e, "T", "str", {"held"}), json("held"));
  } else {
    // Seen when the call returns; every call fails while the engine holds it.
    EXPECT_EQ(call_engine_method(e, "T", "str", {"held"}), std::nullopt);
  }
  EXPECT_EQ(call_engine_method(e, "T", "release", {}), json(true));
  EXPECT_EQ(call_engine_method(e, "T", "str", {"ok"}), json("ok"));
}

// Calls that allocate and touch just under the memory limit and keep nothing.
// Each is answered; so is every one after it on the same engine, whatever
// pattern the earlier calls used (their garbage is not charged to later ones).
// Fills write eight bytes a step, so that a call's work stays far inside its
// deadline on a slow machine.
constexpr std::string_view kGarbageFixture = R"JS(
globalThis.G = {
  filledTyped(n) { const a = new Float64Array(n / 8); a.fill(3); return a[a.length - 1]; },
  touchedTyped(n) { const a = new Uint8Array(n); a[0] = 1; a[n - 1] = 2; return a[0] + a[n - 1]; },
  filledBuffer(n) { const b = new ArrayBuffer(n); new Float64Array(b).fill(7); return new Float64Array(b)[n / 8 - 1]; },
  longString(n) { const s = "x".repeat(n); return s.indexOf("y"); },
  smallObjects(n) { const a = []; for (let i = 0; i < n / 64; i++) a.push({ i }); return a.length; },
};
)JS";

TEST(EngineLimits, CallsJustUnderTheLimitLeaveNothingChargedToLaterCalls) {
  constexpr int kUnder = 26 << 20;
  struct Pattern {
    const char* member;
    json answer;
  };
  const std::vector<Pattern> patterns = {
      {"filledTyped", 3}, {"touchedTyped", 3}, {"filledBuffer", 7}, {"longString", -1}, {"smallObjects", kUnder / 64},
  };
  for (const Pattern& first : patterns) {
    SCOPED_TRACE(first.member);
    auto e = hooks::new_engine_with_scripts({kGarbageFixture});
    ASSERT_TRUE(e) << hooks::last_creation_failure();
    EXPECT_EQ(call_engine_method(*e, "G", first.member, {kUnder}), first.answer) << hooks::failure_text(*e);
    for (int round = 0; round < 3; ++round) {
      for (const Pattern& next : patterns) {
        EXPECT_EQ(call_engine_method(*e, "G", next.member, {kUnder}), next.answer)
            << next.member << " in round " << round << ": " << hooks::failure_text(*e);
      }
    }
  }
}

TEST(EngineThreads, EnginesOnManyThreadsAndInterleavedOnOne) {
  // Two engines alive on one thread, calls interleaved.
  RecipeEngine a = make_engine();
  {
    RecipeEngine b = make_engine();
    EXPECT_EQ(call_engine_method(a, "T", "str", {"a"}), json("a"));
    EXPECT_EQ(call_engine_method(b, "T", "str", {"b"}), json("b"));
  }
  EXPECT_EQ(call_engine_method(a, "T", "str", {"a2"}), json("a2"));

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&ok, t] {
      for (int round = 0; round < 3; ++round) {
        auto e = hooks::new_engine_with_scripts({kFixture});
        if (!e) continue;
        auto r = call_engine_method(*e, "T", "echo", {t, round});
        if (r == json::array({t, round})) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 24);

  // A deadline on one thread does not disturb another thread's calls: the
  // other thread keeps calling until the runaway call was stopped, and every
  // one of its calls is answered.
  std::atomic<bool> stopped{false};
  std::optional<json> slow;
  std::string slow_why = "no engine", busy_why;
  int answered = 0;
  std::thread looping([&] {
    auto e = hooks::new_engine_with_scripts({kFixture}, {}, kShipped);
    if (e) {
      slow = call_engine_method(*e, "T", "loop", {});
      slow_why = hooks::failure_text(*e);
    }
    stopped = true;
  });
  std::thread busy([&] {
    auto e = hooks::new_engine_with_scripts({kFixture});
    if (!e) {
      busy_why = "no engine";
      return;
    }
    do {
      if (call_engine_method(*e, "T", "busy", {20}) != json(20)) {
        busy_why = hooks::failure_text(*e);
        return;
      }
      ++answered;
    } while (!stopped);
  });
  looping.join();
  busy.join();
  EXPECT_EQ(slow, std::nullopt);
  EXPECT_EQ(slow_why, "interrupted: the call passed its deadline");
  EXPECT_EQ(busy_why, "");
  EXPECT_GT(answered, 0);
}

// More threads than the charging allocator ever had slots for (256) hold an
// engine each at the same time, and every one answers.
TEST(EngineThreads, TwoHundredSixtyFourThreadsHoldEnginesAtOnce) {
  constexpr int kThreads = 264;
  std::mutex mutex;
  std::condition_variable changed;
  int built = 0;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto e = hooks::new_engine_with_scripts({kFixture});
      std::unique_lock lock(mutex);
      ++built;
      changed.notify_all();
      changed.wait(lock, [&] { return built == kThreads; });
      lock.unlock();
      std::string why;
      if (!e) {
        why = "no engine: " + hooks::last_creation_failure();
      } else if (auto r = call_engine_method(*e, "T", "echo", {t}); r != json::array({t})) {
        why = r ? r->dump() : hooks::failure_text(*e);
      }
      lock.lock();
      failures[t] = why;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(EngineThreadsDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RecipeEngine e = make_engine();
        std::thread([&e] { call_engine_method(e, "T", "nul", {}); }).join();
      },
      "does not own it");
  EXPECT_DEATH(
      {
        std::thread([] {
          static std::optional<RecipeEngine> leaked;
          leaked = hooks::new_engine_with_scripts({"1"});
        }).join();
      },
      "still held JavaScript engines");
}

}  // namespace
