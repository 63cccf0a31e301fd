#pragma once
// The host's half of the conversation with a carrier page: each message the
// document port takes from a page is checked against the flow, changes it,
// may send a flow event, and is answered with a reply object or rejected (the
// page then receives {"ok": false}). Also the challenge rule, page time, the
// HLC collector points and the WHL site-flow engine call.
//
// Everything here runs on the UI thread with Flows::mutex held.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "site_flow/flow_state.hpp"
#include "site_flow/port_message.hpp"

namespace qv::site_flow {

inline constexpr std::array<std::string_view, 27> kHlcCollectorPoints = {
    "frame_top",          "frame_nested",           "context_received",          "context_abandoned",
    "context_invalid",    "flow_bound",             "initialization_failed",     "monitor_started",
    "monitor_deadline",   "monitor_failed",         "form_missing",              "list_document",
    "detail_heading_missing", "movement_headers_missing", "detail_document",     "projection_rejected",
    "reference_context_missing", "movement_rows_missing", "container_input_missing", "container_format_rejected",
    "container_binding_rejected", "detail_capture_ready", "detail_capture_sent", "detail_capture_rejected",
    "list_capture_rejected", "detail_capture_accepted", "list_capture_accepted",
};

// The reply object of an accepted message, or nullopt for a rejection.
using PortReply = std::optional<nlohmann::json>;

// `origin` is the serialised origin of the label's document URL. Never called
// for "challenge" (see apply_challenge_rule).
PortReply run_port_message(Flow& flow, const std::string& label, std::string_view origin, const Message& message);

// The "dom" and "whl" capture rules, after the common checks have passed.
PortReply run_capture_message(Flow& flow, const std::string& label, const Message& message);

// A "challenge" from the label's document: nullopt when that document is not
// bound or a flow event cannot be sent (the whole drain then fails).
std::optional<nlohmann::json> apply_challenge_rule(Flow& flow, const std::string& label);

// HLC flows only: records "hlc_collector" with the point
// "d<document>_<root|child>_<word>".
void record_hlc_collector_point(const Flow& flow, std::string_view label, DocumentId document,
                                std::string_view word);

// An instant for the page: the wall clock now in milliseconds since 1970 plus
// the whole milliseconds left until `instant` (none once passed); nullopt
// when the wall clock is before 1970.
std::optional<std::int64_t> page_time(const Clock& clock, Clock::SteadyTime instant);

// False only when the page settings' "actions" is an empty array.
bool page_has_actions(const FlowSettings& settings);

// An unset deadline becomes min(now + ms, cap); a set one stays.
void set_deadline_once(std::optional<Clock::SteadyTime>& deadline, Clock::SteadyTime now, std::uint64_t ms,
                       Clock::SteadyTime cap);


}  // namespace qv::site_flow
