#pragma once
// The outcome of one lookup and its result record: the error words, the
// evidence envelope, the failure diagnostics, the window clean-up status of a
// site flow, and their JSON.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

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
  // Why the last engine that worked for this lookup failed, when one did: a
  // site flow brings the failures its page handling met on the UI thread, and
  // the lookup task adds those of its own thread (never part of the result
  // record).
  std::optional<std::string> engine_failure;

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

}  // namespace qv
