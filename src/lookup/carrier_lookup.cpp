/*
 * Turns carrier lookup requests into JSON result records and keeps the shared state around them.
 * perform_lookup asks the route lookup for an execution word and claims an in-flight key for
 * carrier, query type and reference. It then runs the direct or site-flow executor and releases
 * the key, or keeps it while windows are still being destroyed. One-shot callers go through
 * run_single_lookup. Registered lookups go through spawn_lookup_flow_task and run_lookup_flow,
 * which store the record only while the flow's generation still matches. Registry keys built from
 * outside texts are hashed with SipHash-1-3 under a random key per map.
 */
#include "lookup/carrier_lookup.hpp"

#include <algorithm>
#include <cstdio>
#include <random>

#include "base/async_runtime.hpp"
#include "engine/recipe_engine.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "lookup/direct/direct_lookup.hpp"
#include "lookup/advertisement.hpp"

namespace qv {

using nlohmann::json;

// --- Result record -------------------------------------------------------------

std::string_view lookup_error_word(LookupErrorCode code) {
  // The enum value indexes the word table directly, so the table's order must match the enum's
  // declaration order.
  return kLookupErrorWords[static_cast<std::size_t>(code)];
}

std::string_view cleanup_status_word(CleanupStatus status) {
  // Words follow the declaration order Pending, Ok, CloseTimeout, CloseFailed.
  static constexpr std::array<std::string_view, 4> kWords = {"pending", "ok", "close_timeout", "close_failed"};
  return kWords[static_cast<std::size_t>(status)];
}

std::string_view request_method_word(RequestMethod method) {
  // Any method other than Get is written as "POST".
  return method == RequestMethod::Get ? "GET" : "POST";
}

std::string_view challenge_resume_target_word(ChallengeResumeTarget target) {
  static constexpr std::array<std::string_view, 3> kWords = {"form_submit", "list", "detail_navigation"};
  return kWords[static_cast<std::size_t>(target)];
}

CleanupStatus read_cleanup_status(const SiteCleanup& cleanup) {
  // The lock pairs with writers of the cleanup record; the status is copied out so no lock is held
  // by the caller.
  std::lock_guard lock(cleanup.mutex);
  return cleanup.status;
}

bool site_cleanup_finished(const SiteCleanup& cleanup) {
  std::lock_guard lock(cleanup.mutex);
  return cleanup.finished;
}

// None of the four factories sets a cleanup record; a site flow must attach one afterwards.
LookupOutcome LookupOutcome::capture(CarrierCapture capture) { return LookupOutcome{std::move(capture), nullptr}; }
LookupOutcome LookupOutcome::error(LookupErrorCode code) { return LookupOutcome{code, nullptr}; }
LookupOutcome LookupOutcome::failure(LookupErrorCode code, LookupFailureDiagnostics diagnostics) {
  return LookupOutcome{LookupFailure{code, std::move(diagnostics)}, nullptr};
}
LookupOutcome LookupOutcome::not_handled() { return LookupOutcome{NotHandled{}, nullptr}; }

// Captures and NotHandled answer nullopt, so a comparison such as `error_code() == SiteBusy` is
// false for them.
std::optional<LookupErrorCode> LookupOutcome::error_code() const {
  if (auto* code = std::get_if<LookupErrorCode>(&kind)) return *code;
  if (auto* failure = std::get_if<LookupFailure>(&kind)) return failure->code;
  return std::nullopt;
}

json strings_to_json_array(const std::vector<std::string>& strings) {
  json out = json::array();
  for (const auto& s : strings) out.push_back(s);
  return out;
}

json evidence_capture_to_json(const EvidenceCapture& capture) {
  // Keys are written in ascending order, matching the sorted output of the default JSON object.
  return json{{"body", capture.body},
              {"contentType", capture.content_type},
              {"endpointId", capture.endpoint_id},
              {"method", request_method_word(capture.method)},
              {"slot", capture.slot},
              {"status", capture.status}};
}

// Envelope keys and strategy keys share one flat object, so a strategy key such as "status" must
// not collide with an envelope key.
json carrier_capture_to_json(const CarrierCapture& capture) {
  json out = json::object();
  out["contentType"] = capture.content_type;
  out["elapsedMs"] = capture.elapsed_ms;
  out["status"] = capture.status;
  if (capture.recipe_id) out["recipeId"] = *capture.recipe_id;
  if (capture.recipe_version) out["recipeVersion"] = *capture.recipe_version;
  if (capture.strategy_id) out["strategyId"] = *capture.strategy_id;
  // The variant has three alternatives; after the first two checks, std::get can only pick
  // ExtensionDirectStrategy.
  if (auto* direct = std::get_if<DirectApiStrategy>(&capture.strategy)) {
    out["strategy"] = "direct_api";
    out["payload"] = direct->payload;
    out["url"] = direct->url;
  } else if (auto* site = std::get_if<SiteFlowStrategy>(&capture.strategy)) {
    out["strategy"] = "site_flow";
    out["capabilities"] = strings_to_json_array(site->capabilities);
    out["payload"] = site->payload;
    out["url"] = site->url;
    if (site->endpoint_id) out["endpointId"] = *site->endpoint_id;
    if (site->method) out["method"] = request_method_word(*site->method);
    if (site->slot) out["slot"] = *site->slot;
  } else {
    const auto& ext = std::get<ExtensionDirectStrategy>(capture.strategy);
    out["strategy"] = "extension_direct";
    json captures = json::array();
    for (const auto& c : ext.captures) captures.push_back(evidence_capture_to_json(c));
    out["captures"] = std::move(captures);
  }
  return out;
}

// "stage" and "failurePoint" are always written, even when empty; every optional field appears
// only when set.
json failure_diagnostics_to_json(const LookupFailureDiagnostics& d) {
  json out = json::object();
  out["stage"] = d.stage;
  out["failurePoint"] = d.failure_point;
  // An empty event list leaves out "stageEvents" altogether rather than writing an empty array.
  if (!d.stage_events.empty()) {
    json events = json::array();
    for (const auto& e : d.stage_events) {
      events.push_back(json{{"elapsedMs", e.elapsed_ms},
                            {"event", e.event},
                            {"stage", challenge_resume_target_word(e.stage)}});
    }
    out["stageEvents"] = std::move(events);
  }
  if (d.denied_origin) out["deniedOrigin"] = *d.denied_origin;
  if (d.denied_scheme) out["deniedScheme"] = *d.denied_scheme;
  if (d.url_mismatch) {
    json m = json{{"kind", d.url_mismatch->kind}};
    if (d.url_mismatch->expected_path) m["expectedPath"] = *d.url_mismatch->expected_path;
    if (d.url_mismatch->actual_path) m["actualPath"] = *d.url_mismatch->actual_path;
    out["urlMismatch"] = std::move(m);
  }
  if (d.status) out["status"] = *d.status;
  if (d.byte_length) out["byteLength"] = *d.byte_length;
  if (d.body_prefix_bytes) out["bodyPrefixBytes"] = *d.body_prefix_bytes;
  if (d.body_prefix_read_failed) out["bodyPrefixReadFailed"] = *d.body_prefix_read_failed;
  if (d.window_shown) out["windowShown"] = *d.window_shown;
  if (d.challenge_resubmitted) out["challengeResubmitted"] = *d.challenge_resubmitted;
  // Popup counters are flattened into the diagnostics object, not nested under a "popup" key.
  if (d.popup) {
    const auto& p = *d.popup;
    if (p.popup_open_calls) out["popupOpenCalls"] = *p.popup_open_calls;
    if (p.popup_open_null_returns) out["popupOpenNullReturns"] = *p.popup_open_null_returns;
    if (p.popup_open_origins) out["popupOpenOrigins"] = strings_to_json_array(*p.popup_open_origins);
    if (p.dialog_calls) {
      json calls = json::object();
      for (const auto& [name, count] : *p.dialog_calls) calls[name] = count;
      out["dialogCalls"] = std::move(calls);
    }
    if (p.popup_observer_intact) out["popupObserverIntact"] = *p.popup_observer_intact;
    if (p.dialog_observer_intact) out["dialogObserverIntact"] = *p.dialog_observer_intact;
    // Once popup counters are present, these three keys are always written; zero counts give 0 and
    // an empty rejected map gives {}.
    out["newWindowRequests"] = p.new_window_requests;
    out["newWindowAdopted"] = p.new_window_adopted;
    json rejected = json::object();
    for (const auto& [reason, count] : p.new_window_rejected) rejected[reason] = count;
    out["newWindowRejected"] = std::move(rejected);
  }
  return out;
}

// Cleanup status is read first, so it reflects the moment of serialisation, which may already
// differ from the moment the lookup ended.
json lookup_outcome_to_json(const LookupOutcome& outcome) {
  json out = json::object();
  if (outcome.cleanup) out["cleanup"] = cleanup_status_word(read_cleanup_status(*outcome.cleanup));
  if (auto* capture = std::get_if<CarrierCapture>(&outcome.kind)) {
    out["ok"] = true;
    out["capture"] = carrier_capture_to_json(*capture);
  } else if (auto* code = std::get_if<LookupErrorCode>(&outcome.kind)) {
    out["ok"] = false;
    out["reason"] = lookup_error_word(*code);
  } else if (auto* failure = std::get_if<LookupFailure>(&outcome.kind)) {
    out["ok"] = false;
    out["reason"] = lookup_error_word(failure->code);
    out["diagnostics"] = failure_diagnostics_to_json(failure->diagnostics);
  } else {
    // A NotHandled outcome is reported with the reason word "not_implemented", which is not in the
    // error word table.
    out["ok"] = false;
    out["reason"] = "not_implemented";
  }
  return out;
}

std::string to_compact_json(const json& value) {
  // An indent of -1 gives single-line output; the replace handler substitutes invalid UTF-8
  // instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// --- Keyed hashing ---------------------------------------------------------------

namespace {

// Callers pass only 13, 16, 17, 21 and 32, so the shift by 64 - b stays within 1..63.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The four 64-bit lanes of SipHash; round() is one SipRound of add, rotate and xor steps.
struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

}  // namespace

// Each 64-bit half of the key combines two draws from std::random_device; a fresh key is drawn for
// each hasher object.
SipKey SipKey::random() {
  std::random_device rd;
  auto word = [&] { return (static_cast<std::uint64_t>(rd()) << 32) | rd(); };
  return SipKey{word(), word()};
}

// SipHash-1-3: one round per 8-byte word, then one round for the final word, and three
// finalisation rounds.
std::uint64_t siphash13(const SipKey& key, std::string_view bytes) {
  SipState s{0x736f6d6570736575ULL ^ key.k0, 0x646f72616e646f6dULL ^ key.k1,
             0x6c7967656e657261ULL ^ key.k0, 0x7465646279746573ULL ^ key.k1};
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // Example: 11 bytes give whole = 8, so one full word is compressed and 3 bytes remain for the
  // final word.
  std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    // Bytes are assembled little-endian: p[i] ends up as the lowest byte of m.
    for (int j = 7; j >= 0; --j) m = (m << 8) | p[i + j];
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // Only the low byte of the length survives the shift, so for 11 bytes the top byte is 0x0b and
  // the 3 tail bytes fill bytes 0 to 2.
  std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t j = 0; j < n % 8; ++j) b |= static_cast<std::uint64_t>(p[whole + j]) << (8 * j);
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  // The xor into v2 marks the start of finalisation, separating the compression rounds from the
  // final three.
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Example: ("ab", "c", "") and ("a", "bc", "") become "ab\xffc\xff\xff" and "a\xffbc\xff\xff", so
// they hash differently.
std::size_t InflightKeyHash::operator()(const InflightKey& k) const {
  // Each text followed by 0xff, which never occurs in UTF-8, keeps the three
  // fields apart.
  std::string buf;
  buf.reserve(k.carrier.size() + k.query_type.size() + k.reference.size() + 3);
  for (const std::string* s : {&k.carrier, &k.query_type, &k.reference}) {
    buf += *s;
    buf += '\xff';
  }
  return siphash13(key, buf);
}

// --- Flow registry and progress ---------------------------------------------------

std::shared_ptr<LookupProgress> new_lookup_progress() { return std::make_shared<LookupProgress>(); }

bool progress_cancelled(const LookupProgress& progress) {
  std::lock_guard lock(progress.progress_mutex);
  return progress.cancelled;
}

// Example: with stages ["a"] and words ["b", "a", "b"], the result is ["a", "b"], because a word
// just pushed is also found by the later checks.
void add_progress_stages(LookupProgress& progress, const std::vector<std::string>& words) {
  std::lock_guard lock(progress.progress_mutex);
  if (progress.cancelled) return;
  for (const auto& w : words) {
    // Linear search keeps first-seen order; the cost grows with the list length times the number
    // of words.
    if (std::find(progress.stages.begin(), progress.stages.end(), w) == progress.stages.end()) {
      progress.stages.push_back(w);
    }
  }
}

// Returns a copy so the caller can use it after the lock is released.
std::vector<std::string> progress_stages(const LookupProgress& progress) {
  std::lock_guard lock(progress.progress_mutex);
  return progress.stages;
}

bool flow_has_pending_challenge(const LookupProgress& progress) {
  std::optional<FlowBinding> binding;
  {
    std::lock_guard lock(progress.binding_mutex);
    // The std::function is copied together with the label, so it stays callable even if the
    // binding is replaced or cleared meanwhile.
    binding = progress.binding;
  }
  // The binding lock is released before the slot lock is taken.
  if (!binding || !binding->challenge_pending) return false;
  // The lock order puts the slot lock ahead of any LookupProgress lock, so calling this while
  // holding binding_mutex would invert that order.
  return binding->challenge_pending(binding->label);
}

std::shared_ptr<LookupFlowRegistry> new_lookup_flow_registry() { return std::make_shared<LookupFlowRegistry>(); }

// An existing entry is replaced in place and the replaced flow is handed back; a new id yields
// nullopt.
std::optional<LookupFlow> insert_lookup_flow(LookupFlowMap& flows, const std::string& request_id, LookupFlow flow) {
  std::optional<LookupFlow> previous;
  auto it = flows.find(request_id);
  if (it != flows.end()) {
    // The old flow is moved out before the new one is assigned, so its progress and cleanup
    // handles reach the caller.
    previous = std::move(it->second);
    it->second = std::move(flow);
  } else {
    flows.emplace(request_id, std::move(flow));
  }
  return previous;
}

bool lookup_flow_exists(const LookupFlowMap& flows, const std::string& request_id) {
  return flows.find(request_id) != flows.end();
}

LookupFlow* find_lookup_flow(LookupFlowMap& flows, const std::string& request_id) {
  auto it = flows.find(request_id);
  return it == flows.end() ? nullptr : &it->second;
}

// The flow is moved out before erase, because the iterator and its value are gone after it.
std::optional<LookupFlow> remove_lookup_flow(LookupFlowMap& flows, const std::string& request_id) {
  auto it = flows.find(request_id);
  if (it == flows.end()) return std::nullopt;
  std::optional<LookupFlow> removed = std::move(it->second);
  flows.erase(it);
  return removed;
}

// Erase returns the next iterator, so entries can be removed during the single pass without
// skipping any.
void evict_stale_lookups(LookupFlowMap& flows, const std::string& request_id, Clock::SteadyTime now) {
  for (auto it = flows.begin(); it != flows.end();) {
    const LookupFlow& flow = it->second;
    bool evict = false;
    // A flow without finished_at is still running and is never evicted, even if cancelled or old.
    if (flow.finished_at) {
      // Whole seconds truncate: finished 299.9 s before now gives 299 and stays; exactly 300 s
      // gives 300 and is evicted.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *flow.finished_at).count();
      evict = it->first == request_id || (flow.progress && progress_cancelled(*flow.progress)) ||
              seconds >= kStaleFlowSeconds;
    }
    it = evict ? flows.erase(it) : std::next(it);
  }
}

// A missing generation never matches, and the request must be JSON-equal, not merely the same
// text.
bool flow_matches_request(const LookupFlow* flow, const json& request, const std::optional<std::string>& generation) {
  return flow && generation && flow->request == request && *generation == flow->generation;
}

// Decimal text, e.g. 42 becomes "42"; flows compare generations as these strings.
std::string format_generation(std::uint64_t generation) { return std::to_string(generation); }

// --- In-flight sites ----------------------------------------------------------------

InflightSites& inflight_sites() {
  // Allocated once and never destroyed, so it stays usable by threads still running during static
  // destruction.
  static InflightSites* sites = new InflightSites();
  return *sites;
}

bool InflightGuard::contains(const InflightKey& key) const {
  return sites_.entries.find(key) != sites_.entries.end();
}

bool InflightGuard::insert(const InflightKey& key, std::shared_ptr<SiteCleanup> cleanup) {
  // insert_or_assign replaces an existing entry's cleanup record; the negated flag answers "was
  // present".
  auto [it, inserted] = sites_.entries.insert_or_assign(key, std::move(cleanup));
  return !inserted;
}

bool InflightGuard::remove(const InflightKey& key) { return sites_.entries.erase(key) > 0; }

void InflightGuard::purge_finished_sites() {
  // Entries with a null record are running lookups and are kept; each record's own lock is taken
  // while the in-flight lock is held.
  std::erase_if(sites_.entries, [](const auto& entry) {
    return entry.second && site_cleanup_finished(*entry.second);
  });
}

InflightGuard lock_inflight_sites(InflightSites& sites) { return InflightGuard(sites); }

// --- Lookup tasks -------------------------------------------------------------------

LookupExecutors default_lookup_executors() {
  // The site flow plugs in here once it exists; until then a lookup routed to
  // it ends with "engine_unavailable".
  LookupExecutors executors;
  // Only the direct executor is set; site_flow and unexpected_exception stay empty.
  executors.direct = [](const LookupRequest& request) { return run_direct_lookup(request); };
  return executors;
}

RouteLookup default_route_lookup() {
  // Wraps find_native_route so the service can be built with another route lookup.
  return [](std::string_view carrier, const json& query_type) { return find_native_route(carrier, query_type); };
}

// Each service gets its own fresh flow registry; generations start at 1 per service.
LookupService::LookupService(const Clock& clock_, LookupDiagnostics& diagnostics_, InflightSites& inflight_,
                             AsyncRuntime& runtime_, RouteLookup routes_, LookupExecutors executors_)
    : clock(clock_),
      diagnostics(diagnostics_),
      inflight(inflight_),
      runtime(runtime_),
      routes(std::move(routes_)),
      executors(std::move(executors_)),
      registry(new_lookup_flow_registry()) {}

LookupService& lookup_service() {
  // Built on first call from the process-wide pieces and never freed, like the in-flight registry.
  static LookupService* service =
      new LookupService(system_clock(), lookup_diagnostics(), inflight_sites(), async_runtime(),
                        default_route_lookup(), default_lookup_executors());
  return *service;
}

namespace {

LookupOutcome run_site_flow(LookupService& service, shell::Shell* shell, const LookupRequest& request,
                            const std::shared_ptr<LookupProgress>& progress) {
  // An empty site-flow executor yields the bare error, without diagnostics.
  if (!service.executors.site_flow) return LookupOutcome::error(LookupErrorCode::EngineUnavailable);
  return service.executors.site_flow(shell, request, progress);
}

// Unlike the site flow, a missing direct executor yields a failure with diagnostics stage
// "selection" and failure point "prepare".
LookupOutcome run_direct(LookupService& service, const LookupRequest& request) {
  if (!service.executors.direct) {
    LookupFailureDiagnostics d;
    d.stage = "selection";
    d.failure_point = "prepare";
    return LookupOutcome::failure(LookupErrorCode::EngineUnavailable, std::move(d));
  }
  return service.executors.direct(request);
}

LookupOutcome run_route(LookupService& service, shell::Shell* shell, const std::string& execution,
                        const LookupRequest& request, const std::shared_ptr<LookupProgress>& progress) {
  try {
    // Only "native-window" skips the direct attempt; any other route word, such as
    // "native-direct", tries direct first.
    if (execution == "native-window") return run_site_flow(service, shell, request, progress);
    LookupOutcome direct = run_direct(service, request);
    // NotHandled from the direct executor means its recipe has no direct strategy, so the same
    // request falls back to a site flow.
    if (direct.is_not_handled()) return run_site_flow(service, shell, request, progress);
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

// The engine failure count is per thread, which is why the caller must read failures_before on the
// same thread that runs the lookup.
void report_engine_failure(const LookupRequest& request, std::uint64_t failures_before) {
  // The lookup ran on this thread, and so did its engines: a failure noted
  // since it began is the one that ended it. The reference is left out.
  const auto& failures = engine::engine_failures_on_this_thread();
  // An unchanged count means no engine failure was noted, so nothing is written.
  if (failures.count == failures_before) return;
  std::fprintf(stderr, "3vek: lookup %.*s %.*s ended engine_unavailable: %s\n",
               static_cast<int>(request.carrier_text().size()), request.carrier_text().data(),
               static_cast<int>(query_type_word(request.query_type).size()), query_type_word(request.query_type).data(),
               failures.last.c_str());
}

// Without a progress record, the site flow runs as a one-shot lookup.
LookupOutcome perform_lookup(LookupService& service, shell::Shell* shell, const LookupRequest& request,
                             const std::shared_ptr<LookupProgress>& progress) {
  std::optional<std::string> execution;
  if (service.routes) execution = service.routes(request.carrier_text(), query_type_to_json(request.query_type));
  // No route, or an empty route lookup, ends as NotHandled before any key is claimed.
  if (!execution) return LookupOutcome::not_handled();

  // The key uses the query type word and the reference as the request holds them; two requests
  // collide only when all three texts are equal byte for byte.
  InflightKey key{std::string(request.carrier_text()), std::string(query_type_word(request.query_type)),
                  request.reference};
  {
    auto guard = lock_inflight_sites(service.inflight);
    // While the update installer holds intake closed, every lookup is refused as busy instead of
    // waiting.
    if (guard.intake_closed()) return LookupOutcome::error(LookupErrorCode::SiteBusy);
    // Purging before the check frees keys whose windows have finished closing since the last
    // lookup.
    guard.purge_finished_sites();
    if (guard.contains(key)) return LookupOutcome::error(LookupErrorCode::SiteBusy);
    // A null record marks the key as taken by a running lookup; the lock is released before the
    // lookup runs.
    guard.insert(key, nullptr);
  }

  // The count is read before the run, so report_engine_failure can tell a failure from this lookup
  // apart from earlier ones.
  const std::uint64_t engine_failures = engine::engine_failures_on_this_thread().count;
  LookupOutcome outcome = run_route(service, shell, *execution, request, progress);
  // nullopt (a capture or NotHandled) compares unequal here, so only error and failure outcomes
  // can trigger the report.
  if (outcome.error_code() == LookupErrorCode::EngineUnavailable) {
    report_engine_failure(request, engine_failures);
  }

  {
    auto guard = lock_inflight_sites(service.inflight);
    // The guard is reacquired only after the run, so no lookup holds the in-flight lock while an
    // executor works.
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

// The progress record is null, so a one-shot site flow has no binding, stages or cancellation.
std::variant<json, LookupRequestError> run_single_lookup(LookupService& service, shell::Shell* shell,
                                                         const LookupPayload& payload) {
  // A payload that is not JSON is rejected before parsing or routing.
  if (payload.is_bytes()) return LookupRequestError::InvalidRequest;
  auto parsed = parse_lookup_request(*payload.value);
  if (auto* error = std::get_if<LookupRequestError>(&parsed)) return *error;
  return lookup_outcome_to_json(perform_lookup(service, shell, std::get<LookupRequest>(parsed), nullptr));
}

// The task is taken by value; its request is parsed here on the worker, not when the task is
// spawned.
void run_lookup_flow(LookupService& service, LookupFlowTask task) {
  json result;
  std::shared_ptr<SiteCleanup> cleanup;
  auto parsed = parse_lookup_request(task.request);
  if (auto* request = std::get_if<LookupRequest>(&parsed)) {
    LookupOutcome outcome = perform_lookup(service, task.shell, *request, task.progress);
    result = lookup_outcome_to_json(outcome);
    cleanup = outcome.cleanup;
  } else {
    // A request that fails to parse is reported as "engine_unavailable", not with its request
    // error word.
    result = json{{"ok", false}, {"reason", lookup_error_word(LookupErrorCode::EngineUnavailable)}};
  }
  // Stages are always present, as an empty array when the task has no progress record.
  result["stages"] = strings_to_json_array(task.progress ? progress_stages(*task.progress)
                                                         : std::vector<std::string>{});

  // A task without its own registry falls back to the service's registry.
  auto registry = task.registry ? task.registry : service.registry;
  std::lock_guard lock(registry->mutex);
  LookupFlow* flow = find_lookup_flow(registry->flows, task.request_id);
  // The lookup ran without the registry lock; a flow re-registered with a new generation, or
  // removed, discards this result and its cleanup handle.
  if (!flow || flow->generation != task.generation) return;  // superseded: the result is dropped
  // A parse failure or error outcome sets "ok" to false, so this reads false unless the outcome
  // was a capture.
  bool ok = result["ok"] == true;
  service.diagnostics.record_event(task.request_id, "host_capture_stored", ok ? "capture_ready" : "capture_failed");
  flow->result = std::move(result);
  flow->cleanup = std::move(cleanup);
  flow->finished_at = service.clock.steady_now();
}

void spawn_lookup_flow_task(LookupService& service, LookupFlowTask task) {
  // The service is captured by reference, so it must outlive the task; the task itself is moved
  // into the closure.
  service.runtime.spawn([&service, task = std::move(task)]() mutable { run_lookup_flow(service, std::move(task)); });
}

}  // namespace qv
