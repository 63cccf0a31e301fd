#include "update/update_page.hpp"

#include <atomic>

#include "base/assets.hpp"
#include "base/detached_thread.hpp"
#include "base/fatal.hpp"
#include "web/url_compare.hpp"

namespace qv {

namespace {

// The thread holds the shell and the context until the check has ended.
void start_check_thread(const std::shared_ptr<UpdateContext>& update, std::uint64_t generation) {
  std::shared_ptr<shell::Shell> held = update->shell.lock();
  if (!held) return;  // the app is ending
  start_detached([held = std::move(held), update, generation] { check_for_update(*held, update, generation); });
}

// The packaged page is kept with LF line ends; it is served with CR LF.
std::string with_crlf(std::string_view text) {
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

std::string_view update_phase_word(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Checking: return "checking";
    case UpdatePhase::Required: return "required";
    case UpdatePhase::Downloading: return "downloading";
    case UpdatePhase::Verifying: return "verifying";
    case UpdatePhase::Installing: return "installing";
    case UpdatePhase::Restarting: return "restarting";
    case UpdatePhase::Failed: return "failed";
    case UpdatePhase::Ready: return "ready";
  }
  return "checking";
}

UpdateContext::UpdateContext(std::weak_ptr<shell::Shell> shell_handle, UpdateHooks update_hooks)
    : shell(std::move(shell_handle)), hooks(std::move(update_hooks)) {}

std::uint64_t UpdateContext::take_generation() { return next_generation_.fetch_add(1); }

void start_update_state(UpdateContext& update, std::string return_to) {
  const std::uint64_t generation = update.take_generation();
  std::lock_guard<std::mutex> g(update.mutex);
  update.state = UpdateState{};
  update.state.return_to = std::move(return_to);
  update.state.generation = generation;
  update.state.started = false;
  update.state.phase = UpdatePhase::Checking;
}

std::shared_ptr<UpdateContext> make_update_context(std::weak_ptr<shell::Shell> shell, UpdateHooks hooks,
                                                   std::string return_to) {
  auto update = std::make_shared<UpdateContext>(std::move(shell), std::move(hooks));
  start_update_state(*update, std::move(return_to));
  return update;
}

const std::string& update_page_url() {
  static const std::string url = [] {
    auto parsed = serialize_url(kUpdatePageSchemeUrl);
    if (!parsed) fatal("고정 갱신 주소");
    return *parsed;
  }();
  return url;
}

bool is_update_page_url(std::string_view url) { return url == kUpdatePageSchemeUrl || url == kUpdatePageUrl; }

bool is_offline_page_url(std::string_view url) { return url == kOfflinePageUrl || url == kOfflinePageHttpUrl; }

bool same_url_without_fragment(std::string_view a, std::string_view b) {
  // The offline rule applies to the texts once their fragments are gone, so
  // either form of the offline page with a fragment still matches the other.
  auto sa = serialize_url_without_fragment(a);
  auto sb = serialize_url_without_fragment(b);
  if (!sa || !sb) return false;
  return *sa == *sb || (is_offline_page_url(*sa) && is_offline_page_url(*sb));
}

bool same_origin_or_offline(std::string_view first, std::string_view second) {
  if (is_offline_page_url(first)) return is_offline_page_url(second);
  auto oa = tuple_origin(first);
  auto ob = tuple_origin(second);
  return oa && ob && *oa == *ob;
}

shell::SchemeResponse serve_update_page(const shell::SchemeRequest&) {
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
