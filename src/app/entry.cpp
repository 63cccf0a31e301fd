/*
 * Decides at start whether the process runs the update helper, ends with an exit code, or goes on
 * as the app. select_mode looks for the helper switch as a prefix of any argument. decide runs the
 * helper synchronously and returns its code; otherwise it checks the executable's file name.
 */
#include "app/entry.hpp"

#include "update/helper.hpp"
#include "web/ascii.hpp"

namespace qv::entry {

namespace {

using web::ascii_iequals;
using web::ascii_lower;

bool starts_with_switch(std::string_view arg) {
  // Only the argument is lower-cased, so any ASCII case of the switch matches, and text after it
  // does not matter.
  if (arg.size() < kHelperSwitch.size()) return false;
  for (std::size_t i = 0; i < kHelperSwitch.size(); ++i) {
    if (ascii_lower(arg[i]) != kHelperSwitch[i]) return false;
  }
  return true;
}

}  // namespace

Mode select_mode(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // The switch counts at any position, not only first.
    if (starts_with_switch(a)) return Mode::Helper;
  }
  return Mode::App;
}

bool helper_args_shape_ok(const std::vector<std::string>& args) {
  return args.size() == 6 && args[0] == kHelperSwitch;
}

bool is_helper_file_name(std::string_view last_component) {
  return ascii_iequals(last_component, kHelperFileName);
}

std::optional<int> decide(const std::vector<std::string>& args, const std::optional<std::string>& executable_path) {
  if (select_mode(args) == Mode::Helper) return update::run_update_helper(args);
  if (!executable_path) return 1;
  std::string_view path = *executable_path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "..") return 1;
  if (is_helper_file_name(last)) return 1;
  return std::nullopt;
}

}  // namespace qv::entry
