#pragma once
// The carrier lookup service's shared records and tasks:
//  - the outcome of one lookup and its result record (error words, evidence,
//    failure diagnostics, cleanup status);
//  - the flow registry of lookups registered under a request id, with the
//    generation counter and the shared progress record;
//  - the in-flight site registry that keeps one lookup per carrier, query type
//    and reference, with the intake-closed flag of the update installer;
//  - the lookup tasks that run on the blocking pool: route, claim, run, release,
//    serialise, store.
//
// Lock order (outermost first): the flow registry lock, the site-flow slot
// lock, one LookupProgress lock, the diagnostics store lock (innermost). The
// in-flight registry is never held together with the flow registry; only
// SiteCleanup locks are taken under it.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lookup/carrier_request.hpp"
#include "platform/clock.hpp"

namespace qv {

namespace shell {
class Shell;
}
class AsyncRuntime;
class LookupDiagnostics;

// --- Result record -------------------------------------------------------------

enum class LookupErrorCode : std::uint8_t {
  EngineUnavailable,
  SelectionUnsupported,
  InvalidReference,
  RequestDenied,
  InvalidResponse,
  ResponseTooLarge,
  TransportUnavailable,
  TransportFailed,
  Timeout,
  SiteBusy,
  SiteWindowUnavailable,
  SiteWindowCloseFailed,
  ChallengeRequired,
};

inline constexpr std::array<std::string_view, 13> kLookupErrorWords = {
    "engine_unavailable",      "selection_unsupported",    "invalid_reference",
    "request_denied",          "invalid_response",         "response_too_large",
    "transport_unavailable",   "transport_failed",         "timeout",
    "site_busy",               "site_window_unavailable",  "site_window_close_failed",
    "challenge_required",
};

std::string_view lookup_error_word(LookupErrorCode code);

// The state of a site flow's window destruction.
enum class CleanupStatus : std::uint8_t { Pending, Ok, CloseTimeout, CloseFailed };
std::string_view cleanup_status_word(CleanupStatus status);

enum class RequestMethod : std::uint8_t { Get, Post };
std::string_view request_method_word(RequestMethod method);

// One captured response.
struct EvidenceCapture {
  nlohmann::json body;
  std::string content_type;
  std::string endpoint_id;
  RequestMethod method = RequestMethod::Get;
  std::string slot;
  std::uint16_t status = 0;
};

struct DirectApiStrategy {
  nlohmann::json payload;
  std::string url;
};

struct SiteFlowStrategy {
  std::vector<std::string> capabilities;
  nlohmann::json payload;
  std::string url;
  std::optional<std::string> endpoint_id;
  std::optional<RequestMethod> method;
  std::optional<std::string> slot;
};

struct ExtensionDirectStrategy {
  std::vector<EvidenceCapture> captures;
};

// The evidence envelope; the strategy part's keys sit beside the envelope's.
struct CarrierCapture {
  std::optional<std::string> strategy_id;
  std::optional<std::string> recipe_id;
  std::optional<std::string> recipe_version;
  std::uint16_t status = 0;
  std::string content_type;
  std::uint64_t elapsed_ms = 0;
  std::variant<DirectApiStrategy, SiteFlowStrategy, ExtensionDirectStrategy> strategy;
};

// The stage a site flow resumes at after a challenge.
enum class ChallengeResumeTarget : std::uint8_t { FormSubmit, List, DetailNavigation };
std::string_view challenge_resume_target_word(ChallengeResumeTarget target);

struct StageEvent {
  std::string event;
  std::uint64_t elapsed_ms = 0;
  ChallengeResumeTarget stage = ChallengeResumeTarget::FormSubmit;
};

struct UrlMismatch {
  std::string kind;
  std::optional<std::string> expected_path;
  std::optional<std::string> actual_path;
};

// Popup, dialog and new-window counters of a site flow.
struct PopupCounters {
  std::optional<std::uint16_t> popup_open_calls;
  std::optional<std::uint16_t> popup_open_null_returns;
  std::optional<std::vector<std::string>> popup_open_origins;
  std::optional<std::map<std::string, std::uint16_t>> dialog_calls;
  std::optional<bool> popup_observer_intact;
  std::optional<bool> dialog_observer_intact;
  std::uint16_t new_window_requests = 0;
  std::uint16_t new_window_adopted = 0;
  std::map<std::string, std::uint16_t> new_window_rejected;
};

// What a failed lookup reports beside its error word.
struct LookupFailureDiagnostics {
  std::string stage;
  std::string failure_point;
  std::vector<StageEvent> stage_events;  // at most 64
  std::optional<std::string> denied_origin;
  std::optional<std::string> denied_scheme;
  std::optional<UrlMismatch> url_mismatch;
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> byte_length;
  std::optional<std::uint64_t> body_prefix_bytes;
  std::optional<bool> body_prefix_read_failed;
  std::optional<bool> window_shown;
  std::optional<bool> challenge_resubmitted;
  std::optional<PopupCounters> popup;
};

// The window clean-up of one site flow, shared by the flow, the in-flight
// registry and the flow registry. `finished`: every window is destroyed and the
// flow slot was cleared. Waiters are woken through `changed`.
struct SiteCleanup {
  mutable std::mutex mutex;
  std::condition_variable changed;
  CleanupStatus status = CleanupStatus::Pending;
  bool finished = false;
};

CleanupStatus read_cleanup_status(const SiteCleanup& cleanup);
bool site_cleanup_finished(const SiteCleanup& cleanup);

struct LookupFailure {
  LookupErrorCode code = LookupErrorCode::EngineUnavailable;
  LookupFailureDiagnostics diagnostics;
};

// No native route for the carrier and query type, or, from the direct lookup,
// no direct strategy.
struct NotHandled {};

// The result of one lookup before serialisation, optionally with the clean-up
// of the site flow that produced it.
struct LookupOutcome {
  std::variant<CarrierCapture, LookupErrorCode, LookupFailure, NotHandled> kind;
  std::shared_ptr<SiteCleanup> cleanup;

  static LookupOutcome capture(CarrierCapture capture);
  static LookupOutcome error(LookupErrorCode code);
  static LookupOutcome failure(LookupErrorCode code, LookupFailureDiagnostics diagnostics);
  static LookupOutcome not_handled();

  // The error word of an error or failure outcome.
  std::optional<LookupErrorCode> error_code() const;
  bool is_not_handled() const { return std::holds_alternative<NotHandled>(kind); }
};

// The result record: {"ok", "capture" | "reason" [, "diagnostics"] [, "cleanup"]};
// unset fields are left out. Reads the cleanup status under its lock.
nlohmann::json lookup_outcome_to_json(const LookupOutcome& outcome);
nlohmann::json evidence_capture_to_json(const EvidenceCapture& capture);
nlohmann::json carrier_capture_to_json(const CarrierCapture& capture);
nlohmann::json failure_diagnostics_to_json(const LookupFailureDiagnostics& diagnostics);
nlohmann::json strings_to_json_array(const std::vector<std::string>& strings);

// Compact JSON text with keys in ascending byte order; invalid UTF-8 in a text
// is replaced rather than failing.
std::string to_compact_json(const nlohmann::json& value);

// --- Keyed hashing ---------------------------------------------------------------

// SipHash-1-3 with a key drawn at random per map, so that outside texts cannot
// be chosen to collide.
struct SipKey {
  std::uint64_t k0 = 0, k1 = 0;
  static SipKey random();
};
std::uint64_t siphash13(const SipKey& key, std::string_view bytes);

struct KeyedStringHash {
  SipKey key = SipKey::random();
  std::size_t operator()(const std::string& s) const { return siphash13(key, s); }
};

// --- Flow registry and progress ---------------------------------------------------

inline constexpr std::size_t kMaxRegisteredFlows = 32;
inline constexpr std::int64_t kStaleFlowSeconds = 300;

// The binding of a registered lookup to the site flow that runs it. The site
// flow supplies `challenge_pending`, which holds its handles to the flow slot
// and answers, under the slot's lock, whether the flow labelled `label` is
// still the running one, not stopped, has a challenged document and has its
// challenge revealed (or needs no reveal).
struct FlowBinding {
  std::string label;
  std::function<bool(const std::string& label)> challenge_pending;
};

// Shared by the command, the flow task and the site flow. Three independent
// locks; no party holds two of them at once.
struct LookupProgress {
  mutable std::mutex request_id_mutex;
  std::optional<std::string> request_id;

  mutable std::mutex binding_mutex;
  std::optional<FlowBinding> binding;

  mutable std::mutex progress_mutex;
  bool cancelled = false;            // never cleared
  std::vector<std::string> stages;   // each word once; none added once cancelled
};

std::shared_ptr<LookupProgress> new_lookup_progress();
bool progress_cancelled(const LookupProgress& progress);
// Appends each word not yet in the list; nothing once cancelled.
void add_progress_stages(LookupProgress& progress, const std::vector<std::string>& words);
std::vector<std::string> progress_stages(const LookupProgress& progress);
// Whether the page should be told that a human check is waiting.
bool flow_has_pending_challenge(const LookupProgress& progress);

// One registered lookup.
struct LookupFlow {
  std::string generation;
  std::optional<Clock::SteadyTime> finished_at;
  nlohmann::json request;  // the request object as the page sent it
  std::optional<nlohmann::json> result;
  std::shared_ptr<LookupProgress> progress;
  std::shared_ptr<SiteCleanup> cleanup;
};

using LookupFlowMap = std::unordered_map<std::string, LookupFlow, KeyedStringHash>;

struct LookupFlowRegistry {
  std::mutex mutex;
  LookupFlowMap flows;
};

std::shared_ptr<LookupFlowRegistry> new_lookup_flow_registry();

// Under the registry lock.
std::optional<LookupFlow> insert_lookup_flow(LookupFlowMap& flows, const std::string& request_id, LookupFlow flow);
bool lookup_flow_exists(const LookupFlowMap& flows, const std::string& request_id);
LookupFlow* find_lookup_flow(LookupFlowMap& flows, const std::string& request_id);
std::optional<LookupFlow> remove_lookup_flow(LookupFlowMap& flows, const std::string& request_id);
// Removes finished flows registered under `request_id`, cancelled, or finished
// at least 300 whole seconds before `now`. Unfinished flows stay.
void evict_stale_lookups(LookupFlowMap& flows, const std::string& request_id, Clock::SteadyTime now);
// There is a flow, its request equals `request` (JSON equality) and the
// generation is present and equal to the flow's.
bool flow_matches_request(const LookupFlow* flow, const nlohmann::json& request,
                          const std::optional<std::string>& generation);
std::string format_generation(std::uint64_t generation);

// --- In-flight sites ----------------------------------------------------------------

// Carrier code, query type word and trimmed reference; equal byte for byte.
struct InflightKey {
  std::string carrier;
  std::string query_type;
  std::string reference;
  bool operator==(const InflightKey&) const = default;
};

struct InflightKeyHash {
  SipKey key = SipKey::random();
  std::size_t operator()(const InflightKey& k) const;
};

// Running lookups by key. An entry without a cleanup record is a running lookup
// (or one whose window close failed); one with a record is a finished site flow
// whose windows are still being destroyed.
struct InflightSites {
  std::mutex mutex;
  std::unordered_map<InflightKey, std::shared_ptr<SiteCleanup>, InflightKeyHash> entries;
  // Set by the update installer for the length of an install; read and written
  // only while `mutex` is held. While set, no lookup may claim a key.
  std::atomic<bool> intake_closed{false};
};

// The process-wide registry, created on first use.
InflightSites& inflight_sites();

// A hold of the in-flight lock with the registry's operations.
class InflightGuard {
 public:
  explicit InflightGuard(InflightSites& sites) : sites_(sites), lock_(sites.mutex) {}
  bool contains(const InflightKey& key) const;
  // Inserts or replaces; answers whether the key was present.
  bool insert(const InflightKey& key, std::shared_ptr<SiteCleanup> cleanup);
  bool remove(const InflightKey& key);
  // Removes every entry whose cleanup record reports its windows destroyed.
  void purge_finished_sites();
  bool empty() const { return sites_.entries.empty(); }
  std::size_t size() const { return sites_.entries.size(); }
  bool intake_closed() const { return sites_.intake_closed.load(); }
  void set_intake_closed(bool closed) { sites_.intake_closed.store(closed); }

 private:
  InflightSites& sites_;
  std::unique_lock<std::mutex> lock_;
};

InflightGuard lock_inflight_sites(InflightSites& sites = inflight_sites());

// --- Lookup tasks -------------------------------------------------------------------

// The execution word of the installed advertisement's route for a carrier
// code and query type ("native-direct" or "native-window"), or nullopt.
using RouteLookup =
    std::function<std::optional<std::string>(std::string_view carrier, const nlohmann::json& query_type)>;

// The two ways a lookup runs. A direct lookup answering not handled (its
// recipe offers no direct strategy) is run again as a site flow. The site
// flow receives the progress of a registered lookup (null for one-shot ones).
struct LookupExecutors {
  std::function<LookupOutcome(const LookupRequest&)> direct;
  std::function<LookupOutcome(shell::Shell*, const LookupRequest&, const std::shared_ptr<LookupProgress>&)>
      site_flow;
  // Told of an exception that escaped an executor ("<type>: <what>"); the
  // lookup still ends with "engine_unavailable". Empty: written to standard
  // error.
  std::function<void(const std::string& description)> unexpected_exception;
};

// The executors the app runs with.
LookupExecutors default_lookup_executors();
// The route lookup over the compiled-in advertisement.
RouteLookup default_route_lookup();

// Everything a lookup touches. The process-wide instance (lookup_service())
// uses the process-wide registries, store and run time; tests build their own.
struct LookupService {
  LookupService(const Clock& clock, LookupDiagnostics& diagnostics, InflightSites& inflight,
                AsyncRuntime& runtime, RouteLookup routes, LookupExecutors executors);

  const Clock& clock;
  LookupDiagnostics& diagnostics;
  InflightSites& inflight;
  AsyncRuntime& runtime;
  RouteLookup routes;
  LookupExecutors executors;
  std::shared_ptr<LookupFlowRegistry> registry;
  std::atomic<std::uint64_t> next_generation{1};  // never reused, never wraps

  // The next generation (starting at 1), in one atomic step.
  std::uint64_t take_generation() { return next_generation.fetch_add(1); }
};

LookupService& lookup_service();

// The command's argument: a JSON value, or raw bytes when it is not JSON.
struct LookupPayload {
  std::optional<nlohmann::json> value;
  bool is_bytes() const { return !value.has_value(); }
};

// Validates the request, checks the route, claims the in-flight key, runs the
// lookup, releases the key and answers the outcome. Runs on the calling thread.
LookupOutcome perform_lookup(LookupService& service, shell::Shell* shell, const LookupRequest& request,
                             const std::shared_ptr<LookupProgress>& progress);

// Writes to standard error why a lookup of `request` ended "engine_unavailable":
// the text of the last engine failure on this thread, when one was noted after
// the count `failures_before` was read (nothing otherwise).
void report_engine_failure(const LookupRequest& request, std::uint64_t failures_before);

// One-shot: the result record, or the request error word.
std::variant<nlohmann::json, LookupRequestError> run_single_lookup(LookupService& service, shell::Shell* shell,
                                                                   const LookupPayload& payload);

// A registered lookup's task.
struct LookupFlowTask {
  shell::Shell* shell = nullptr;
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
void spawn_lookup_flow_task(LookupService& service, LookupFlowTask task);

}  // namespace qv
