/*
 * Serves the update page and follows the page loads of window "main". On the UI thread,
 * on_main_page_load first updates the pending navigation that navigate_main_window polls. A
 * Started load of the target gets a fresh document id from take_generation, and a Finished load
 * with the same origin (or the same offline page) marks it finished. When the update page itself
 * finishes loading in phase checking, the `started` flag is set once and the release check starts,
 * through the hooks' starter or a detached thread.
 */
#include "update/update_page.hpp"

#include <atomic>

#include "base/assets.hpp"
#include "base/detached_thread.hpp"
#include "base/fatal.hpp"
#include "update/release_check.hpp"

namespace qv {

namespace {

// The thread holds the shell and the context until the check has ended.
void start_check_thread(const std::shared_ptr<UpdateContext>& update, std::uint64_t generation) {
  // The shell is held only weakly by the context; a failed lock means the app is shutting down, so
  // no thread starts.
  std::shared_ptr<shell::Shell> held = update->shell.lock();
  if (!held) return;  // the app is ending
  start_detached([held = std::move(held), update, generation] { check_for_update(*held, update, generation); });
}

// The packaged page is kept with LF line ends; it is served with CR LF.
std::string with_crlf(std::string_view text) {
  // Every CR is dropped and a CR is written before each LF, so "a\r\nb" stays "a\r\nb" and a lone
  // CR disappears. The reserve allows one extra byte per 32 bytes of text.
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') continue;
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

shell::SchemeResponse serve_update_page(const shell::SchemeRequest&) {
  // The page is converted once, on the first request, and every later response copies that body.
  static const std::string body = with_crlf(asset_text("pages/update.html"));
  shell::SchemeResponse response;
  response.status = 200;
  response.content_type = "text/html; charset=utf-8";
  response.headers.emplace_back("Content-Security-Policy", std::string(kUpdatePageCsp));
  response.body = body;
  return response;
}

void on_main_page_load(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update, const std::string& url,
                       shell::PageLoadEvent event) {
  {
    std::lock_guard<std::mutex> g(update->mutex);
    UpdateState& s = update->state;
    if (s.pending_navigation) {
      PendingNavigation& nav = *s.pending_navigation;
      const bool open_gate = s.phase == UpdatePhase::Ready && !s.failure;
      if (event == shell::PageLoadEvent::Started) {
        // Every Started load clears the loaded URL, so a load of any other page makes the
        // navigation wait again for its target.
        nav.loaded_url.reset();
        if (open_gate && same_url_without_fragment(nav.target, url)) {
          nav.document = update->take_generation();
          nav.loaded_url = url;
          nav.load_finished = false;
          nav.check_sent = false;
        }
      } else if (open_gate && nav.loaded_url && same_origin_or_offline(*nav.loaded_url, url)) {
        nav.load_finished = true;
      }
    }
  }
  if (event != shell::PageLoadEvent::Finished || !is_update_page_url(url)) return;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> g(update->mutex);
    UpdateState& s = update->state;
    // The `started` flag makes only the first finished load in phase checking start a check;
    // reloads of the update page start no second one.
    if (s.phase != UpdatePhase::Checking || s.started) return;
    s.started = true;
    generation = s.generation;
  }
  start_update_check(shell, update, generation);
}

void start_update_check(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update, std::uint64_t generation) {
  const UpdateCheckStarter& starter = update->hooks.start_check;
  if (starter) {
    starter(shell, generation);
  } else {
    start_check_thread(update, generation);
  }
}

}  // namespace qv
