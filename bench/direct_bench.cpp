// One direct lookup against the loopback fixture beside the bare libcurl
// transfer of the same request, in the same run. Target: the lookup (engine
// work included) under 1.5 times the bare transfer.
//
// Needs the CKL API host on a TLS fixture with a trusted test CA: run it
// through the end-to-end launcher, which starts the fixture:
//   tests/e2e/launch.sh build/direct_bench bench/direct_bench.py
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <string>

#include "base/assets.hpp"
#include "engine/recipe_engine.hpp"
#include "lookup/direct/direct_lookup.hpp"

namespace {

using namespace qv;

const bool kStarted = [] {
  engine::process_init();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return true;
}();

const char* kBody =
    R"({"reqMeta":{"PRGCOD":"WESSUP411","LOGINYN":"N"},"reqData":{"INBNO":"ABC1234567","INTYP":"BNO","LANG":"","CNO":""}})";

size_t keep(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The container request of the lookup, sent with libcurl and nothing else.
void BM_BareTransfer(benchmark::State& state) {
  const std::string url = std::string(origin_of("api.CKL")) + "/action/sup.WESSUP411.WESSUP411R02";
  for (auto _ : state) {
    CURL* c = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const char* h : {"accept: application/json", "accept-language: ko-KR,ko;q=0.9,en-US;q=0.8,en;q=0.7",
                          "cache-control: no-cache", "content-type: application/json; charset=UTF-8",
                          "pragma: no-cache", "accept-encoding: identity", "Expect:"}) {
      headers = curl_slist_append(headers, h);
    }
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    const CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK || body.empty()) {
      state.SkipWithError("the fixture did not answer (run through tests/e2e/launch.sh)");
      return;
    }
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_BareTransfer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole direct lookup: engine, scripts, checks, the same request, envelope.
void BM_DirectLookup(benchmark::State& state) {
  const LookupRequest request{CarrierCode::CKL, QueryType::Bl, "ABC1234567"};
  for (auto _ : state) {
    LookupOutcome outcome = run_direct_lookup(request);
    if (!std::holds_alternative<CarrierCapture>(outcome.kind)) {
      state.SkipWithError("the lookup did not capture (run through tests/e2e/launch.sh)");
      return;
    }
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_DirectLookup)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same lookup with the transport answered in memory: the host's own part.
void BM_DirectLookupWithoutTransport(benchmark::State& state) {
  const LookupRequest request{CarrierCode::CKL, QueryType::Bl, "ABC1234567"};
  DirectLookupOptions options;
  options.send = [](const RequestSpec&, std::uint64_t, std::chrono::steady_clock::duration,
                    LookupFailureDiagnostics&) -> DirectSendResult {
    DirectResponse r;
    r.status = 200;
    r.content_type = "application/json";
    r.body = R"({"list":[{"CNTR":"ABCU1234567"}]})";
    r.text = r.body;
    return r;
  };
  for (auto _ : state) {
    LookupOutcome outcome = run_direct_lookup(request, options);
    if (!std::holds_alternative<CarrierCapture>(outcome.kind)) {
      state.SkipWithError("the lookup did not capture");
      return;
    }
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_DirectLookupWithoutTransport)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
