#pragma once
// The page hooks every carrier webview carries (navigation, new window, page
// load), built from the state the carrier-window builder hands over.
#include <memory>
#include <string>

#include "platform/shell.hpp"
#include "site_flow/site_windows.hpp"

namespace qv::site_flow {

struct CarrierHookState {
  SiteFlowApp app;
  std::string request_id;    // the flow label
  std::string window_label;  // this webview's label
  std::shared_ptr<const FlowSettings> settings;
  std::shared_ptr<SiteWindows> windows;
  Clock::SteadyTime flow_start{};
};

// The navigation, new-window and page-load hooks of one carrier webview (the
// window-event hook is the builder's own).
shell::WebviewHooks carrier_page_hooks(const CarrierHookState& state);

}  // namespace qv::site_flow
