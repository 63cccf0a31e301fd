// Engine host costs: building each engine kind (median and max over single
// builds), 1,000 small calls, and one large serializedByteLength call.
// Target: a site-flow engine built in under 10 ms median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/recipe_engine.hpp"

namespace {

using nlohmann::json;
using namespace qv::engine;

// The engine starts on the main thread before any benchmark runs.
const bool kStarted = [] {
  process_init();
  return true;
}();

double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

template <class Make>
void build(benchmark::State& state, Make make) {
  for (auto _ : state) {
    std::optional<RecipeEngine> engine = make();
    if (!engine) {
      state.SkipWithError("engine creation failed");
      return;
    }
    // Dropping the thread's last engine runs a shrinking GC; not part of the build.
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
}

void BM_NewRecipeEngine(benchmark::State& state) { build(state, new_recipe_engine); }
void BM_NewSiteFlowEngine(benchmark::State& state) { build(state, new_site_flow_engine); }

// Each iteration builds once; the repetitions give the median and the max.
void single_builds(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(40)
      ->ComputeStatistics("max", max_of)
      ->ReportAggregatesOnly(true);
}
BENCHMARK(BM_NewRecipeEngine)->Apply(single_builds);
BENCHMARK(BM_NewSiteFlowEngine)->Apply(single_builds);

// Site-flow engines built on many threads at once: each thread keeps one
// engine alive (so a drop never runs the last-engine shrinking GC) and builds
// and drops another per iteration. items_per_second across threads against
// the single-thread figure gives the scaling; "thread_max_ms" is each thread's
// slowest build, averaged over the threads.
void BM_ParallelSiteFlowBuilds(benchmark::State& state) {
  std::optional<RecipeEngine> keep = new_site_flow_engine();
  if (!keep) {
    state.SkipWithError("engine creation failed");
    return;
  }
  double slowest = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::optional<RecipeEngine> engine = new_site_flow_engine();
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    slowest = std::max(slowest, ms);
    if (!engine) {
      state.SkipWithError("engine creation failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["thread_max_ms"] = benchmark::Counter(slowest, benchmark::Counter::kAvgThreads);
  keep.reset();
}
BENCHMARK(BM_ParallelSiteFlowBuilds)->Threads(1)->Threads(16)->Iterations(100)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SmallCalls1000(benchmark::State& state) {
  std::optional<RecipeEngine> engine = new_recipe_engine();
  if (!engine) {
    state.SkipWithError("engine creation failed");
    return;
  }
  const json value = json::parse(R"({"carrier":"KMTC","reference":"ABC1234567"})");
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      auto n = call_serialized_byte_length(*engine, value);
      if (!n) {
        state.SkipWithError("call failed");
        return;
      }
      benchmark::DoNotOptimize(n);
    }
  }
}
BENCHMARK(BM_SmallCalls1000)->Unit(benchmark::kMillisecond);

void BM_LargeSerializedByteLength(benchmark::State& state) {
  std::optional<RecipeEngine> engine = new_recipe_engine();
  if (!engine) {
    state.SkipWithError("engine creation failed");
    return;
  }
  // About 1 MB of JSON: a captured response's rows.
  json rows = json::array();
  for (int i = 0; i < 6000; ++i) {
    rows.push_back({{"container", "TCLU" + std::to_string(1000000 + i)},
                    {"event", "Discharged from vessel \u00e9 " + std::to_string(i)},
                    {"location", {{"code", "KRPUS"}, {"name", "Busan"}}},
                    {"time", 1700000000000LL + i}});
  }
  const json value = {{"rows", rows}};
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto n = call_serialized_byte_length(*engine, value);
    if (!n) {
      state.SkipWithError("call failed");
      return;
    }
    bytes = *n;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LargeSerializedByteLength)->Unit(benchmark::kMillisecond);

}  // namespace
