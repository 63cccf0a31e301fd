#pragma once
// The shell's start-up: `run` registers everything the application needs and
// hands the main thread to the UI loop.
#include "platform/shell.hpp"

namespace qv {

// Builds and runs the application on the main thread; never returns.
[[noreturn]] void run();

// Registers on a freshly built shell, before its loop runs: the command
// handler (permissions, then the router), both URI schemes and the system
// opener's page script.
void register_app(shell::Shell& shell);

}  // namespace qv
