#pragma once
// The navigation and new-window policy of window "main": the update page while
// the update flow holds the window, the offline page, and once the gate is
// open the product's pages and the sign-in pages of the trusted hosts. Every
// other web or mail address leaves the app for the system browser; anything
// else is refused and opens nothing.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace qv {

struct UpdateContext;  // update/update_state.hpp

// How a trusted host is compared with a URL's lower-cased host.
enum class HostMatch {
  ExactOrSubdomain,  // the host itself or any host ending in "." + host
  SubdomainOnly,     // only hosts ending in "." + host
  Exact,             // the host itself
};

struct TrustedHostRule {
  std::string_view host;
  HostMatch match;
};

// The trusted-host rules, in order: product host, login provider host, hosted
// backend domain, platform sign-in host.
const std::array<TrustedHostRule, 4>& trusted_host_rules();

// True when `host`, after ASCII lower-casing, matches one of the rules.
bool is_trusted_host(std::string_view host);

// The update flow's say over a URL: in phase ready every URL but the update
// page; in every other phase only the update page; the update page in phase
// ready only while the failure {navigation, navigation_failed, retryable} is
// recorded. Reads the state of `update` under its lock.
bool update_flow_allows_url(UpdateContext& update, std::string_view url);

// An offline page URL, or an https URL whose host is trusted.
bool is_trusted_app_url(std::string_view url);

// What window "main" does with a top-frame navigation.
enum class NavigationDecision {
  Allow,
  OpenInBrowser,  // refuse and hand the URL to the system browser
  Refuse,         // refuse without opening anything
};

// What may be handed to the system browser: the serialisation of an http,
// https or mailto URL. Nothing else: for a file address or another program's
// scheme the system opener would start whatever program the desktop
// associates with it.
std::optional<std::string> system_browser_address(std::string_view url);

NavigationDecision main_navigation_decision(UpdateContext& update, std::string_view url);

// Hands `url` to the system's default handler when system_browser_address
// allows it; false when it does not or the opener failed.
bool open_in_system_browser(shell::Shell& shell, const std::string& url);

// The navigation hook of window "main". Subframe navigations are not judged.
bool on_main_navigation(shell::Shell& shell, UpdateContext& update, const std::string& url, bool is_main_frame);

// The new-window hook of window "main": never a window; an address the app
// would not show goes to the system browser while the update flow allows it.
shell::NewWindowResponse on_main_new_window(shell::Shell& shell, UpdateContext& update,
                                            const shell::NewWindowRequest& request);

}  // namespace qv
