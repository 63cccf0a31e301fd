#pragma once
// Window "main" and the setup hook that creates it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "platform/shell.hpp"
#include "update/update_page.hpp"

namespace qv {

using config::kMainLabel;
inline constexpr std::string_view kMainTitle = "3VEK";
inline constexpr shell::Size kMainInnerSize{1100, 760};
inline constexpr shell::Size kMainMinSize{360, 600};

// The shell's user agent: the desktop browser text and the product token.
const std::string& shell_user_agent();

// The pieces of window "main" that other modules provide: the navigation and
// new-window policy, deep links and the diagnostics load, fixed by the options
// run() is given; a piece left empty is skipped (no hook, no deep link, and
// no diagnostics load; `run` supplies the load from the app's data folder).
// The hooks are handed the update context of the window.
struct MainWindowParts {
  // The window's title, and the start page (parsed and written back) that it
  // returns to when no launch link chooses another; empty: the compiled-in one.
  std::string title = std::string(kMainTitle);
  std::string start_url;
  // Loads lookup-diagnostics.json into the diagnostics store; never fails.
  std::function<void(shell::Shell&)> load_diagnostics;
  // The URLs the app was started with by the deep-link facility.
  std::function<std::vector<std::string>()> launch_urls;
  // Maps a deep link to its start URL text.
  std::function<std::optional<std::string>(std::string_view url)> deep_link_start_url;
  // Listener of "deep-link://new-url".
  std::function<void(shell::Shell&, const std::shared_ptr<UpdateContext>&, const std::string& payload)>
      on_deep_link_new_url;
  std::function<bool(shell::Shell&, UpdateContext&, const std::string& url, bool is_main_frame)> on_navigation;
  std::function<shell::NewWindowResponse(shell::Shell&, UpdateContext&, const shell::NewWindowRequest&)>
      on_new_window;
  // Runs when window "main" is asked to close; may prevent the close.
  std::function<void(shell::WindowEvent&)> on_close_requested;
};

// The page to return to: the first launch URL that maps to a start URL which
// parses, else the start URL.
std::string choose_return_page(const MainWindowParts& parts, const std::string& start_url);

// The options window "main" is created with; its hooks hold `update`.
shell::WebviewOptions main_window_options(shell::Shell& shell, const MainWindowParts& parts,
                                          const std::shared_ptr<UpdateContext>& update);

// Setup hook: runs on the UI thread once the loop has started; false is fatal.
// Loads the diagnostics, starts a fresh state in `update` (the page to return
// to and a new generation) and creates window "main".
bool setup_shell(shell::Shell& shell, const MainWindowParts& parts, const std::shared_ptr<UpdateContext>& update);

}  // namespace qv
