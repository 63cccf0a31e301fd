#include "update/update_page.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include "base/assets.hpp"
#include "base/fatal.hpp"
#include "web/url_compare.hpp"

namespace qv {

namespace {

std::atomic<std::uint64_t> g_update_generation{1};

std::mutex g_registry_mutex;
std::shared_ptr<ManagedUpdateState> g_update_state;

void start_check_thread(shell::Shell& shell, std::uint64_t generation) {
  try {
    std::thread([&shell, generation] { check_for_update(shell, generation); }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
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

std::uint64_t take_update_generation() { return g_update_generation.fetch_add(1); }

std::shared_ptr<ManagedUpdateState> make_update_state(std::string return_to, UpdateHooks hooks) {
  auto managed = std::make_shared<ManagedUpdateState>();
  managed->hooks = std::move(hooks);
  managed->state.return_to = std::move(return_to);
  managed->state.generation = take_update_generation();
  managed->state.started = false;
  managed->state.phase = UpdatePhase::Checking;
  return managed;
}

void register_update_state(std::shared_ptr<ManagedUpdateState> state) {
  std::lock_guard<std::mutex> g(g_registry_mutex);
  g_update_state = std::move(state);
}

std::shared_ptr<ManagedUpdateState> find_update_state() {
  std::lock_guard<std::mutex> g(g_registry_mutex);
  return g_update_state;
}

std::shared_ptr<ManagedUpdateState> update_state() {
  auto state = find_update_state();
  if (!state) fatal("UpdateState is not managed");
  return state;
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

void on_main_page_load(shell::Shell& shell, const std::string& url, shell::PageLoadEvent event) {
  auto managed = update_state();
  {
    std::lock_guard<std::mutex> g(managed->mutex);
    UpdateState& s = managed->state;
    if (s.pending_navigation) {
      PendingNavigation& nav = *s.pending_navigation;
      const bool open_gate = s.phase == UpdatePhase::Ready && !s.failure;
      if (event == shell::PageLoadEvent::Started) {
        nav.loaded_url.reset();
        if (open_gate && same_url_without_fragment(nav.target, url)) {
          nav.document = take_update_generation();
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
    std::lock_guard<std::mutex> g(managed->mutex);
    UpdateState& s = managed->state;
    if (s.phase != UpdatePhase::Checking || s.started) return;
    s.started = true;
    generation = s.generation;
  }
  start_update_check(shell, generation);
}

void start_update_check(shell::Shell& shell, std::uint64_t generation) {
  const UpdateCheckStarter& starter = update_state()->hooks.start_check;
  if (starter) {
    starter(shell, generation);
  } else {
    start_check_thread(shell, generation);
  }
}

}  // namespace qv
