// How soon a call that passes its engine's memory limit is stopped: the
// engine first holds just under its limit, then each measured call allocates
// in a loop (one pattern per benchmark) until it is stopped. The time of that
// call is the time from (about) the limit to the stop. Also the cost of the
// allocator's counting on an allocation-heavy call that stays within the
// limit.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"

namespace {

using nlohmann::json;
using namespace qv::engine;
namespace hooks = qv::engine::test_hooks;

const bool kStarted = [] {
  process_init();
  return true;
}();

constexpr std::string_view kFixture = R"JS(
globalThis.HELD = [];
const keep = (x) => { HELD.push(x); };
globalThis.T = {
  // Holds about `mib` MiB in 64 KiB blocks.
  fill(mib) { HELD.length = 0; for (let i = 0; i < mib * 16; i++) keep(new Uint8Array(1 << 16)); return HELD.length; },
  typed64k() { for (;;) keep(new Uint8Array(1 << 16).fill(1)); },
  typed1m() { for (;;) keep(new Uint8Array(1 << 20).fill(1)); },
  strings() { for (let i = 0; ; i++) keep(("s" + i).repeat(2000).toUpperCase()); },
  maps() { const m = new Map(); keep(m); for (let i = 0; ; i++) m.set(i, { i }); },
  objects() { for (let i = 0; ; i++) keep({ i, s: "v" + i }); },
  // Within the limit: 200 MiB of short-lived strings and arrays.
  churn() {
    let n = 0;
    for (let i = 0; i < 20000; i++) { const s = ("x" + i).repeat(1000); const a = s.split("x"); n += a.length; }
    return n;
  },
};
)JS";

void stop_after_limit(benchmark::State& state, const char* member) {
  auto engine = hooks::new_engine_with_scripts({kFixture});
  if (!engine) {
    state.SkipWithError(hooks::last_creation_failure().c_str());
    return;
  }
  // Just under the limit, with the fixture and the engine's own share.
  const int hold_mib = static_cast<int>(kEngineMemoryLimit >> 20) - 4;
  for (auto _ : state) {
    state.PauseTiming();
    bool filled = call_engine_method(*engine, "T", "fill", {hold_mib}) == json(hold_mib * 16);
    state.ResumeTiming();
    if (!filled) {
      state.SkipWithError(("fill failed: " + hooks::failure_text(*engine)).c_str());
      return;
    }
    if (call_engine_method(*engine, "T", member, {})) {
      state.SkipWithError("the call was not stopped");
      return;
    }
  }
  state.SetLabel(hooks::failure_text(*engine));
}

void BM_StopTyped64k(benchmark::State& state) { stop_after_limit(state, "typed64k"); }
void BM_StopTyped1m(benchmark::State& state) { stop_after_limit(state, "typed1m"); }
void BM_StopStrings(benchmark::State& state) { stop_after_limit(state, "strings"); }
void BM_StopMaps(benchmark::State& state) { stop_after_limit(state, "maps"); }
void BM_StopObjects(benchmark::State& state) { stop_after_limit(state, "objects"); }
BENCHMARK(BM_StopTyped64k)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StopTyped1m)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StopStrings)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StopMaps)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_StopObjects)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_AllocationHeavyCall(benchmark::State& state) {
  auto engine = hooks::new_engine_with_scripts({kFixture});
  if (!engine) {
    state.SkipWithError(hooks::last_creation_failure().c_str());
    return;
  }
  for (auto _ : state) {
    if (!call_engine_method(*engine, "T", "churn", {})) {
      state.SkipWithError(("churn failed: " + hooks::failure_text(*engine)).c_str());
      return;
    }
  }
}
BENCHMARK(BM_AllocationHeavyCall)->Unit(benchmark::kMillisecond);

}  // namespace
