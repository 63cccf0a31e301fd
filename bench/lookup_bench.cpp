// Lookup service costs: rewriting the diagnostics file at its full size (every
// event rewrites it under the store lock), and validating plus serialising
// 10,000 requests.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "lookup/carrier_command.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "lookup/carrier_lookup.hpp"
#include "lookup/carrier_request.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct ScratchDir {
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "qv-lookup-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// A store at its bounds, written as a previous run's file and loaded: 8
// attempts of 192 events with 96-byte point words. The last attempt is opened
// in this run so that events can be recorded into it.
void fill(qv::LookupDiagnostics& store, const fs::path& dir) {
  json attempts = json::array();
  for (int a = 0; a < 7; ++a) {
    json events = json::array();
    for (int e = 0; e < 192; ++e) {
      std::string point = std::to_string(e) + "-";
      point += std::string(96 - point.size(), 'p');
      events.push_back(json{{"atMs", 1700000000000 + e}, {"event", "page_load_finished_document_port"},
                            {"point", point}});
    }
    attempts.push_back(json{{"appVersion", "0.2.38"},
                            {"attemptId", "native-1700000000000-" + std::to_string(a + 1)},
                            {"carrier", "MAERSK"},
                            {"events", events},
                            {"startedAtMs", 1700000000000}});
  }
  std::FILE* f = std::fopen((dir / qv::kDiagnosticsFileName).c_str(), "wb");
  std::string text = attempts.dump();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  store.load(dir);
  store.begin_attempt("request-7", "MAERSK", "8");
  for (int e = 1; e < 192; ++e) {
    std::string point = std::to_string(e) + "-";
    point += std::string(96 - point.size(), 'p');
    store.record_event("request-7", "page_load_finished_document_port", point);
  }
}

void BM_DiagnosticsSaveFullStore(benchmark::State& state) {
  ScratchDir dir;
  qv::LookupDiagnostics store;
  fill(store, dir.path);
  auto bytes = fs::file_size(dir.path / qv::kDiagnosticsFileName);
  for (auto _ : state) store.save();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DiagnosticsSaveFullStore)->Unit(benchmark::kMillisecond);

void BM_DiagnosticsRecordEventFullStore(benchmark::State& state) {
  ScratchDir dir;
  qv::LookupDiagnostics store;
  fill(store, dir.path);
  int n = 0;
  for (auto _ : state) {
    // Alternating points so that no event is a repeat of the last one.
    store.record_event("request-7", "stage", (n++ % 2) ? "odd" : "even");
  }
}
BENCHMARK(BM_DiagnosticsRecordEventFullStore)->Unit(benchmark::kMillisecond);

std::vector<std::string> request_texts() {
  std::vector<std::string> texts;
  texts.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    json r{{"carrier", std::string(qv::kCarrierCodes[i % 29])},
           {"queryType", i % 3 == 0 ? "bl" : i % 3 == 1 ? "booking" : "cntr"},
           {"reference", "  REF" + std::to_string(i) + "  "}};
    if (i % 10 == 0) r["carrier"] = " hlc ";
    if (i % 17 == 0) r["reference"] = std::string(300, 'A');
    texts.push_back(r.dump());
  }
  return texts;
}

void BM_ValidateAndSerialise10kRequests(benchmark::State& state) {
  std::vector<std::string> texts = request_texts();
  qv::CarrierCapture capture;
  capture.status = 200;
  capture.content_type = "application/json";
  capture.elapsed_ms = 1500;
  capture.strategy_id = "hlc-extension-site-flow";
  capture.strategy = qv::SiteFlowStrategy{{"capture.dom", "page.form"}, json{{"rows", json::array({1, 2, 3})}},
                                          "https://example.invalid/track", std::nullopt, std::nullopt, "list"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& text : texts) {
      qv::LookupPayload payload = qv::read_lookup_payload(text);
      auto parsed = qv::parse_lookup_request(*payload.value);
      qv::LookupOutcome outcome = std::holds_alternative<qv::LookupRequest>(parsed)
                                      ? qv::LookupOutcome::capture(capture)
                                      : qv::LookupOutcome::error(qv::LookupErrorCode::InvalidReference);
      std::string out = qv::to_compact_json(qv::lookup_outcome_to_json(outcome));
      bytes += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ValidateAndSerialise10kRequests)->Unit(benchmark::kMillisecond);

}  // namespace
