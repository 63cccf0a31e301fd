// Document port costs on the UI thread: one drain answer of 8 packets that
// together fill the byte limit (about 1 MB, the most a page may have
// waiting), an answer of 8 packets of 1 MB each (refused by its length),
// building the site-flow engine that a WHL message needs and the whole
// call_whl_site_flow of such a message.
#include <benchmark/benchmark.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "engine/recipe_engine.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "site_flow/capture_messages.hpp"
#include "site_flow/document_port.hpp"
#include "support/fake_carrier_page.hpp"
#include "support/fake_shell.hpp"

namespace {

using nlohmann::json;
using namespace qv;
using namespace qv::site_flow;
using namespace std::chrono_literals;

constexpr const char* kStart = "https://www.carrier.test/track";

struct Bench {
  shell::FakeShell shell;
  LookupDiagnostics diagnostics{shell.clock()};
  std::shared_ptr<Flows> flows = std::make_shared<Flows>();
  // Handles to the bench's own shell and store, which outlive its threads.
  SiteFlowApp app{std::shared_ptr<qv::shell::Shell>(std::shared_ptr<void>(), &shell), flows,
                  std::shared_ptr<qv::LookupDiagnostics>(std::shared_ptr<void>(), &diagnostics)};
  std::optional<FlowEventReceiver> events;
  std::shared_ptr<PendingDrains> pending = std::make_shared<PendingDrains>();
  std::string label = "carrier-kmtc-0";

  Bench() {
    FlowSettings s;
    s.carrier = "KMTC";
    s.reference = "ABCU1234567";
    s.start_url = *web::parse_url(kStart);
    s.allowed_page_origins = {"https://www.carrier.test"};
    s.flow_budget = 90s;
    s.query_type = "cntr";
    auto [tx, rx] = make_channel<FlowEvent>();
    events.emplace(std::move(rx));
    std::lock_guard lock(flows->mutex);
    flows->slot = make_flow(label, tx, s, shell.clock().steady_now(), diagnostics, shell.clock());
    FlowDocument d = initial_flow_document(s.start_url);
    d.document_id = 1;
    d.bound = d.load_finished = d.script_installed = d.installed_once = true;
    flows->slot->documents[label] = d;
    shell.run_on_ui([&] {
      shell::WebviewOptions o;
      o.label = label;
      std::string error;
      shell.create_webview(o, &error);
    });
  }

  std::string answer(std::size_t packet_bytes) {
    json messages = json::array();
    for (std::uint64_t i = 1; i <= 8; ++i) {
      json message = {{"kind", "dom"}, {"document", 1}, {"result", {{"html", std::string(packet_bytes, 'x')}}}};
      messages.push_back({{"sequence", i},
                          {"packet", {{"kind", "relay"}, {"requestId", label}, {"document", 1}, {"message", message}}}});
    }
    return json{{"document", 1}, {"url", kStart}, {"messages", messages}}.dump();
  }

  void run(benchmark::State& state, const std::string& text) {
    DrainCallback cb{app, label, label, pending, 1, ""};
    std::optional<std::string> result = text;
    for (auto _ : state) {
      // Only the handling itself, timed on the UI thread.
      std::chrono::steady_clock::duration spent{};
      shell.run_on_ui([&] {
        auto begin = std::chrono::steady_clock::now();
        handle_drain_result(cb, result);
        spent = std::chrono::steady_clock::now() - begin;
      });
      state.SetIterationTime(std::chrono::duration<double>(spent).count());
      shell.wait_idle();
      while (events->try_recv()) {
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  }
};

void BM_DrainOfEightPacketsFillingTheLimit(benchmark::State& state) {
  Bench b;
  std::string text = b.answer(1010000 / 8 - 200);
  b.run(state, text);
}
BENCHMARK(BM_DrainOfEightPacketsFillingTheLimit)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_DrainOfEightPacketsOfOneMegabyte(benchmark::State& state) {
  Bench b;
  std::string text = b.answer(1 << 20);
  b.run(state, text);
}
BENCHMARK(BM_DrainOfEightPacketsOfOneMegabyte)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

// What a WHL "ready" or "resubmit" costs the UI thread before its call: a
// fresh site-flow engine.
void BM_SiteFlowEngineForOneMessage(benchmark::State& state) {
  engine::process_init();
  for (auto _ : state) {
    auto engine = engine::new_site_flow_engine();
    benchmark::DoNotOptimize(engine.has_value());
  }
}
BENCHMARK(BM_SiteFlowEngineForOneMessage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole of what a WHL "ready" or "resubmit" blocks the UI thread with:
// call_whl_site_flow builds its engine, asks "pageStage" and drops the engine.
// Repeated so that the median of the runs is reported beside the mean.
void BM_CallWhlSiteFlowPageStage(benchmark::State& state) {
  engine::process_init();
  const std::vector<json> args = {"https://www.wanhai.com/views/cargo_track_v2/cargoTrack.xhtml", "bl", "012G345678",
                                  nullptr};
  const FlowSettings shipped;  // engines built as the app builds them
  for (auto _ : state) {
    auto stage = call_whl_site_flow(shipped, "pageStage", args);
    if (!stage || !stage->is_string()) state.SkipWithError("pageStage gave no stage word");
    benchmark::DoNotOptimize(stage);
  }
}
BENCHMARK(BM_CallWhlSiteFlowPageStage)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace
