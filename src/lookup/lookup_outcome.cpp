/*
 * Turns lookup results into words and JSON for the host. Enum values pick their words from fixed
 * arrays, so each array's order must match its enum's declaration. The LookupOutcome factories
 * wrap one result kind, and lookup_outcome_to_json dispatches on that kind to the capture and
 * diagnostics writers. Cleanup state is read under the cleanup's own mutex, so it can be reported
 * while cleanup still runs elsewhere. to_compact_json writes the final text.
 */
#include "lookup/lookup_outcome.hpp"

namespace qv {

using nlohmann::json;

std::string_view lookup_error_word(LookupErrorCode code) {
  // The code's numeric value indexes the word table, so codes and words must be declared in the
  // same order.
  return kLookupErrorWords[static_cast<std::size_t>(code)];
}

std::string_view cleanup_status_word(CleanupStatus status) {
  // The index is the status's enum value, for example 2 gives "close_timeout". The enum needs
  // exactly these four values in this order.
  static constexpr std::array<std::string_view, 4> kWords = {"pending", "ok", "close_timeout", "close_failed"};
  return kWords[static_cast<std::size_t>(status)];
}

std::string_view request_method_word(RequestMethod method) {
  return method == RequestMethod::Get ? "GET" : "POST";
}

std::string_view challenge_resume_target_word(ChallengeResumeTarget target) {
  static constexpr std::array<std::string_view, 3> kWords = {"form_submit", "list", "detail_navigation"};
  return kWords[static_cast<std::size_t>(target)];
}

CleanupStatus read_cleanup_status(const SiteCleanup& cleanup) {
  // The lock pairs with whatever thread sets status, so the value read is never half-written.
  std::lock_guard lock(cleanup.mutex);
  return cleanup.status;
}

bool site_cleanup_finished(const SiteCleanup& cleanup) {
  std::lock_guard lock(cleanup.mutex);
  return cleanup.finished;
}

// Each factory fills only the result kind and leaves the other two members empty.
// lookup_outcome_to_json then writes no "cleanup" key unless one is attached later.
LookupOutcome LookupOutcome::capture(CarrierCapture capture) {
  return LookupOutcome{std::move(capture), nullptr, std::nullopt};
}
LookupOutcome LookupOutcome::error(LookupErrorCode code) { return LookupOutcome{code, nullptr, std::nullopt}; }
LookupOutcome LookupOutcome::failure(LookupErrorCode code, LookupFailureDiagnostics diagnostics) {
  return LookupOutcome{LookupFailure{code, std::move(diagnostics)}, nullptr, std::nullopt};
}
LookupOutcome LookupOutcome::not_handled() { return LookupOutcome{NotHandled{}, nullptr, std::nullopt}; }

// A plain error and a failure with diagnostics both yield their code. A capture or NotHandled
// yields none.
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
  // The braced list of key/value pairs builds a JSON object. The method is written as its word,
  // "GET" or "POST", not as a number.
  return json{{"body", capture.body},
              {"contentType", capture.content_type},
              {"endpointId", capture.endpoint_id},
              {"method", request_method_word(capture.method)},
              {"slot", capture.slot},
              {"status", capture.status}};
}

json carrier_capture_to_json(const CarrierCapture& capture) {
  json out = json::object();
  out["contentType"] = capture.content_type;
  out["elapsedMs"] = capture.elapsed_ms;
  out["status"] = capture.status;
  // Recipe and strategy identifiers appear only when set, so readers must treat those keys as
  // optional.
  if (capture.recipe_id) out["recipeId"] = *capture.recipe_id;
  if (capture.recipe_version) out["recipeVersion"] = *capture.recipe_version;
  if (capture.strategy_id) out["strategyId"] = *capture.strategy_id;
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
    // Any strategy that is neither direct_api nor site_flow is read here as
    // ExtensionDirectStrategy.
    const auto& ext = std::get<ExtensionDirectStrategy>(capture.strategy);
    out["strategy"] = "extension_direct";
    json captures = json::array();
    for (const auto& c : ext.captures) captures.push_back(evidence_capture_to_json(c));
    out["captures"] = std::move(captures);
  }
  return out;
}

json failure_diagnostics_to_json(const LookupFailureDiagnostics& d) {
  json out = json::object();
  // Stage and failure point are always written. Every later field appears only when it was
  // recorded.
  out["stage"] = d.stage;
  out["failurePoint"] = d.failure_point;
  // An empty event list is omitted rather than written as [].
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
    // Once popup data exists, these three keys are always present. newWindowRejected may be an
    // empty object.
    out["newWindowRequests"] = p.new_window_requests;
    out["newWindowAdopted"] = p.new_window_adopted;
    json rejected = json::object();
    for (const auto& [reason, count] : p.new_window_rejected) rejected[reason] = count;
    out["newWindowRejected"] = std::move(rejected);
  }
  return out;
}

json lookup_outcome_to_json(const LookupOutcome& outcome) {
  json out = json::object();
  // Cleanup is reported beside any result kind, including a capture.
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
    out["ok"] = false;
    out["reason"] = "not_implemented";
  }
  return out;
}

std::string to_compact_json(const json& value) {
  // An indent of -1 puts everything on one line. ensure_ascii false keeps non-ASCII characters
  // unescaped. The replace handler writes U+FFFD for invalid UTF-8 in strings instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qv
