/*
 * Turns deep-link URLs into start-page URLs and sends window "main" to them. read_deep_link pulls
 * the carrier and reference out of a URL's query, and deep_link_start_url rebuilds them into the
 * start page's query. deep_link_urls and deep_link_payload pack command-line links into an event
 * payload; deep_link_target_of_payload reads one back into a target. DeepLinkListener takes
 * payloads on the UI thread and only records the page to return to while the update flow is not in
 * phase Ready. In phase Ready it runs the online probe through io_.spawn and posts
 * navigate_main_to_deep_link back to the UI thread; waiting_ and probing_ under mutex_ keep at
 * most one probe loop running.
 */
#include "app/deep_link.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/main_window.hpp"
#include "base/config.hpp"
#include "base/detached_thread.hpp"
#include "lookup/carrier_request.hpp"
#include "update/online_probe.hpp"
#include "update/update_navigation.hpp"
#include "update/update_page.hpp"
#include "web/ascii.hpp"
#include "web/form.hpp"
#include "web/url.hpp"
#include "web/utf8.hpp"

namespace qv {

namespace {

// The first `max_chars` code points of well-formed UTF-8.
std::string_view first_code_points(std::string_view text, std::size_t max_chars) {
  // Only lead bytes are counted, and the cut falls just before the lead byte of code point
  // max_chars + 1, so a multi-byte character is never split. For "héllo" with max 2: h is byte 0
  // and é is bytes 1–2, so at i = 3 chars is 2 and the result is "hé".
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

}  // namespace

std::optional<DeepLinkRequest> read_deep_link(std::string_view url) {
  auto parsed = web::parse_url(url);
  if (!parsed || parsed->scheme() != config::kDeepLinkScheme) return std::nullopt;
  DeepLinkRequest request;
  const std::string_view query = parsed->query().value_or(std::string_view());
  for (const auto& [name, value] : web::parse_form(query)) {
    // The first usable pair of each name wins. A carrier value that matches no code leaves carrier
    // unset, so a later "carrier" pair is still tried.
    if (name == "carrier" && !request.carrier) {
      if (auto code = match_carrier_code(value)) request.carrier = std::string(carrier_code_word(*code));
    } else if (name == "q" && !request.reference) {
      // A value of only white space trims to empty and is dropped, which leaves a later "q" pair
      // free to fill the reference.
      std::string_view reference = first_code_points(trim_white_space(value), kDeepLinkMaxReferenceChars);
      if (!reference.empty()) request.reference = std::string(reference);
    }
    if (request.carrier && request.reference) break;
  }
  // A URL of the scheme whose query has neither name counts as no deep link.
  if (!request.carrier && !request.reference) return std::nullopt;
  return request;
}

std::optional<std::string> deep_link_start_url(std::string_view url) {
  auto request = read_deep_link(url);
  if (!request) return std::nullopt;
  web::FormPairs pairs;
  // The output is always "q" then "carrier", whatever order the link used.
  if (request->reference) pairs.emplace_back("q", *request->reference);
  if (request->carrier) pairs.emplace_back("carrier", *request->carrier);
  auto start = web::parse_url(config::start_url());
  if (!start) return std::nullopt;
  // The joined text is parsed again so the answer is the parser's serialisation; if it does not
  // parse, nothing maps.
  auto with_query = web::parse_url(std::string(start->href()) + "?" + web::serialize_form(pairs));
  if (!with_query) return std::nullopt;
  return std::string(with_query->href());
}

std::vector<std::string> deep_link_urls(const std::vector<std::string>& args) {
  std::vector<std::string> urls;
  for (const auto& arg : args) {
    auto colon = arg.find(':');
    // The scheme is the text before the first colon, compared in any ASCII case. Arguments without
    // a colon never match.
    if (colon != std::string::npos && web::ascii_iequals(std::string_view(arg).substr(0, colon), config::kDeepLinkScheme)) {
      urls.push_back(arg);
    }
  }
  return urls;
}

std::string deep_link_payload(const std::vector<std::string>& urls) {
  nlohmann::json array = nlohmann::json::array();
  // nlohmann's dump throws on invalid UTF-8 by default, so each URL is decoded lossily first.
  for (const auto& url : urls) array.push_back(web::utf8_decode_lossy(url));
  return array.dump();
}

std::optional<std::string> deep_link_target_of_payload(std::string_view payload) {
  // With exceptions off, bad JSON gives a discarded value that is not an array, so the function
  // answers nullopt.
  nlohmann::json value = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return std::nullopt;
  // This first pass checks every element before any is used. One non-string or unparsable element
  // rejects the payload, even when an earlier element would map.
  for (const auto& element : value) {
    if (!element.is_string() || !web::parse_url(element.get_ref<const std::string&>())) return std::nullopt;
  }
  // Elements that parse but are not deep links are skipped; the first that maps wins.
  for (const auto& element : value) {
    if (auto target = deep_link_start_url(element.get_ref<const std::string&>())) return target;
  }
  return std::nullopt;
}

DeepLinkIo default_deep_link_io() {
  DeepLinkIo io;
  io.online = [] { return is_online(); };
  io.spawn = [](std::function<void()> work) { start_detached(std::move(work)); };
  return io;
}

DeepLinkListener::DeepLinkListener(std::weak_ptr<shell::Shell> shell, DeepLinkIo io)
    : shell_(std::move(shell)), io_(std::move(io)) {}

void DeepLinkListener::on_new_url(const std::shared_ptr<UpdateContext>& update, const std::string& payload) {
  std::shared_ptr<shell::Shell> shell = shell_.lock();
  if (!shell) return;
  auto target = deep_link_target_of_payload(payload);
  // The link is dropped when the shell or window "main" is gone.
  if (!target || !shell->has_webview(std::string(kMainLabel))) return;
  {
    std::lock_guard<std::mutex> lock(update->mutex);
    // Outside phase Ready nothing navigates. A newer link simply overwrites the page to return to.
    if (update->state.phase != UpdatePhase::Ready) {
      // The update flow takes window "main" there once it lets the app through.
      update->state.return_to = *target;
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // waiting_ is overwritten even while a probe runs, so a loop that is already running picks up
    // the newest target on its next turn.
    waiting_ = std::move(*target);
    if (probing_) return;  // the running probe picks the newest link up
    probing_ = true;
  }
  // The task keeps the listener alive through shared_from_this, which requires the listener to be
  // owned by a shared_ptr. It also keeps the shell alive for the whole probe.
  io_.spawn([self = shared_from_this(), shell = std::move(shell), update] { self->probe_and_navigate(shell, update); });
}

void DeepLinkListener::probe_and_navigate(const std::shared_ptr<shell::Shell>& shell,
                                          const std::shared_ptr<UpdateContext>& update) {
  while (true) {
    // The probe runs before the target is taken, so a link that arrives during the blocking probe
    // is the one navigated to.
    const bool online = io_.online();
    std::string target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // waiting_ is always set here: on_new_url sets it before it raises probing_, and the loop
      // only goes round again when it is set.
      target = std::move(*waiting_);
      waiting_.reset();
    }
    // When offline the target becomes the offline page; `online` travels with it so that page
    // never becomes the page to return to.
    std::string destination = online ? target : std::string(kOfflinePageUrl);
    // A failure to post the navigation is ignored. The task holds the shell
    // weakly: the shell's own queue keeps it.
    shell->post([weak = std::weak_ptr<shell::Shell>(shell), update, destination, online] {
      if (auto live = weak.lock()) navigate_main_to_deep_link(*live, *update, destination, online);
    });
    std::lock_guard<std::mutex> lock(mutex_);
    // This is checked under the same lock on_new_url takes, so a link arriving now either finds
    // probing_ still true and is looped over, or starts a new probe.
    if (!waiting_) {
      probing_ = false;
      return;
    }
  }
}

void navigate_main_to_deep_link(shell::Shell& shell, UpdateContext& update, const std::string& target,
                                bool online_target) {
  const std::string label(kMainLabel);
  // The posted task can run after window "main" is gone.
  if (!shell.has_webview(label)) return;
  {
    std::lock_guard<std::mutex> lock(update.mutex);
    // The phase may have left Ready since the probe began. Only an online target is kept as the
    // page to return to.
    if (update.state.phase != UpdatePhase::Ready) {
      if (online_target) update.state.return_to = target;
      return;
    }
  }
  // While the update navigation still waits for its page, the link becomes its
  // target, so its check follows the window instead of failing.
  if (retarget_update_navigation(shell, update, target)) {
    if (online_target) {
      std::lock_guard<std::mutex> lock(update.mutex);
      update.state.return_to = target;
    }
    return;
  }
  // No update navigation is pending, so window "main" is sent straight to the target.
  shell.navigate(label, target);
}

}  // namespace qv
