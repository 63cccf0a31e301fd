// How soon a runaway call is stopped at its deadline while other threads
// churn engines. The process runs on two processors (the first two it may
// use), as a small or busy machine gives it. One thread makes runaway calls
// under the shipped one-second budget, one that allocates garbage in a loop
// (its allocations keep asking for memory checks, each a collection and a
// wait for the helper threads' frees) and one that only loops; beside it 0,
// 8 or 16 threads build an engine, make it allocate 4 to 31 MiB in one call
// and drop it, over and over. Each benchmark reports the runaway's stop time
// (from the call's start to its answer) as p50, p99 and max, in seconds.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"

namespace {

using nlohmann::json;
using namespace qv::engine;
namespace hooks = qv::engine::test_hooks;
using Clock = std::chrono::steady_clock;

// Two processors, before the engine starts its helper threads (one per
// processor the process may use).
const int kProcessors = [] {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 2) {
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    sched_setaffinity(0, sizeof two, &two);
  }
  process_init();
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::fprintf(stderr, "engine_stop_bench: running on %d processors\n", CPU_COUNT(&set));
  return CPU_COUNT(&set);
}();

constexpr std::string_view kFixture = R"JS(
globalThis.T = {
  // Garbage only: never near the memory limit, stopped by the deadline.
  allocating() { for (;;) new Uint8Array(1 << 16).fill(1); },
  looping() { for (;;) {} },
  // Holds `mib` MiB until the call ends.
  hold(mib) { const kept = []; for (let i = 0; i < mib * 16; i++) kept.push(new Uint8Array(1 << 16).fill(1)); return kept.length; },
};
)JS";

class Churn {
 public:
  explicit Churn(int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, i] {
        std::mt19937 random(static_cast<unsigned>(i) * 7919u + 1u);
        std::uniform_int_distribution<int> mib(4, 31);
        while (!stop_.load(std::memory_order_relaxed)) {
          auto engine = hooks::new_engine_with_scripts({kFixture}, {}, EngineOptions{});
          if (!engine) continue;
          (void)call_engine_method(*engine, "T", "hold", {mib(random)});
        }
      });
    }
  }
  ~Churn() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

double percentile(std::vector<double> sorted, double p) {
  std::sort(sorted.begin(), sorted.end());
  const std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
  return sorted[at];
}

void stop_time(benchmark::State& state, const char* member) {
  auto engine = hooks::new_engine_with_scripts({kFixture}, {}, EngineOptions{});
  if (!engine) {
    state.SkipWithError(hooks::last_creation_failure().c_str());
    return;
  }
  Churn churn(static_cast<int>(state.range(0)));
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto started = Clock::now();
    const bool answered = call_engine_method(*engine, "T", member, {}).has_value();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    if (answered) {
      state.SkipWithError("the runaway was not stopped");
      return;
    }
  }
  state.counters["p50_s"] = percentile(seconds, 0.50);
  state.counters["p99_s"] = percentile(seconds, 0.99);
  state.counters["max_s"] = *std::max_element(seconds.begin(), seconds.end());
  state.counters["processors"] = kProcessors;
  state.SetLabel(hooks::failure_text(*engine));
}

void BM_StopAllocatingRunaway(benchmark::State& state) { stop_time(state, "allocating"); }
void BM_StopLoopingRunaway(benchmark::State& state) { stop_time(state, "looping"); }
BENCHMARK(BM_StopAllocatingRunaway)->Arg(0)->Arg(8)->Arg(16)->Iterations(25)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StopLoopingRunaway)->Arg(0)->Arg(8)->Arg(16)->Iterations(25)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
