#pragma once
// The carrier lookup service: the executors a lookup runs on (direct and
// site flow), the route lookup over the installed advertisement, and the
// tasks that run on the blocking pool: route, claim, run, release, serialise,
// store.
//
// The locks it takes (the flow registry, the in-flight registry, a
// LookupProgress, the diagnostics store) keep the app's lock order, written
// in src/THREADS.md.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "lookup/carrier_request.hpp"
#include "lookup/lookup_outcome.hpp"
#include "lookup/lookup_progress.hpp"
#include "lookup/lookup_registry.hpp"
#include "platform/clock.hpp"

namespace qv {

class AsyncRuntime;
class LookupDiagnostics;

// The execution word of the installed advertisement's route for a carrier
// code and query type ("native-direct" or "native-window"), or nullopt.
using RouteLookup =
    std::function<std::optional<std::string>(std::string_view carrier, const nlohmann::json& query_type)>;

// The two ways a lookup runs. A direct lookup answering not handled (its
// recipe offers no direct strategy) is run again as a site flow. The site
// flow receives the progress of a registered lookup (null for one-shot ones).
struct LookupExecutors {
  std::function<LookupOutcome(const LookupRequest&)> direct;
  std::function<LookupOutcome(const LookupRequest&, const std::shared_ptr<LookupProgress>&)> site_flow;
  // Told of an exception that escaped an executor ("<type>: <what>"); the
  // lookup still ends with "engine_unavailable". Empty: written to standard
  // error.
  std::function<void(const std::string& description)> unexpected_exception;
};

// The direct executor; the app adds the site flow's when it builds its service.
LookupExecutors default_lookup_executors();
// The route lookup over the compiled-in advertisement.
RouteLookup default_route_lookup();

// Everything a lookup touches, complete once built (its executors are never
// replaced afterwards). The app makes one in `run` and hands it down; tests
// build their own. Every job it starts on the run time holds the service.
struct LookupService {
  LookupService(const Clock& clock, std::shared_ptr<LookupDiagnostics> diagnostics,
                std::shared_ptr<InflightSites> inflight, std::shared_ptr<AsyncRuntime> runtime, RouteLookup routes,
                LookupExecutors executors);

  const Clock& clock;  // the system clock, or a test's
  std::shared_ptr<LookupDiagnostics> diagnostics;
  std::shared_ptr<InflightSites> inflight;
  std::shared_ptr<AsyncRuntime> runtime;
  RouteLookup routes;
  LookupExecutors executors;
  std::shared_ptr<LookupFlowRegistry> registry;
  std::atomic<std::uint64_t> next_generation{1};  // never reused, never wraps

  // The next generation (starting at 1), in one atomic step.
  std::uint64_t take_generation() { return next_generation.fetch_add(1); }
};

// The command's argument: a JSON value, or raw bytes when it is not JSON.
struct LookupPayload {
  std::optional<nlohmann::json> value;
  bool is_bytes() const { return !value.has_value(); }
};

// Validates the request, checks the route, claims the in-flight key, runs the
// lookup, releases the key and answers the outcome. Runs on the calling thread.
LookupOutcome perform_lookup(LookupService& service, const LookupRequest& request,
                             const std::shared_ptr<LookupProgress>& progress);

// Writes to standard error why a lookup of `request` ended
// "engine_unavailable": the engine failure it met (`cause`). The reference is
// left out.
void report_engine_failure(const LookupRequest& request, std::string_view cause);

// One-shot: the result record, or the request error word.
std::variant<nlohmann::json, LookupRequestError> run_single_lookup(LookupService& service,
                                                                   const LookupPayload& payload);

// A registered lookup's task.
struct LookupFlowTask {
  std::string request_id;
  std::string generation;
  nlohmann::json request;
  std::shared_ptr<LookupProgress> progress;
  std::shared_ptr<LookupFlowRegistry> registry;
};

// Runs the lookup and stores its result (with "stages") in the flow, when the
// registry still holds the request id with this generation.
void run_lookup_flow(LookupService& service, LookupFlowTask task);
// Hands the task to the blocking pool; the caller does not wait for it.
void spawn_lookup_flow_task(const std::shared_ptr<LookupService>& service, LookupFlowTask task);

}  // namespace qv
