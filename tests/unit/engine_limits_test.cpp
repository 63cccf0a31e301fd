// The engine's memory limit measured from outside: each allocation pattern
// runs in a child process of its own, whose peak resident memory during the
// call must stay within the limit plus the stated slack above its baseline,
// and whose engine must take a normal call afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

constexpr std::size_t kMiB = 1 << 20;
// What an engine may hold beyond its limit at any moment: one block admitted
// past the limit while earlier garbage may still be counted (16 MiB), plus
// the young-object area and GC heap allocated between two checks.
constexpr std::size_t kSlack = 24 * kMiB;
constexpr const char* kMemoryFailure = "out of memory: the engine passed its memory limit";

constexpr std::string_view kFixture = R"JS(
globalThis.HELD = [];
const keep = (x) => { HELD.push(x); };
const big = "ab".repeat(1 << 19);
const jsonText = JSON.stringify(Array.from({ length: 2000 }, (_, i) => ({ i, s: "value " + i, l: [i, i + 1] })));
globalThis.T = {
  ok(x) { return x; },
  release() { HELD.length = 0; return true; },
  hugeBuffer() { keep(new ArrayBuffer(1e9)); return 1; },
  hugeTyped() { keep(new Uint8Array(1e9)); return 1; },
  hugeFloat() { keep(new Float64Array(5e6)); return 1; },
  flatLatin1() { return "x".repeat(2 ** 29).indexOf("y"); },
  flatTwoByte() { return "\u0100".repeat(2 ** 28).indexOf("y"); },
  hugeJoin() { return new Array(1 << 26).join("ab").length; },
  hugeArray() { const a = new Array(1 << 23).fill(1.5); keep(a); return a.length; },
  typed16k() { for (;;) keep(new Uint8Array(1 << 14).fill(1)); },
  typed64k() { for (;;) keep(new Uint8Array(1 << 16).fill(1)); },
  typed1m() { for (;;) keep(new Uint8Array(1 << 20).fill(1)); },
  float256k() { for (;;) keep(new Float64Array(1 << 15).fill(1.5)); },
  buffers() { for (;;) { const b = new ArrayBuffer(1 << 20); new Uint8Array(b).fill(7); keep(b); } },
  strings() { for (let i = 0; ; i++) keep(("s" + i).repeat(2000).toUpperCase()); },
  repeats() { for (let i = 0; ; i++) { const s = big.repeat(2) + i; s.indexOf("z"); keep(s); } },
  joins() { const parts = big.split(""); for (;;) keep(parts.join("")); },
  replaces() { for (;;) keep(big.replace(/a/g, "xyz")); },
  maps() { const m = new Map(); keep(m); for (let i = 0; ; i++) m.set(i, { i }); },
  stringKeys() { const m = new Map(); keep(m); for (let i = 0; ; i++) m.set("key-" + i + "-" + big.slice(0, 40), i); },
  jsonParse() { for (;;) keep(JSON.parse(jsonText)); },
  jsonStringify() { const v = JSON.parse(jsonText); for (;;) keep(JSON.stringify(v)); },
  regexResults() { for (;;) keep(big.match(/ab/g)); },
  objects() { for (let i = 0; ; i++) keep({ i, s: "v" + i }); },
  numbers() { const a = []; keep(a); for (let i = 0; ; i++) a.push(i + 0.5); },
};
)JS";

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }  // VmHWM back to VmRSS

// Runs in the child: builds an engine, resets the peak, makes the call, and
// exits 0 only when the call failed over the memory limit, the peak stayed in
// bounds and a later call works. Every other outcome is told on stderr.
[[noreturn]] void run_case(const char* member) {
  auto engine = hooks::new_engine_with_scripts({kFixture});
  if (!engine) {
    std::fprintf(stderr, "no engine: %s\n", hooks::last_creation_failure().c_str());
    std::exit(2);
  }
  if (call_engine_method(*engine, "T", "ok", {1}) != json(1)) std::exit(3);
  reset_peak();
  const std::size_t base = status_kib("VmRSS") * 1024;
  auto start = std::chrono::steady_clock::now();
  auto r = call_engine_method(*engine, "T", member, {});
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const std::size_t grown = status_kib("VmHWM") * 1024 - base;
  const std::string why = hooks::failure_text(*engine);
  std::fprintf(stderr, "%s: %.1f ms, peak +%zu MiB, %s\n", member, ms, grown / kMiB, why.c_str());
  int code = 0;
  if (r) {
    std::fprintf(stderr, "call succeeded: %s\n", r->dump().c_str());
    code = 4;
  } else if (why != kMemoryFailure) {
    std::fprintf(stderr, "failed otherwise: %s\n", why.c_str());
    code = 5;
  }
  if (grown > kEngineMemoryLimit + kSlack) {
    std::fprintf(stderr, "peak grew by %zu MiB\n", grown / kMiB);
    code = 6;
  }
  // What the call kept stays held until a later call lets it go.
  if (call_engine_method(*engine, "T", "release", {}) != json(true) ||
      call_engine_method(*engine, "T", "ok", {"after"}) != json("after")) {
    std::fprintf(stderr, "later call failed: %s\n", hooks::failure_text(*engine).c_str());
    code = 7;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

TEST(EngineMemoryLimitDeathTest, EveryAllocationPatternStopsAtTheLimit) {
  if (!hooks::large_allocations_refused()) GTEST_SKIP() << "sanitizer build keeps its own allocator";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* member :
       {"hugeBuffer", "hugeTyped", "hugeFloat", "flatLatin1", "flatTwoByte", "hugeJoin", "hugeArray", "typed16k",
        "typed64k", "typed1m", "float256k", "buffers", "strings", "repeats", "joins", "replaces", "maps",
        "stringKeys", "jsonParse", "jsonStringify", "regexResults", "objects", "numbers"}) {
    SCOPED_TRACE(member);
    EXPECT_EXIT(run_case(member), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
