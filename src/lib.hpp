#pragma once
// The shell's start-up: `run` registers everything the application needs and
// hands the main thread to the UI loop. The functions declared below are the
// pieces it registers; each lives in its own module.
#include "platform/shell.hpp"

namespace qv {

// Builds and runs the application on the main thread; never returns.
[[noreturn]] void run();

// Registers on a freshly built shell, before its loop runs: the command
// handler (permissions, then the router), both URI schemes and the system
// opener's page script.
void register_app(shell::Shell& shell);

// Setup hook: runs on the UI thread once the loop has started; false is fatal.
bool setup_shell(shell::Shell& shell);

// Command permissions: decides before any handler runs whether a page may call
// a command (window, local page or remote origin).
bool command_permitted(const shell::CommandCall& call);

// The command router: every permitted page command arrives here.
void route_command(shell::Shell& shell, shell::CommandCall call);

// URI scheme handlers.
shell::SchemeResponse serve_update_page(const shell::SchemeRequest& request);
shell::SchemeResponse serve_offline_page(const shell::SchemeRequest& request);

}  // namespace qv
