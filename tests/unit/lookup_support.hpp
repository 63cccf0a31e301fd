#pragma once
// Shared pieces of the lookup service tests: a scratch folder, a service with
// its own registries, store, run time and manual clock, and executors whose
// lookups a test can hold open and release.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "lookup/carrier_command.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "lookup/lookup_service.hpp"
#include "support/fake_shell.hpp"

namespace qv::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-lookup-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Lookups that wait until the test lets them end, answering a set outcome.
class HeldExecutors {
 public:
  // Counts of started lookups per executor.
  int direct_calls() const {
    std::lock_guard l(m_);
    return direct_calls_;
  }
  int site_calls() const {
    std::lock_guard l(m_);
    return site_calls_;
  }
  int running() const {
    std::lock_guard l(m_);
    return running_;
  }
  // Waits until `n` lookups are running (held).
  bool wait_running(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return running_ >= n; });
  }
  void hold(bool on) {
    std::lock_guard l(m_);
    held_ = on;
    cv_.notify_all();
  }
  void release_all() { hold(false); }

  // The outcome the next lookups answer (by executor).
  std::function<LookupOutcome(const LookupRequest&)> direct_outcome = [](const LookupRequest&) {
    return LookupOutcome::error(LookupErrorCode::Timeout);
  };
  std::function<LookupOutcome(const LookupRequest&, const std::shared_ptr<LookupProgress>&)> site_outcome =
      [](const LookupRequest&, const std::shared_ptr<LookupProgress>&) {
        return LookupOutcome::error(LookupErrorCode::ChallengeRequired);
      };

  // Runs when a site flow starts, before it is held (binding, first stages).
  std::function<void(const std::shared_ptr<LookupProgress>&)> site_started;

  LookupExecutors executors() {
    LookupExecutors e;
    e.direct = [this](const LookupRequest& r) {
      enter(direct_calls_);
      auto out = direct_outcome(r);
      leave();
      return out;
    };
    e.site_flow = [this](const LookupRequest& r, const std::shared_ptr<LookupProgress>& p) {
      if (site_started && p) site_started(p);
      enter(site_calls_);
      auto out = site_outcome(r, p);
      leave();
      return out;
    };
    // An executor that throws is a fault of the code under test.
    e.unexpected_exception = [](const std::string& what) { ADD_FAILURE() << "executor threw " << what; };
    return e;
  }

 private:
  void enter(int& counter) {
    std::unique_lock l(m_);
    ++counter;
    ++running_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_; });
  }
  void leave() {
    std::lock_guard l(m_);
    --running_;
    cv_.notify_all();
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  int direct_calls_ = 0;
  int site_calls_ = 0;
  int running_ = 0;
  bool held_ = false;
};

// Routes from a small table: carrier + query type word -> execution.
inline RouteLookup table_routes(std::map<std::string, std::string> table) {
  return [table](std::string_view carrier, const nlohmann::json& query_type) -> std::optional<std::string> {
    if (!query_type.is_string()) return std::nullopt;
    auto it = table.find(std::string(carrier) + "/" + query_type.get<std::string>());
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

// A service with everything of its own; the diagnostics file lives in a
// scratch folder.
struct ServiceFixture {
  explicit ServiceFixture(RouteLookup routes = table_routes({{"HLC/bl", "native-window"},
                                                             {"HLC/booking", "native-window"},
                                                             {"CMA/bl", "native-window"},
                                                             {"KMTC/bl", "native-direct"}}))
      : service(clock, diagnostics_part, inflight_part, runtime_part, std::move(routes), held.executors()) {
    diagnostics.load(dir.path());
  }
  ~ServiceFixture() {
    held.release_all();
    runtime.wait_idle();
  }

  nlohmann::json file_attempts() const {
    diagnostics.flush();
    return nlohmann::json::parse(read_text(dir.path() / kDiagnosticsFileName));
  }

  TempDir dir;
  shell::ManualClock clock;
  // The parts the service shares, owned here as the app owns its own.
  std::shared_ptr<LookupDiagnostics> diagnostics_part = std::make_shared<LookupDiagnostics>(clock);
  std::shared_ptr<InflightSites> inflight_part = std::make_shared<InflightSites>();
  std::shared_ptr<AsyncRuntime> runtime_part = std::make_shared<AsyncRuntime>(std::chrono::milliseconds(200));
  LookupDiagnostics& diagnostics = *diagnostics_part;
  InflightSites& inflight = *inflight_part;
  AsyncRuntime& runtime = *runtime_part;
  HeldExecutors held;
  LookupService service;

  // The service as the command takes it; the fixture keeps it alive and waits
  // for its jobs before it ends.
  std::shared_ptr<LookupService> service_handle() { return {std::shared_ptr<void>(), &service}; }
};

inline nlohmann::json request_json(std::string carrier, std::string query_type, std::string reference) {
  return nlohmann::json{{"carrier", carrier}, {"queryType", query_type}, {"reference", reference}};
}

}  // namespace qv::testing
