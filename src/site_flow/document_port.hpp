#pragma once
// The host half of the document port: once per pass of the flow's receive
// loop, the mailbox of every webview whose current document the flow expects
// is drained by a short script evaluated in that webview; what comes back is
// checked, each message is applied to the flow, and each is answered by
// evaluating the port's reply in the same webview.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "site_flow/carrier_window_kind.hpp"
#include "site_flow/flow_state.hpp"
#include "site_flow/site_windows.hpp"

namespace qv::site_flow {

// Limits of one exchange (the byte limit of a document's waiting packets is
// kMaxPacketBytes): the length from which a drain result is refused, and the
// messages of one drain.
inline constexpr std::size_t kDrainResultLimit = 1012049;
inline constexpr std::size_t kMaxDrainMessages = 8;
// Nesting deeper than this makes a drain result unreadable.
inline constexpr std::size_t kMaxDrainDepth = 512;

// Whether the label's current document may be drained now, its id and the
// key its port answers to. Call with Flows::mutex held.
struct DrainTarget {
  bool allowed = false;
  DocumentId document = 0;
  std::string key;
};
DrainTarget expected_document_for_webview(const Flow* flow, std::string_view request_id, const std::string& label,
                                          Clock::SteadyTime now);

// One poll pass of a flow run: "timeout" at once when the flow deadline has
// passed; otherwise the pass below runs on a thread of its own and is waited
// for until the flow deadline ("timeout" when it does not answer by then).
std::optional<LookupErrorCode> poll_flow_documents(const FlowRunContext& context);

// One poll pass, from the flow's poll thread: dispatches a drain to every
// expected webview that has none in flight. "site_window_unavailable" when
// the pass could not reach the UI thread.
std::optional<LookupErrorCode> poll_document_ports(const SiteFlowApp& app, const std::string& request_id,
                                                   const std::shared_ptr<PendingDrains>& pending,
                                                   Clock::SteadyTime deadline);

// What a drain's result callback owns.
struct DrainCallback {
  SiteFlowApp app;
  std::string label;
  std::string request_id;
  std::shared_ptr<PendingDrains> pending;
  DocumentId expected = 0;
  std::string key;
};

// Runs on the UI thread with the drain's result (nullopt when the evaluation
// gave none: the page navigated, its web process went away, or it threw).
void handle_drain_result(const DrainCallback& callback, const std::optional<std::string>& result);

// The URL parses, passes the page-origin policy and is equivalent to the
// document's stored URL.
bool drain_url_matches_document(std::string_view url, const std::vector<std::string>& allowed,
                                const FlowDocument& document);

// Merges a document's cumulative popup and dialog counts into the flow's.
void merge_popup_observation(PopupCounters& counters, DocumentObservation& document, const FlowSettings& settings,
                             const nlohmann::json& observation);

// Adds what a cumulative count grew by since the document last reported it
// (capped at 255).
void add_observed_count(std::optional<std::uint16_t>& flow_counter, std::optional<std::uint16_t>& document_counter,
                        const nlohmann::json& value);

// Parses a drain result; nullopt when it is not JSON or nests deeper than
// kMaxDrainDepth.
std::optional<nlohmann::json> parse_drain_result(std::string_view text);

}  // namespace qv::site_flow
