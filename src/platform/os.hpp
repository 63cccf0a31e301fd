#pragma once
// The operating-system layer: what the app needs from the OS, behind plain
// functions with a Linux implementation in platform/posix.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::os {

// The app's data folder: $XDG_DATA_HOME (else ~/.local/share) joined with the
// identifier "kr.quolvat.desktop". nullopt when neither can be determined.
std::optional<std::filesystem::path> data_dir();

// Full path of the running executable (readlink /proc/self/exe).
std::optional<std::filesystem::path> executable_path();

// Starts `argv[0]` with the argument vector `argv` (no shell). Returns the
// child's pid, or nullopt when it could not be started.
std::optional<int> spawn(const std::vector<std::string>& argv);

}  // namespace qv::os
