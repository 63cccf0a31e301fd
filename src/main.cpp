// The executable's entry: keeps new files private, installs the stack-overflow
// handler, picks the app or the update-helper mode and runs the app. The main
// thread keeps the program's name: on Linux its name is the process's name
// that ps, top and pgrep show.
#include <optional>
#include <string>
#include <vector>

#include "engine/recipe_engine.hpp"
#include "app/entry.hpp"
#include "app/startup.hpp"
#include "platform/os.hpp"
#include "base/stack_guard.hpp"

int main(int argc, char** argv) {
  // Before anything creates a file or a thread: the data folder, the
  // webview's storage and the updates folder are the user's alone.
  qv::os::keep_new_files_private();
  qv::install_stack_overflow_handler();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  std::optional<std::string> exe;
  if (qv::entry::select_mode(args) == qv::entry::Mode::App) {
    if (auto p = qv::os::executable_path()) exe = p->string();
  }
  if (auto code = qv::entry::decide(args, exe)) return *code;

  // The JavaScript engine must start while the process has one thread.
  qv::engine::process_init();
  qv::run(qv::app_options(std::vector<std::string>(argv, argv + argc)));
}
