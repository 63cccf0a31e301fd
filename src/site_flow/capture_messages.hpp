#pragma once
// The capture messages of a carrier page: "dom" (a captured tracking response
// or page section with its projection) and "whl" (the HTML of one page of the
// WHL flow). Each rule decides whether the capture fits this point of the
// flow, stores it, moves the flow on (a response deadline, the next WHL page,
// the next IAL history page) or ends it with a Capture event, which the run
// judges for the result.
//
// Called by the port message handling on the UI thread with the flow lock
// held; at most one site-flow engine is made per message.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "site_flow/flow_state.hpp"
#include "site_flow/port_message.hpp"

namespace qv::site_flow {

// The reply the page's promise receives, or nothing when the message is
// rejected (the port answers {"ok": false}).
using CaptureReply = std::optional<nlohmann::json>;

CaptureReply run_dom_message(Flow& flow, const std::string& webview_label, const FlowDocument& document,
                             const msg::Dom& message);
CaptureReply run_whl_message(Flow& flow, const std::string& webview_label, const FlowDocument& document,
                             const msg::Whl& message);

// The history links an IAL list capture names: at most 20, each container
// number once, each URL on an allowed page origin at "/Service/ContainerHistory".
std::vector<IalHistoryLink> collect_ial_history_links(const std::vector<std::string>& allowed_page_origins,
                                                      const nlohmann::json& result);

// Exactly 11 bytes: four of "A"-"Z", then seven of "0"-"9".
bool is_container_number(const std::optional<std::string>& text);

// A member function of the WHL site-flow script, called in a fresh site-flow
// engine built as the flow's settings say; nothing when the engine cannot be
// made or the call fails.
std::optional<nlohmann::json> call_whl_site_flow(const FlowSettings& settings, std::string_view function,
                                                 const std::vector<nlohmann::json>& args);

// Whether the capture's URL is the document's: the stored URL is sanitised the
// way the relay sanitises the page URL before the two are compared.
bool capture_url_matches_document(const nlohmann::json& result, const FlowDocument& document);

}  // namespace qv::site_flow
