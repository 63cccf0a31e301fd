#include "app/command_permissions.hpp"

#include <array>

#include "base/config.hpp"
#include "update/update_page.hpp"
#include "web/url_compare.hpp"
#include "web/url.hpp"

namespace qv {

namespace {

constexpr std::array<Permission, 10> kAppPermissions = {{
    {"allow-download-update-manually", "download_update_manually", ""},
    {"allow-lookup-carrier", "lookup_carrier", ""},
    {"allow-open-update", "open_update", ""},
    {"allow-read-update", "read_update", ""},
    {"allow-start-update", "start_update", ""},
    {"deny-download-update-manually", "", "download_update_manually"},
    {"deny-lookup-carrier", "", "lookup_carrier"},
    {"deny-open-update", "", "open_update"},
    {"deny-read-update", "", "read_update"},
    {"deny-start-update", "", "start_update"},
}};

constexpr std::string_view kMainWindow = config::kMainLabel;

std::vector<Grant> local_grants() { return {Grant{GrantContext::Local, {}, std::string(kMainWindow)}}; }

std::vector<Grant> local_and_remote_grants() {
  std::vector<Grant> grants = local_grants();
  grants.push_back(Grant{GrantContext::Remote, std::string(config::product_origin()), std::string(kMainWindow)});
  for (auto dev : config::kDevOrigins) {
    grants.push_back(Grant{GrantContext::Remote, std::string(dev), std::string(kMainWindow)});
  }
  return grants;
}

bool grant_matches(const Grant& grant, const shell::CommandCall& call) {
  if (call.window_label != grant.window) return false;
  if (grant.context == GrantContext::Local) return is_local_page_url(call.frame_url);
  auto origin = tuple_origin(call.frame_url);
  return origin && *origin == grant.origin;
}

}  // namespace

std::span<const Permission> app_permissions() { return kAppPermissions; }

const std::vector<CommandGrants>& app_command_acl() {
  static const std::vector<CommandGrants> acl = {
      {"download_update_manually", local_grants()},
      {"lookup_carrier", local_and_remote_grants()},
      {"open_update", local_and_remote_grants()},
      {"read_update", local_grants()},
      {"start_update", local_grants()},
  };
  return acl;
}

bool is_local_page_url(std::string_view url) {
  // Only pages this process serves itself. The http forms of the same pages
  // ("http://quolvat-update.localhost/") are not served by this shell: such a
  // URL would reach whatever listens on loopback, so it never counts as local.
  auto parsed = web::parse_url(url);
  if (!parsed) return false;
  std::string_view scheme = parsed->scheme();
  return (scheme == kUpdateScheme || scheme == kOfflineScheme) && parsed->hostname() == "localhost" &&
         parsed->port().empty();
}

bool command_permitted(const shell::CommandCall& call) {
  // Only a top-level document speaks for its window; a frame inside it never
  // passes as that page.
  if (!call.is_main_frame) return false;
  for (const auto& entry : app_command_acl()) {
    if (entry.command != call.command) continue;
    for (const auto& grant : entry.grants) {
      if (grant_matches(grant, call)) return true;
    }
    return false;
  }
  return false;
}

}  // namespace qv
