// Engine host costs: building each engine kind (median and max over single
// builds), builds on 16 threads at once, each kind side by side with a fresh
// Node `vm` context evaluating the same texts, 1,000 small calls, and one
// large serializedByteLength call.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/packaged_scripts.hpp"
#include "node_child.hpp"
#include "engine/recipe_engine.hpp"
#include "support/url_corpus.hpp"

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
      state.SkipWithError(("engine creation failed: " + last_engine_creation_failure()).c_str());
      return;
    }
    // Dropping the thread's last engine runs a full GC; not part of the build.
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
}

void BM_NewRecipeEngine(benchmark::State& state) { build(state, [] { return new_recipe_engine(); }); }
void BM_NewSiteFlowEngine(benchmark::State& state) { build(state, [] { return new_site_flow_engine(); }); }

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
// engine alive (so a drop never runs the last-engine full GC) and builds
// and drops another per iteration. "scaling" is the builds per second of all
// threads against the 1-thread run's (target: at least 6 with 16 threads on 8
// cores); "max_ms" is the slowest single build of any thread (target: under
// 100 ms).
std::atomic<double> g_slowest_ms{0};
double g_single_thread_rate = 0;
std::chrono::steady_clock::time_point g_parallel_start;

void BM_ParallelSiteFlowBuilds(benchmark::State& state) {
  std::optional<RecipeEngine> keep = new_site_flow_engine();
  if (!keep) {
    state.SkipWithError(("engine creation failed: " + last_engine_creation_failure()).c_str());
    return;
  }
  if (state.thread_index() == 0) {
    g_slowest_ms = 0;
    g_parallel_start = std::chrono::steady_clock::now();
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::optional<RecipeEngine> engine = new_site_flow_engine();
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    double seen = g_slowest_ms.load();
    while (ms > seen && !g_slowest_ms.compare_exchange_weak(seen, ms)) {
    }
    if (!engine) {
      state.SkipWithError(("engine creation failed: " + last_engine_creation_failure()).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Every thread has finished its iterations here (the loop ends together).
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_parallel_start).count();
    const double rate = static_cast<double>(state.iterations()) * state.threads() / seconds;
    if (state.threads() == 1) g_single_thread_rate = rate;
    state.counters["max_ms"] = g_slowest_ms.load();
    if (g_single_thread_rate > 0) state.counters["scaling"] = rate / g_single_thread_rate;
  }
  keep.reset();
}
BENCHMARK(BM_ParallelSiteFlowBuilds)->Threads(1)->Threads(16)->Iterations(100)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Node side by side: `node bench/engine_node.js DIR` builds a fresh vm context
// with the same texts per request.
class NodeBuilds {
 public:
  NodeBuilds(const std::filesystem::path& node, const std::string& dir)
      : node_({node.string(), QV_ENGINE_NODE_SCRIPT, dir}) {}

  // Milliseconds of one build of `kind`; the error text when Node failed.
  std::optional<double> build(const char* kind, std::string& error) {
    if (!node_.started()) {
      error = "node did not start";
      return std::nullopt;
    }
    const std::optional<std::string> line = node_.ask(kind);
    if (!line) {
      error = "node ended";
      return std::nullopt;
    }
    const std::optional<double> ns = qv::bench::leading_number(*line);
    if (!ns) {
      error = *line;
      return std::nullopt;
    }
    return *ns / 1e6;
  }

 private:
  qv::bench::NodeChild node_;
};

// The compiled-in texts, written where Node reads them: the prelude, the
// recipe engine's scripts, then the site-flow scripts.
std::string write_engine_texts() {
  char dir[] = "/tmp/engine-bench-XXXXXX";
  if (!::mkdtemp(dir)) return {};
  auto write = [&](const std::string& name, std::string_view text) {
    std::FILE* f = std::fopen((std::string(dir) + "/" + name).c_str(), "wb");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  write("prelude.js", qv::request_web_globals_script());
  const qv::PackagedScripts& packaged = qv::packaged_scripts();
  const std::size_t recipe[] = {qv::PackagedScripts::kCarrierRecipes, qv::PackagedScripts::kRequestShapes,
                                qv::PackagedScripts::kRecipeRuntime};
  for (std::size_t i = 0; i < std::size(recipe); ++i) write("recipe-" + std::to_string(i) + ".js", packaged[recipe[i]]);
  const auto& flows = qv::site_flow_scripts();
  for (std::size_t i = 0; i < flows.size(); ++i) write("site-flow-" + std::to_string(i) + ".js", flows[i]);
  return dir;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One engine build against one Node context build, taken in turn so that each
// pair runs under the same load. Counters: "ms" (our median), "max_ms" (our
// slowest build), "node_ms" (Node's median) and "ours_over_node", the median
// of the rounds' ratios (target: at most 1). With `keep_one`, one engine
// stays alive on the thread, so a drop never runs the last-engine full
// GC; without it each engine is the thread's last and is dropped, as the app
// does.
template <class Make>
void engine_vs_node(benchmark::State& state, Make make, const char* kind, bool keep_one) {
  static const std::string dir = write_engine_texts();
  const auto node_path = qv::testing::find_node();
  std::optional<NodeBuilds> node;
  if (node_path && !dir.empty()) node.emplace(*node_path, dir);
  std::optional<RecipeEngine> keep;
  if (keep_one) {
    keep = make();
    if (!keep) {
      state.SkipWithError(("engine creation failed: " + last_engine_creation_failure()).c_str());
      return;
    }
  }
  constexpr int kRounds = 60;
  std::vector<double> ours, theirs, ratios;
  std::string node_error;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      auto start = std::chrono::steady_clock::now();
      std::optional<RecipeEngine> engine = make();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (!engine) {
        state.SkipWithError(("engine creation failed: " + last_engine_creation_failure()).c_str());
        return;
      }
      engine.reset();
      ours.push_back(ms);
      if (node && node_error.empty()) {
        if (auto theirs_ms = node->build(kind, node_error)) {
          theirs.push_back(*theirs_ms);
          ratios.push_back(ms / *theirs_ms);
        }
      }
    }
    state.SetIterationTime(median_of(ours) / 1e3);
  }
  state.counters["ms"] = median_of(ours);
  state.counters["max_ms"] = *std::max_element(ours.begin(), ours.end());
  if (!node) {
    state.SetLabel("node not found: no Node side");
  } else if (!node_error.empty()) {
    state.SetLabel("node failed: " + node_error);
  } else {
    state.counters["node_ms"] = median_of(theirs);
    state.counters["ours_over_node"] = median_of(ratios);
  }
}

void BM_RecipeEngineVsNode(benchmark::State& state) {
  engine_vs_node(state, [] { return new_recipe_engine(); }, "recipe", true);
}
void BM_SiteFlowEngineVsNode(benchmark::State& state) {
  engine_vs_node(state, [] { return new_site_flow_engine(); }, "site-flow", true);
}
void BM_RecipeEngineDroppedVsNode(benchmark::State& state) {
  engine_vs_node(state, [] { return new_recipe_engine(); }, "recipe", false);
}
void BM_SiteFlowEngineDroppedVsNode(benchmark::State& state) {
  engine_vs_node(state, [] { return new_site_flow_engine(); }, "site-flow", false);
}
BENCHMARK(BM_RecipeEngineVsNode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiteFlowEngineVsNode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecipeEngineDroppedVsNode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiteFlowEngineDroppedVsNode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 1,000 small calls (serializedByteLength of a small object) against Node
// making the same calls with the same JSON text in and out, taken in turn:
// "us_per_call", "node_us_per_call" and "ours_over_node", the median of the
// rounds' ratios (target: at most 1.5).
void BM_SmallCallsVsNode(benchmark::State& state) {
  static const std::string dir = write_engine_texts();
  const auto node_path = qv::testing::find_node();
  std::optional<qv::bench::NodeChild> node;
  if (node_path && !dir.empty()) node.emplace(std::vector<std::string>{node_path->string(), QV_ENGINE_NODE_SCRIPT, dir});
  std::optional<RecipeEngine> engine = new_recipe_engine();
  if (!engine) {
    state.SkipWithError("engine creation failed");
    return;
  }
  const json value = json::parse(R"({"carrier":"KMTC","reference":"ABC1234567"})");
  const std::string request = "calls " + value.dump();
  constexpr int kRounds = 30;
  std::vector<double> ours, theirs, ratios;
  std::string node_error;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 1000; ++i) {
        auto n = call_serialized_byte_length(*engine, value);
        if (!n) {
          state.SkipWithError("call failed");
          return;
        }
        benchmark::DoNotOptimize(n);
      }
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 1000;
      ours.push_back(us);
      if (node && node->started() && node_error.empty()) {
        const std::optional<std::string> line = node->ask(request);
        const std::optional<double> ns = line ? qv::bench::leading_number(*line) : std::nullopt;
        if (!ns) {
          node_error = line ? *line : "node ended";
        } else {
          theirs.push_back(*ns / 1e6);
          ratios.push_back(us / (*ns / 1e6));
        }
      }
    }
    state.SetIterationTime(median_of(ours) * 1000 / 1e6);
  }
  state.counters["us_per_call"] = median_of(ours);
  if (!node) {
    state.SetLabel("node not found: no Node side");
  } else if (!node_error.empty()) {
    state.SetLabel("node failed: " + node_error);
  } else {
    state.counters["node_us_per_call"] = median_of(theirs);
    state.counters["ours_over_node"] = median_of(ratios);
  }
}
BENCHMARK(BM_SmallCallsVsNode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
