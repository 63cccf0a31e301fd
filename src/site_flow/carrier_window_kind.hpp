#pragma once
// What the carrier-window builder, its page hooks and the window operations
// share: the window names and limits, the two kinds of carrier window, and the
// builder's signature, which the page hooks receive so that a popup becomes a
// child window without the hooks depending on the builder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lookup/lookup_outcome.hpp"
#include "platform/shell.hpp"
#include "site_flow/site_windows.hpp"

namespace qv::site_flow {

inline constexpr std::string_view kReferenceWindow = "main";
inline constexpr shell::Size kCarrierWindowSize{1100, 760};  // logical units
inline constexpr std::uint64_t kMaxPacketBytes = 1010000;

struct TopLevelWindow {};
// A popup a page asked for: its requested size and position (logical), the
// shell's handle of the new-window request, and the opener's label.
struct ChildWindow {
  std::optional<shell::Size> size;
  std::optional<shell::Position> position;
  std::uint64_t popup_id = 0;
  std::string parent_label;
  // The parent's page-key secret: a popup's documents run its opener's
  // initialization script too, so both reserve the page keys alike.
  std::string page_key_secret;
};
using CarrierWindowKind = std::variant<TopLevelWindow, ChildWindow>;

// Builds one carrier window (create_carrier_window in carrier_window.hpp).
using CarrierWindowBuilder = std::variant<std::string, LookupErrorCode> (*)(
    const SiteFlowApp& app, const std::shared_ptr<SiteWindows>& windows, const std::string& request_id,
    const std::string& window_label, const std::shared_ptr<const FlowSettings>& settings,
    Clock::SteadyTime flow_start, const CarrierWindowKind& kind);

}  // namespace qv::site_flow
