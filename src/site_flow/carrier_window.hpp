#pragma once
// Carrier windows: the one builder of the flow's top-level window and of the
// child windows a carrier page opens, the window-event handler they carry,
// and `open_flow_window`, through which a run gets its top-level window.
//
// Every carrier window is created hidden except WHL's top-level window, which
// is placed beside "main" before it is first shown. Windows are registered in
// the flow's SiteWindows so that the clean-up finds them; the pending count is
// raised before a build and lowered after it, whatever the build's outcome.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/shell.hpp"
#include "site_flow/carrier_window_kind.hpp"
#include "site_flow/site_windows.hpp"

namespace qv::site_flow {

// The observer configuration: {"inputReference","maxPacketBytes","origins",
// "reference","requestId"}, compact, keys in ascending order.
std::string observer_configuration(const FlowSettings& settings, const std::string& request_id);
// The top-frame initialization script of a carrier window. With a
// `page_key_secret` it reserves the flow key and the port key in each
// document for the per-document script that carries the same secret.
std::string carrier_init_script(const FlowSettings& settings, const std::string& request_id,
                                std::string_view page_key_secret = {});

// Builds one carrier window; answers its label, or "timeout" (flow not live,
// clean-up closing, deadline passed while waiting for the UI thread) or
// "site_window_unavailable". Runs inline on the UI thread.
std::variant<std::string, LookupErrorCode> create_carrier_window(
    const SiteFlowApp& app, const std::shared_ptr<SiteWindows>& windows, const std::string& request_id,
    const std::string& window_label, const std::shared_ptr<const FlowSettings>& settings,
    Clock::SteadyTime flow_start, const CarrierWindowKind& kind);

// The window-event handler of a carrier window: a close request is prevented
// and cancels the flow; the destroyed report sets the window's signal.
void on_carrier_window_event(const SiteFlowApp& app, const std::string& flow_label,
                             const std::string& window_label, DestroySignal& signal, shell::WindowEvent& event);

// Binds the label to the lookup's progress and diagnostics attempt, then has
// the top-level window built while waiting at most until the flow deadline.
std::optional<LookupErrorCode> open_flow_window(FlowRunContext& context, const std::string& label,
                                                const std::shared_ptr<const FlowSettings>& settings,
                                                Clock::SteadyTime flow_start);

}  // namespace qv::site_flow
