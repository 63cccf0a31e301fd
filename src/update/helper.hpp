#pragma once
// The update-helper mode: the staging copy of the app, started by the app
// with six arguments. It proves where it runs and what it was given, tells the
// app it is ready, waits for it to exit, runs the installer into the app's
// folder, checks the installed product and starts it; when a step after the
// app's exit fails it puts the previous files and values back and restarts
// the previous app. It never opens a display.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/os.hpp"

namespace qv::update {

// The six arguments after the program path, checked.
struct HelperArgs {
  std::string staging_dir;
  std::string version;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string manifest_sha256;
};
std::optional<HelperArgs> parse_helper_args(const std::vector<std::string>& args);

struct HelperOptions {
  const Clock* clock = nullptr;  // default: the system clock
};

// Waits up to 60 s on `clock` for the app to end; false when it still runs.
bool wait_for_parent_exit(const os::Process& parent, const Clock& clock);

// Runs the installer silently into `install_folder` with the staging folder as
// working folder: false when the folder's text holds a double quote, CR or LF,
// when it cannot start, runs past 180 s (it is then killed and reaped) or
// exits with another code than 0. installer-exit.txt gets the code of an
// installer that exited in time. The program started is the file open at
// `installer_fd` (the checked one); `installer` is only its name.
bool run_installer(const std::filesystem::path& installer, int installer_fd, const std::filesystem::path& install_folder,
                   const std::filesystem::path& staging, const Clock& clock);

// Runs the helper mode; answers the process exit code (0 only after
// "complete" was written).
int run_update_helper(const std::vector<std::string>& args, const HelperOptions& options = {});

}  // namespace qv::update
