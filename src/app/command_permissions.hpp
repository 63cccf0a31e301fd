#pragma once
// The compiled-in command permissions: the app's permission manifest and the
// resolved allow list that decides every page call before any handler runs.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace qv {

// One permission of the app's manifest: the commands it allows or denies.
struct Permission {
  std::string_view identifier;
  std::string_view allows;  // command name or empty
  std::string_view denies;  // command name or empty
};

// The app's manifest "__app-acl__", ten permissions in key order.
std::span<const Permission> app_permissions();

// Where a grant applies: the app's own pages, or pages of one remote origin.
enum class GrantContext { Local, Remote };

struct Grant {
  GrantContext context = GrantContext::Local;
  std::string origin;  // for Remote: the exact origin pages must have
  std::string window;  // window label the grant applies to
};

struct CommandGrants {
  std::string command;
  std::vector<Grant> grants;
};

// The resolved allow list: the five page commands and their grants.
const std::vector<CommandGrants>& app_command_acl();

// True when `url` is one of the app's own pages: a page the shell serves under
// its schemes "quolvat-update" and "quolvat-offline" (host "localhost").
bool is_local_page_url(std::string_view url);

// Decides before any handler runs whether a page may call a command (window,
// local page or remote origin).
bool command_permitted(const shell::CommandCall& call);

}  // namespace qv
