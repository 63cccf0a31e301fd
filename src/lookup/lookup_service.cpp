/*
 * Runs one carrier lookup end to end on the calling thread. The route lookup picks an execution
 * word, and perform_lookup claims the in-flight key, runs the direct or site-flow executor through
 * run_route, then releases or keeps the key according to window clean-up. run_single_lookup
 * serialises that outcome for a one-shot command. run_lookup_flow, started on the runtime by
 * spawn_lookup_flow_task, stores it in the flow registry only while its generation is current.
 * Escaped exceptions and thread-local engine failures both end as outcomes.
 */
#include "lookup/lookup_service.hpp"

#include <cstdio>

#include "base/async_runtime.hpp"
#include "base/fatal.hpp"
#include "engine/recipe_engine.hpp"
#include "lookup/advertisement.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "lookup/direct/direct_lookup.hpp"

namespace qv {

using nlohmann::json;

LookupExecutors default_lookup_executors() {
  // The site flow lives above this layer: the app adds its executor when it
  // builds the service; without one a lookup routed to it ends with
  // "engine_unavailable".
  LookupExecutors executors;
  executors.direct = [](const LookupRequest& request) { return run_direct_lookup(request); };
  return executors;
}

RouteLookup default_route_lookup() {
  return [](std::string_view carrier, const json& query_type) { return find_native_route(carrier, query_type); };
}

LookupService::LookupService(const Clock& clock_, std::shared_ptr<LookupDiagnostics> diagnostics_,
                             std::shared_ptr<InflightSites> inflight_, std::shared_ptr<AsyncRuntime> runtime_,
                             RouteLookup routes_, LookupExecutors executors_)
    : clock(clock_),
      diagnostics(std::move(diagnostics_)),
      inflight(std::move(inflight_)),
      runtime(std::move(runtime_)),
      routes(std::move(routes_)),
      executors(std::move(executors_)),
      registry(new_lookup_flow_registry()) {}

namespace {

LookupOutcome run_site_flow(LookupService& service, const LookupRequest& request,
                            const std::shared_ptr<LookupProgress>& progress) {
  // Without a site-flow executor the outcome is a bare error word, with no diagnostics.
  if (!service.executors.site_flow) return LookupOutcome::error(LookupErrorCode::EngineUnavailable);
  return service.executors.site_flow(request, progress);
}

LookupOutcome run_direct(LookupService& service, const LookupRequest& request) {
  // A missing direct executor is a failure at the selection stage, so its result record carries
  // diagnostics.
  if (!service.executors.direct) {
    LookupFailureDiagnostics d;
    d.stage = "selection";
    d.failure_point = "prepare";
    return LookupOutcome::failure(LookupErrorCode::EngineUnavailable, std::move(d));
  }
  return service.executors.direct(request);
}

LookupOutcome run_route(LookupService& service, const std::string& execution,
                        const LookupRequest& request, const std::shared_ptr<LookupProgress>& progress) {
  try {
    // Only the exact word native-window skips the direct executor; any other word tries direct
    // first and falls through to the site flow, with the same progress, on a not-handled answer.
    if (execution == "native-window") return run_site_flow(service, request, progress);
    LookupOutcome direct = run_direct(service, request);
    if (direct.is_not_handled()) return run_site_flow(service, request, progress);
    return direct;
  } catch (...) {
    // An executor that fails unexpectedly still ends as an outcome, so its key
    // is released like any other; what escaped is reported, never dropped.
    const std::string what = describe_current_exception();
    if (service.executors.unexpected_exception) {
      service.executors.unexpected_exception(what);
    } else {
      report_unexpected("lookup " + std::string(request.carrier_text()), what);
    }
    // The outcome carries no cleanup record, so perform_lookup releases the key.
    return LookupOutcome::error(LookupErrorCode::EngineUnavailable);
  }
}

}  // namespace

void report_engine_failure(const LookupRequest& request, std::string_view cause) {
  std::fprintf(stderr, "3vek: lookup %.*s %.*s ended engine_unavailable: %.*s\n",
               static_cast<int>(request.carrier_text().size()), request.carrier_text().data(),
               static_cast<int>(query_type_word(request.query_type).size()), query_type_word(request.query_type).data(),
               static_cast<int>(cause.size()), cause.data());
}

LookupOutcome perform_lookup(LookupService& service, const LookupRequest& request,
                             const std::shared_ptr<LookupProgress>& progress) {
  std::optional<std::string> execution;
  if (service.routes) execution = service.routes(request.carrier_text(), query_type_to_json(request.query_type));
  // Not handled is answered before any key is claimed, so unrouted requests never touch the
  // in-flight registry.
  if (!execution) return LookupOutcome::not_handled();

  InflightKey key{std::string(request.carrier_text()), std::string(query_type_word(request.query_type)),
                  request.reference};
  {
    auto guard = lock_inflight_sites(*service.inflight);
    // Order matters: a closed intake refuses first, and finished site flows are purged before the
    // busy check so a key whose windows are gone can be claimed again at once.
    if (guard.intake_closed()) return LookupOutcome::error(LookupErrorCode::SiteBusy);
    guard.purge_finished_sites();
    if (guard.contains(key)) return LookupOutcome::error(LookupErrorCode::SiteBusy);
    // A null record marks the key as running; the lock is dropped before the lookup runs, so other
    // keys can be claimed meanwhile.
    guard.insert(key, nullptr);
  }

  // If this thread's failure count moves during the run, the thread's last failure replaces any
  // engine_failure the outcome brought: a count of 3 before and 4 after sets it to own.last.
  const std::uint64_t engine_failures = engine::engine_failures_on_this_thread().count;
  LookupOutcome outcome = run_route(service, *execution, request, progress);
  // The engines the lookup ran on this thread gave its answer: a failure they
  // noted since it began goes before one the outcome brought from elsewhere.
  const engine::EngineFailures& own = engine::engine_failures_on_this_thread();
  if (own.count != engine_failures) outcome.engine_failure = own.last;
  // Only engine_unavailable outcomes with a known cause are written to standard error.
  if (outcome.error_code() == LookupErrorCode::EngineUnavailable && outcome.engine_failure) {
    report_engine_failure(request, *outcome.engine_failure);
  }

  {
    auto guard = lock_inflight_sites(*service.inflight);
    // Three ends for the key: an unfinished cleanup record replaces the null entry, a close
    // failure leaves the null entry, which purges skip, and every other outcome removes it.
    if (outcome.cleanup && !site_cleanup_finished(*outcome.cleanup)) {
      // Windows still being destroyed: the key stays busy until a purge finds
      // them gone.
      guard.insert(key, outcome.cleanup);
    } else if (outcome.error_code() == LookupErrorCode::SiteWindowCloseFailed) {
      // A window that could not be closed keeps its key busy until restart.
    } else {
      guard.remove(key);
    }
  }
  return outcome;
}

std::variant<json, LookupRequestError> run_single_lookup(LookupService& service,
                                                         const LookupPayload& payload) {
  // Raw bytes are refused before parsing, a parse error is answered as its request error word, and
  // one-shot lookups pass no progress.
  if (payload.is_bytes()) return LookupRequestError::InvalidRequest;
  auto parsed = parse_lookup_request(*payload.value);
  if (auto* error = std::get_if<LookupRequestError>(&parsed)) return *error;
  return lookup_outcome_to_json(perform_lookup(service, std::get<LookupRequest>(parsed), nullptr));
}

void run_lookup_flow(LookupService& service, LookupFlowTask task) {
  json result;
  std::shared_ptr<SiteCleanup> cleanup;
  auto parsed = parse_lookup_request(task.request);
  if (auto* request = std::get_if<LookupRequest>(&parsed)) {
    LookupOutcome outcome = perform_lookup(service, *request, task.progress);
    result = lookup_outcome_to_json(outcome);
    cleanup = outcome.cleanup;
  } else {
    // A request that no longer parses yields a bare engine_unavailable record, with no diagnostics
    // or cleanup.
    result = json{{"ok", false}, {"reason", lookup_error_word(LookupErrorCode::EngineUnavailable)}};
  }
  // Stages are added to failed records too; without progress the array is empty.
  result["stages"] = strings_to_json_array(task.progress ? progress_stages(*task.progress)
                                                         : std::vector<std::string>{});

  // The task's own registry wins over the service's, and the result is serialised before this lock
  // is taken.
  auto registry = task.registry ? task.registry : service.registry;
  std::lock_guard lock(registry->mutex);
  // A removed request id and a newer generation both count as superseded: a task with generation 4
  // finding 5 stores nothing.
  LookupFlow* flow = find_lookup_flow(registry->flows, task.request_id);
  if (!flow || flow->generation != task.generation) return;  // superseded: the result is dropped
  bool ok = result["ok"] == true;
  // The diagnostics store is written while the registry lock is still held.
  service.diagnostics->record_event(task.request_id, "host_capture_stored", ok ? "capture_ready" : "capture_failed");
  flow->result = std::move(result);
  flow->cleanup = std::move(cleanup);
  // finished_at starts the 300-second clock that evict_stale_lookups checks.
  flow->finished_at = service.clock.steady_now();
}

void spawn_lookup_flow_task(const std::shared_ptr<LookupService>& service, LookupFlowTask task) {
  // The closure owns a shared_ptr to the service and the moved task, so both live until the job
  // has run.
  service->runtime->spawn([service, task = std::move(task)]() mutable { run_lookup_flow(*service, std::move(task)); });
}


}  // namespace qv
