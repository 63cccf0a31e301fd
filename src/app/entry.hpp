#pragma once
// The executable's entry: chooses from the command line alone between the app
// and the update-helper mode, and refuses to start the app from a file named
// like the helper copy.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::entry {

inline constexpr std::string_view kHelperSwitch = "--quolvat-update-helper";
inline constexpr std::string_view kHelperFileName = "quolvat-update-helper.exe";

enum class Mode { App, Helper };

// The mode the kept arguments (program path already dropped) select: the first
// argument that, ASCII-lower-cased, begins with the helper switch selects the
// helper mode.
Mode select_mode(const std::vector<std::string>& args);

// The helper's first argument check: exactly six arguments, the first being the
// switch exactly as written.
bool helper_args_shape_ok(const std::vector<std::string>& args);

// True when the executable's last path component is the helper copy's name in
// any ASCII case; such a file never comes up as the app.
bool is_helper_file_name(std::string_view last_component);

// The exit code of the process when the entry ends it, or nullopt when the app
// should run. The helper mode runs here, on the calling thread, and answers
// its own exit code. `executable_path` is the full path of the running executable
// (nullopt when it cannot be read).
std::optional<int> decide(const std::vector<std::string>& args, const std::optional<std::string>& executable_path);

}  // namespace qv::entry
