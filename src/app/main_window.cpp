/*
 * Builds window "main" and its setup. choose_return_page picks the page the update flow later
 * hands the window to. main_window_options opens the window on the update page and wraps each
 * supplied hook so it gets the shell and the shared update context. setup_shell loads diagnostics,
 * starts the update state, creates the webview, and only then subscribes the deep-link listener.
 */
#include "app/main_window.hpp"

#include "lookup/carrier_diagnostics.hpp"
#include "base/config.hpp"
#include "base/fatal.hpp"
#include "lookup/advertisement.hpp"
#include "update/update_page.hpp"
#include "platform/os.hpp"
#include "web/url_compare.hpp"

namespace qv {


std::string choose_return_page(const MainWindowParts& parts, const std::string& start_url) {
  // Both deep-link pieces are needed; with either missing, launch links are ignored.
  if (!parts.launch_urls || !parts.deep_link_start_url) return start_url;
  for (const auto& link : parts.launch_urls()) {
    auto mapped = parts.deep_link_start_url(link);
    if (!mapped) continue;
    // A mapped URL that does not serialise is skipped and the next launch URL is tried.
    if (auto parsed = serialize_url(*mapped)) return *parsed;
  }
  return start_url;
}

shell::WebviewOptions main_window_options(shell::Shell& shell, const MainWindowParts& parts,
                                          const std::shared_ptr<UpdateContext>& update) {
  shell::WebviewOptions o;
  o.label = std::string(kMainLabel);
  // The window always opens on the update page; the start page is only recorded as the page to
  // return to.
  o.url = update_page_url();
  o.title = parts.title;
  o.inner_size = kMainInnerSize;
  o.min_size = kMainMinSize;
  o.user_agent = shell_user_agent();
  o.init_script = native_global_script(load_installed_advertisement());
  if (parts.on_navigation) {
    // The hooks capture the shell by reference, so it must outlive the window. The update context
    // is shared, so it lives as long as the hooks.
    o.hooks.on_navigation = [&shell, update, hook = parts.on_navigation](const std::string&, const std::string& url,
                                                                        bool is_main_frame) {
      return hook(shell, *update, url, is_main_frame);
    };
  }
  if (parts.on_new_window) {
    o.hooks.on_new_window = [&shell, update, hook = parts.on_new_window](const shell::NewWindowRequest& request) {
      return hook(shell, *update, request);
    };
  }
  if (parts.on_close_requested) {
    // Only CloseRequested reaches the hook; every other window event is dropped.
    o.hooks.on_window_event = [hook = parts.on_close_requested](shell::WindowEvent& event) {
      if (event.kind == shell::WindowEventKind::CloseRequested) hook(event);
    };
  }
  // Unlike the other hooks, the page-load hook is always installed.
  o.hooks.on_page_load = [&shell, update](const std::string&, const std::string& url, shell::PageLoadEvent event) {
    on_main_page_load(shell, update, url, event);
  };
  return o;
}

const std::string& shell_user_agent() {
  // The text is built once, on the first call, with the configured version appended.
  static const std::string agent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36 3VEK-Desktop/" +
      std::string(config::kVersion);
  return agent;
}

bool setup_shell(shell::Shell& shell, const MainWindowParts& parts, const std::shared_ptr<UpdateContext>& update) {
  if (parts.load_diagnostics) parts.load_diagnostics(shell);

  std::optional<std::string> start = parts.start_url;
  // An empty start URL falls back to the configured one, and fatal ends the app if that does not
  // serialise.
  if (start->empty()) start = serialize_url(config::start_url());
  if (!start) fatal("START_URL is a valid url");

  // The fresh state is in place before the webview exists, so the first navigation hook already
  // sees it.
  start_update_state(*update, choose_return_page(parts, *start));

  std::string error;
  if (!shell.create_webview(main_window_options(shell, parts, update), &error)) return false;

  if (parts.on_deep_link_new_url) {
    shell.listen("deep-link://new-url",
                 [&shell, update, hook = parts.on_deep_link_new_url](const std::string& payload) {
                   hook(shell, update, payload);
                 });
  }
  return true;
}

}  // namespace qv
