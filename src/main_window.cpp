// Setup hook and window "main" (stub until the main-window module lands).
#include "lib.hpp"

namespace qv {

bool setup_shell(shell::Shell& shell) {
  shell::WebviewOptions o;
  o.label = "main";
  o.url = "about:blank";
  o.title = "3VEK";
  o.inner_size = {1100, 760};
  o.min_size = shell::Size{360, 600};
  std::string error;
  return shell.create_webview(std::move(o), &error);
}

}  // namespace qv
