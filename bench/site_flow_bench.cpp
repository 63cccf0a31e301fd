// Host overhead of one site-flow lookup without page time: the set-up in a
// fresh engine, the flow start, the carrier window on the fake shell, one
// capture judged in a fresh engine, the diagnostics and the clean-up. The page
// answers at the first poll pass. Target: under 20 ms median.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/assets.hpp"
#include "engine/recipe_engine.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "site_flow/capture_judging.hpp"
#include "site_flow/site_flow_run.hpp"
#include "support/fake_shell.hpp"

namespace {

using nlohmann::json;

const bool kStarted = [] {
  qv::engine::process_init();
  return true;
}();

qv::LookupRequest maersk_request() {
  qv::LookupRequest request;
  request.carrier = qv::CarrierCode::MAERSK;
  request.query_type = qv::QueryType::Bl;
  request.reference = "123456789";
  return request;
}

json maersk_answer() {
  return {{"capabilities", {"sanitized-portable-recipe-target-dom-v1"}},
          {"contentType", "application/json"},
          {"method", "GET"},
          {"payload", {{"containers", json::array({"MSKU1234567"})}}},
          {"status", 200},
          {"url", std::string(qv::origin_of("api.MAERSK")) + "/synergy/tracking/123456789?operator=MAEU"}};
}

void BM_SiteFlowHostOverhead(benchmark::State& state) {
  qv::shell::FakeShell shell(qv::system_clock());
  qv::LookupDiagnostics diagnostics(qv::system_clock());
  // Handles to the bench's own shell and store, which outlive its threads.
  qv::site_flow::SiteFlowApp app{std::shared_ptr<qv::shell::Shell>(std::shared_ptr<void>(), &shell),
                                 std::make_shared<qv::site_flow::Flows>(),
                                 std::shared_ptr<qv::LookupDiagnostics>(std::shared_ptr<void>(), &diagnostics)};
  const json answer = maersk_answer();
  const qv::site_flow::PollPass poll = [&](const qv::site_flow::FlowRunContext&) -> std::optional<qv::LookupErrorCode> {
    std::lock_guard lock(app.flows->mutex);
    auto& flow = *app.flows->slot;
    if (!flow.stopped) {
      flow.events.send(qv::site_flow::FlowEvent{flow.label, qv::site_flow::event::Capture{answer}});
      flow.stopped = true;
    }
    return std::nullopt;
  };
  for (auto _ : state) {
    auto progress = qv::new_lookup_progress();
    const auto outcome = qv::site_flow::run_site_flow_lookup(app, maersk_request(), progress, poll);
    if (!std::holds_alternative<qv::CarrierCapture>(outcome.kind)) {
      state.SkipWithError("the lookup did not answer with its capture");
      return;
    }
  }
}
BENCHMARK(BM_SiteFlowHostOverhead)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SetUpOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv::site_flow::prepare_site_flow(maersk_request()));
}
BENCHMARK(BM_SetUpOnly)->Unit(benchmark::kMillisecond);

void BM_JudgeResponseCapture(benchmark::State& state) {
  auto prepared = qv::site_flow::prepare_site_flow(maersk_request());
  const auto rules = qv::site_flow::capture_rules(std::get<qv::site_flow::FlowSettings>(prepared));
  const json answer = maersk_answer();
  for (auto _ : state) benchmark::DoNotOptimize(qv::site_flow::validate_site_flow_captures(answer, rules, {}));
}
BENCHMARK(BM_JudgeResponseCapture)->Unit(benchmark::kMillisecond);

}  // namespace
