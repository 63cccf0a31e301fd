// Lookup service costs: rewriting the diagnostics file at its full size, next
// to a plain write + fsync + rename of the same bytes; the latency of a
// progress poll while the file is rewritten without pause; validating plus
// serialising 10,000 requests.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "lookup/carrier_command.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "lookup/lookup_service.hpp"
#include "lookup/carrier_request.hpp"
#include "base/async_runtime.hpp"
#include "base/config.hpp"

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

// The floor a save is held against: the same bytes written to a temporary
// file, fsynced and renamed over the target, in the same folder.
void plain_write(const fs::path& dir, const std::string& bytes) {
  const fs::path temp = dir / "plain.tmp";
  const fs::path target = dir / "plain.json";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) std::abort();
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) std::abort();
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) std::abort();
}

std::string read_file(const fs::path& path) {
  std::string text(fs::file_size(path), '\0');
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f || std::fread(text.data(), 1, text.size(), f) != text.size()) std::abort();
  std::fclose(f);
  return text;
}

void BM_PlainWriteFsyncRename(benchmark::State& state) {
  ScratchDir dir;
  qv::LookupDiagnostics store;
  fill(store, dir.path);
  const std::string bytes = read_file(dir.path / qv::kDiagnosticsFileName);
  for (auto _ : state) plain_write(dir.path, bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainWriteFsyncRename)->Unit(benchmark::kMillisecond);

// A save and a plain write of the same bytes in turn, so that both see the
// same disk and load: "ratio" is the median save over the median plain write.
void BM_DiagnosticsSaveAgainstPlainWrite(benchmark::State& state) {
  ScratchDir dir;
  qv::LookupDiagnostics store;
  fill(store, dir.path);
  const std::string bytes = read_file(dir.path / qv::kDiagnosticsFileName);
  std::vector<double> save_ms, plain_ms;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = Clock::now();
    store.save();
    auto t1 = Clock::now();
    plain_write(dir.path, bytes);
    auto t2 = Clock::now();
    save_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    plain_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double save = median(save_ms), plain = median(plain_ms);
  state.counters["save_ms"] = save;
  state.counters["plain_ms"] = plain;
  state.counters["ratio"] = save / plain;
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DiagnosticsSaveAgainstPlainWrite)->Unit(benchmark::kMillisecond)->Iterations(200);

// Lookups that answer at once, except the one whose reference is "HOLD",
// which runs until the benchmark ends.
struct PollExecutors {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  qv::LookupExecutors executors() {
    qv::LookupExecutors e;
    e.direct = [](const qv::LookupRequest&) { return qv::LookupOutcome::error(qv::LookupErrorCode::Timeout); };
    e.site_flow = [this](const qv::LookupRequest& r, const std::shared_ptr<qv::LookupProgress>&) {
      if (r.reference == "HOLD") {
        std::unique_lock l(m);
        cv.wait(l, [&] { return release; });
      }
      return qv::LookupOutcome::error(qv::LookupErrorCode::Timeout);
    };
    return e;
  }
  void end() {
    std::lock_guard l(m);
    release = true;
    cv.notify_all();
  }
};

json call(qv::LookupService& service, const json& payload) {
  qv::shell::CommandCall c;
  c.command = "lookup_carrier";
  c.payload_json = payload.dump();
  c.frame_url = std::string(qv::config::product_origin()) + "/mini";
  c.is_main_frame = true;
  json answer;
  // The bench keeps the service alive and waits for its jobs.
  qv::lookup_carrier(std::shared_ptr<qv::LookupService>(std::shared_ptr<void>(), &service), c,
                     [&](qv::LookupCommandAnswer a) { answer = a.value; });
  return answer;
}

// Progress polls of a running lookup while another thread keeps the full
// store's file being rewritten: it registers lookups (each opens an attempt
// under the registry lock) and records events, without pause. Reports the
// poll latency's percentiles in microseconds.
void BM_ProgressPollDuringRewrites(benchmark::State& state) {
  ScratchDir dir;
  auto store_part = std::make_shared<qv::LookupDiagnostics>();
  qv::LookupDiagnostics& store = *store_part;
  fill(store, dir.path);
  PollExecutors held;
  qv::LookupService service(
      qv::system_clock(), store_part, std::make_shared<qv::InflightSites>(),
      std::make_shared<qv::AsyncRuntime>(std::chrono::milliseconds(200)),
      [](std::string_view, const json&) { return std::optional<std::string>("native-window"); }, held.executors());
  const json request{{"requestId", "poll"}, {"carrier", "HLC"}, {"queryType", "bl"}, {"reference", "HOLD"}};
  const json accepted = call(service, request);
  if (!accepted.value("ok", false)) std::abort();
  json poll = request;
  poll["action"] = "progress";
  poll["generation"] = accepted["generation"];

  std::atomic<bool> stop{false};
  std::atomic<long> churned{0};
  std::thread churn([&] {
    for (long n = 0; !stop.load(); ++n) {
      call(service, json{{"requestId", "churn-" + std::to_string(n % 8)},
                         {"carrier", "CMA"},
                         {"queryType", "bl"},
                         {"reference", "R" + std::to_string(n)}});
      store.record_event("poll", "stage", n % 2 ? "odd" : "even");
      churned.fetch_add(1);
    }
  });
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    json answer = call(service, poll);
    auto t1 = std::chrono::steady_clock::now();
    if (!answer.value("ok", false)) std::abort();
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    // Polls come from a page a few times a second; here every 100 us, so that
    // many land during a rewrite.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  stop.store(true);
  churn.join();
  held.end();
  service.runtime->wait_idle();
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
  state.counters["churn_rounds"] = static_cast<double>(churned.load());
}
BENCHMARK(BM_ProgressPollDuringRewrites)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
