#pragma once
// The shell's start-up: `run` registers everything the application needs and
// hands the main thread to the UI loop.
#include <memory>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "app/main_window.hpp"
#include "platform/shell.hpp"
#include "site_flow/flow_state.hpp"
#include "update/update_page.hpp"

namespace qv {

// The managed state `run` creates before the shell exists and keeps for the
// process's life: the site-flow slot with its window-label counter (empty, 0).
// The packaged scripts are compiled-in constants and need no registering.
struct ManagedState {
  std::shared_ptr<site_flow::Flows> flows;
};
ManagedState make_managed_state();

// Everything the application is built from. The shipped app makes it with
// app_options(); tests build their own.
struct AppOptions {
  MainWindowParts main_window;
  UpdateHooks update;
  ManagedState managed;
};

// The shipped app's options: the real parts and threads and the process's
// command line (program path first).
AppOptions app_options(std::vector<std::string> arguments);

// The parts of window "main" the shipped app provides: the navigation and
// new-window policy and the deep links of `launch_args` (the command line
// without the program path). `run` adds what needs the shell: the listener of
// later launches' deep links (unless one is given) and the quit sequence.
MainWindowParts main_window_parts(std::vector<std::string> launch_args);

// Builds and runs the application on the main thread; never returns.
[[noreturn]] void run(AppOptions options);

// Registers on a freshly built shell, before its loop runs: the command
// handler (permissions, then the router, with the context's lookup service),
// both URI schemes and the system opener's page script.
void register_app(shell::Shell& shell, const AppContext& context);

}  // namespace qv
