// The engine's memory limit measured from outside: each allocation pattern
// runs in a child process of its own, whose peak resident memory during the
// call must stay within the limit plus a stated slack above its baseline, and
// whose engine must take a normal call afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"
#include "unit/engine_test_env.hpp"

namespace {

using nlohmann::json;
using namespace qv::engine;
namespace hooks = qv::engine::test_hooks;

constexpr std::size_t kMiB = 1 << 20;
// Room above the limit for what the host process itself touches during a call
// (the engine's nursery, GC chunks being swept, the allocator's own slack).
constexpr std::size_t kSlack = 16 * kMiB;

constexpr std::string_view kFixture = R"JS(
globalThis.HELD = [];
globalThis.T = {
  ok(x) { return x; },
  hugeBuffer() { HELD.push(new ArrayBuffer(1e9)); return 1; },
  hugeTyped() { HELD.push(new Uint8Array(1e9)); return 1; },
  hugeFloat() { HELD.push(new Float64Array(5e6)); return 1; },
  flatLatin1() { return "x".repeat(2 ** 29).indexOf("y"); },
  flatTwoByte() { return "\u0100".repeat(2 ** 28).indexOf("y"); },
  hugeJoin() { return new Array(1 << 26).join("ab").length; },
  hugeArray() { const a = new Array(1 << 23).fill(1.5); HELD.push(a); return a.length; },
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
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets VmHWM to VmRSS
  const std::size_t base = status_kib("VmRSS") * 1024;
  auto r = call_engine_method(*engine, "T", member, {});
  const std::size_t grown = status_kib("VmHWM") * 1024 - base;
  const std::string why = hooks::failure_text(*engine);
  int code = 0;
  if (r) {
    std::fprintf(stderr, "call succeeded: %s\n", r->dump().c_str());
    code = 4;
  } else if (why.find("out of memory") == std::string::npos) {
    std::fprintf(stderr, "failed otherwise: %s\n", why.c_str());
    code = 5;
  }
  if (grown > kEngineMemoryLimit + kSlack) {
    std::fprintf(stderr, "peak grew by %zu MiB\n", grown / kMiB);
    code = 6;
  }
  if (call_engine_method(*engine, "T", "ok", {"after"}) != json("after")) {
    std::fprintf(stderr, "later call failed: %s\n", hooks::failure_text(*engine).c_str());
    code = 7;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

TEST(EngineMemoryLimitDeathTest, OneAllocationPastTheLimitIsRefusedAtOnce) {
  if (!hooks::large_allocations_refused()) GTEST_SKIP() << "sanitizer build keeps its own allocator";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* member :
       {"hugeBuffer", "hugeTyped", "hugeFloat", "flatLatin1", "flatTwoByte", "hugeJoin", "hugeArray"}) {
    SCOPED_TRACE(member);
    EXPECT_EXIT(run_case(member), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
