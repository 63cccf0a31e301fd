/*
 * Decides what window "main" may load. update_flow_allows_url gates URLs by the update phase, and
 * is_trusted_app_url admits the offline page and https URLs on trusted hosts.
 * system_browser_address limits handoffs to http, https and mailto. main_navigation_decision
 * applies these in that order; on_main_navigation and on_main_new_window act on the result.
 */
#include "app/navigation_policy.hpp"

#include <mutex>
#include <optional>

#include "base/config.hpp"
#include "update/update_page.hpp"
#include "web/ascii.hpp"
#include "web/url.hpp"

namespace qv {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = web::ascii_lower(c);
  return out;
}

bool ends_with_subdomain_of(std::string_view host, std::string_view domain) {
  // A dot must stand right before the domain, with at least one character before that dot. So
  // "a.example.com" matches "example.com", while "example.com" itself and "badexample.com" do not.
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool host_matches(std::string_view host, const TrustedHostRule& rule) {
  switch (rule.match) {
    case HostMatch::ExactOrSubdomain:
      return host == rule.host || ends_with_subdomain_of(host, rule.host);
    case HostMatch::SubdomainOnly:
      return ends_with_subdomain_of(host, rule.host);
    case HostMatch::Exact:
      return host == rule.host;
  }
  // This is reached only for a value outside the three listed matches.
  return false;
}

}  // namespace

const std::array<TrustedHostRule, 4>& trusted_host_rules() {
  // The static array is built on first use, so the configured hosts are read once.
  static const std::array<TrustedHostRule, 4> rules = {{
      {config::product_host(), HostMatch::ExactOrSubdomain},
      {config::login_provider_host(), HostMatch::ExactOrSubdomain},
      {config::hosted_backend_domain(), HostMatch::SubdomainOnly},
      {config::platform_sign_in_host(), HostMatch::Exact},
  }};
  return rules;
}

bool is_trusted_host(std::string_view host) {
  // Only the URL's host is lower-cased; rule hosts are compared exactly as configured.
  const std::string lower = lower_ascii(host);
  for (const auto& rule : trusted_host_rules()) {
    if (host_matches(lower, rule)) return true;
  }
  return false;
}

bool update_flow_allows_url(UpdateContext& update, std::string_view url) {
  const bool update_page = is_update_page_url(url);
  std::lock_guard<std::mutex> lock(update.mutex);
  const UpdateState& state = update.state;
  const bool ready = state.phase == UpdatePhase::Ready;
  // Ready and not the update page: allowed. Not Ready: allowed only for the update page. Ready and
  // the update page: falls through to the failure check below.
  if (!(ready && update_page)) return ready || update_page;
  return state.failure == update_error::kNavigationFailed;
}

bool is_trusted_app_url(std::string_view url) {
  // The offline page is accepted before the scheme check, so https is not required for it.
  if (is_offline_page_url(url)) return true;
  auto parsed = web::parse_url(url);
  // An http URL is refused here even on a trusted host; it can still go to the system browser.
  if (!parsed || parsed->scheme() != "https" || !parsed->has_host()) return false;
  return is_trusted_host(parsed->hostname());
}

std::optional<std::string> system_browser_address(std::string_view url) {
  auto parsed = web::parse_url(url);
  if (!parsed) return std::nullopt;
  const std::string_view scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return std::nullopt;
  // The parser's serialisation is handed out, not the raw input.
  return std::string(parsed->href());
}

NavigationDecision main_navigation_decision(UpdateContext& update, std::string_view url) {
  // The update gate comes first, so a URL the flow refuses is never handed to the system browser
  // either.
  if (!update_flow_allows_url(update, url)) return NavigationDecision::Refuse;
  if (is_update_page_url(url) || is_trusted_app_url(url)) return NavigationDecision::Allow;
  if (!system_browser_address(url)) return NavigationDecision::Refuse;
  return NavigationDecision::OpenInBrowser;
}

bool open_in_system_browser(shell::Shell& shell, const std::string& url) {
  auto address = system_browser_address(url);
  return address && shell.open_in_system_browser(*address);
}

bool on_main_navigation(shell::Shell& shell, UpdateContext& update, const std::string& url, bool is_main_frame) {
  // Subframe navigations are always allowed.
  if (!is_main_frame) return true;
  switch (main_navigation_decision(update, url)) {
    case NavigationDecision::Allow:
      return true;
    case NavigationDecision::OpenInBrowser:
      open_in_system_browser(shell, url);  // a failure leaves the navigation refused
      return false;
    case NavigationDecision::Refuse:
      return false;
  }
  return false;
}

shell::NewWindowResponse on_main_new_window(shell::Shell& shell, UpdateContext& update,
                                            const shell::NewWindowRequest& request) {
  // A trusted app URL gets no window and is not handed out either; an untrusted one opens in the
  // browser only when the update gate allows it.
  if (update_flow_allows_url(update, request.url) && !is_trusted_app_url(request.url)) {
    open_in_system_browser(shell, request.url);
  }
  return shell::NewWindowResponse{};  // Deny
}

}  // namespace qv
