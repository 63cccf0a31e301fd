/*
 * Drives window "main" to a target page for the update flow and proves that the page arrived.
 * navigate_main_window records a pending navigation under the context's mutex, asks the UI thread
 * to navigate, then polls every 100 ms. The page-load hook on_main_page_load fills in the loaded
 * URL, the document id and the finish flag. Once a load has finished, the worker sends one check
 * script into it. Its answer returns on the UI thread to on_navigation_port_reply, which judges it
 * with check_navigation_port_reply and acknowledges the ready packet when it is accepted. A
 * failure or the 10 s limit sends "main" back to the update page.
 */
#include "update/update_navigation.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "page_bridge/document_port_script.hpp"
#include "update/page_urls.hpp"
#include "web/url_compare.hpp"

namespace qv {

namespace {

constexpr const char* kMainLabel = "main";
// How long the worker waits for the UI thread to take the navigation request.
constexpr std::chrono::seconds kNavigateRequestWait{5};

// The check script. Slots, in order: URL test, offline flag, native
// configuration, port script. It answers null until the load is the expected
// page, complete, and marked as an app page (the application-name meta of the
// product's pages, or the retry button of the offline page); then it installs
// the document port, posts one ready packet and answers the drain. A port left
// by an earlier check of the same page is rebound and drained instead.
constexpr std::string_view kCheckTemplate[] = {
    "(() => {\n"
    "if (window.top !== window || !(",
    /* URL test */
    ") || document.readyState !== 'complete') return null;\n"
    "if (!document.querySelector('meta[name=\"application-name\"]') && !(",
    /* offline flag */
    " && document.getElementById('retry'))) return null;\n"
    "const nativeConfig = ",
    /* native configuration */
    ";\n"
    "const installed = window[Symbol.for('3vek.native.document.port')];\n"
    "if (installed) {\n"
    "  installed.reinstall(nativeConfig.document);\n"
    "  return installed.drain(nativeConfig.document);\n"
    "}\n",
    /* port script */
    "\n"
    "documentSend({ kind: 'ready', url: location.href });\n"
    "return port.drain(nativeConfig.document);\n"
    "})()",
};

// Built on first use and kept as a function-local static; the empty last argument is the absent
// host key.
const std::string& navigation_port_script() {
  // The page port without a host key: the drain and the acknowledgement are
  // the plain calls, and the only packet is the page's own ready packet.
  static const std::string script = page_bridge::document_port_page_script(kNavigationPortMaxPacketBytes, "");
  return script;
}

// Turns the text into a JSON string literal, which the check script uses as a JavaScript string.
// Invalid UTF-8 is replaced with U+FFFD instead of throwing, and non-ASCII characters are left
// unescaped.
std::string json_text(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A parsed non-negative number may be stored as either an unsigned or a signed JSON integer, so
// both forms are accepted. Negative values and floating-point numbers never match; for example, -1
// fails the n >= 0 test and 3.0 fails both type tests.
bool is_non_negative_integer_equal(const nlohmann::json& v, std::uint64_t expected) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == expected;
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) == expected;
  }
  return false;
}

// The failure is recorded only while this generation is still current, so a newer update run's
// state is never touched.
void record_failure_if_current(UpdateContext& update, std::uint64_t generation) {
  std::lock_guard<std::mutex> g(update.mutex);
  if (update.state.generation == generation) update.state.failure = update_error::kNavigationFailed;
}

// Sends the check into "main" with its result callback; a check that cannot be
// delivered is judged at once as an absent answer.
void send_check(shell::Shell& shell, std::shared_ptr<UpdateContext> update, NavigationExpected expected) {
  // Judging an absent answer under the lock records navigation_failed when this load is still the
  // pending one, so the worker's loop ends instead of waiting for an answer that cannot arrive.
  auto undelivered = [&shell, update](const NavigationExpected& e) {
    std::lock_guard<std::mutex> g(update->mutex);
    check_navigation_port_reply(update->state, e, std::nullopt, shell.clock().steady_now());
  };
  std::string script = build_navigation_check_script(expected.url, expected.generation, expected.document,
                                                     navigation_port_script());
  // The script is built on the calling thread and moved into the posted task, and it is evaluated
  // on the UI thread. If the post itself fails, the undelivered path runs here on the worker.
  const bool posted = shell.post([&shell, update, expected, script = std::move(script), undelivered] {
    auto done = [&shell, update, expected](std::optional<std::string> result) {
      on_navigation_port_reply(shell, *update, expected, result);
    };
    if (!shell.has_webview(kMainLabel) || !shell.evaluate(kMainLabel, script, std::move(done))) {
      undelivered(expected);
    }
  });
  if (!posted) undelivered(expected);
}

}  // namespace

std::optional<std::string> parse_optional_url(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return serialize_url(*text);
}

bool optional_url_matches(const std::optional<std::string>& url, std::string_view expected) {
  return url && same_origin_or_offline(expected, *url);
}

// Offline pages are compared by their whole URL without the fragment, and any other page only by
// its origin. The requestId is the decimal string of the generation, so generation 7 becomes "7".
// check_navigation_port_messages compares the relayed packet against exactly that string.
std::string build_navigation_check_script(const std::string& loaded_url, std::uint64_t generation,
                                          std::uint64_t document, std::string_view port_script) {
  const bool offline = is_offline_page_url(loaded_url);
  std::string url_test;
  if (offline) {
    url_test = "location.href.split('#')[0] === " + json_text(loaded_url);
  } else {
    // An opaque origin serialises as "null", which no page's origin test of a
    // product URL will meet.
    url_test = "new URL(location.href).origin === " + json_text(tuple_origin(loaded_url).value_or("null"));
  }
  nlohmann::json config = {
      {"context", {{"requestId", std::to_string(generation)}}},
      {"document", document},
      {"maxPacketBytes", kNavigationPortMaxPacketBytes},
  };
  // The pieces are joined in slot order: template 0, URL test, template 1, offline flag, template
  // 2, configuration, template 3, port script, template 4.
  std::string out;
  out.reserve(port_script.size() + 1024);
  out += kCheckTemplate[0];
  out += url_test;
  out += kCheckTemplate[1];
  out += offline ? "true" : "false";
  out += kCheckTemplate[2];
  // The compact JSON object is also a valid JavaScript object literal, which the script assigns to
  // nativeConfig.
  out += config.dump();
  out += kCheckTemplate[3];
  out += port_script;
  out += kCheckTemplate[4];
  return out;
}

// The ready packet is the only packet the check posts, so its sequence number is always 1.
std::string navigation_ack_script(std::uint64_t document) {
  return page_bridge::document_port_reply_script(document, 1, "{ok:true}", "");
}

bool check_navigation_port_messages(const nlohmann::json& messages, std::uint64_t generation,
                                    std::uint64_t document, const nlohmann::json& answer) {
  // Exactly one drained message is accepted. Two messages, or none, refuse the answer even if one
  // of them is a valid ready packet.
  if (!messages.is_array() || messages.size() != 1) return false;
  const nlohmann::json& item = messages[0];
  if (!item.is_object()) return false;
  auto packet_it = item.find("packet");
  if (packet_it == item.end() || !packet_it->is_object()) return false;
  const nlohmann::json& packet = *packet_it;
  auto kind = packet.find("kind");
  if (kind == packet.end() || *kind != "relay") return false;
  auto request_id = packet.find("requestId");
  if (request_id == packet.end() || *request_id != std::to_string(generation)) return false;
  auto doc = packet.find("document");
  if (doc == packet.end() || !is_non_negative_integer_equal(*doc, document)) return false;
  auto message_it = packet.find("message");
  if (message_it == packet.end() || !message_it->is_object()) return false;
  const nlohmann::json& message = *message_it;
  auto message_kind = message.find("kind");
  if (message_kind == message.end() || *message_kind != "ready") return false;
  // The ready packet's URL and the answer's URL: equal JSON values, or both absent.
  auto message_url = message.find("url");
  auto answer_url = answer.find("url");
  const bool message_has = message_url != message.end();
  const bool answer_has = answer_url != answer.end();
  if (message_has != answer_has) return false;
  return !message_has || *message_url == *answer_url;
}

bool check_navigation_port_reply(UpdateState& state, const NavigationExpected& expected,
                                 const std::optional<std::string>& result, Clock::SteadyTime now) {
  // Stale callbacks change nothing: those from another generation, those arriving after a failure,
  // and those arriving after the navigation has already been accepted.
  if (state.generation != expected.generation || state.failure || !state.pending_navigation) return false;
  PendingNavigation& nav = *state.pending_navigation;
  if (!nav.loaded_url) return false;
  // The answer must belong to the load that is still pending. When a newer load has started, it
  // has its own document id, and this answer is dropped without re-arming.
  if (nav.document != expected.document || !same_url_without_fragment(*nav.loaded_url, expected.url)) return false;
  // From here on, every refusal that records no failure lets the worker's loop send a new check
  // for the same load on its next pass.
  nav.check_sent = false;
  if (!result || result->size() > kNavigationReplyMaxBytes) {
    state.failure = update_error::kNavigationFailed;
    return false;
  }
  const std::optional<nlohmann::json> read = read_page_json(*result);
  // The script answers null while the page is still loading or is not an app page. That is refused
  // without a failure, so it simply leads to another check.
  if (!read || !read->is_object()) return false;
  const nlohmann::json& answer = *read;
  auto document = answer.find("document");
  if (document == answer.end() || !is_non_negative_integer_equal(*document, expected.document)) return false;
  auto restored = answer.find("restored");
  if (restored != answer.end() && restored->is_boolean() && restored->get<bool>()) return false;
  auto url = answer.find("url");
  std::optional<std::string> url_text;
  if (url != answer.end() && url->is_string()) url_text = url->get<std::string>();
  // The answer's URL must parse as an absolute URL and be same-origin with the expected URL (or
  // the same offline page). An absent or unparsable URL refuses the answer.
  if (!optional_url_matches(parse_optional_url(url_text), expected.url)) return false;
  // The limit is also applied here, so an answer that arrives after 10 s is not accepted even when
  // it is valid.
  if (now - nav.started_at >= kNavigationLimit) {
    state.failure = update_error::kNavigationFailed;
    return false;
  }
  // A drained answer always carries its messages; one without them holds no
  // ready packet and proves nothing.
  auto messages = answer.find("messages");
  if (messages == answer.end() ||
      !check_navigation_port_messages(*messages, expected.generation, expected.document, answer)) {
    return false;
  }
  // Clearing the pending navigation ends the worker's loop, and clearing the failure keeps it from
  // navigating back.
  state.pending_navigation.reset();
  state.failure.reset();
  return true;
}

void on_navigation_port_reply(shell::Shell& shell, UpdateContext& update, const NavigationExpected& expected,
                              const std::optional<std::string>& result) {
  bool accepted = false;
  {
    std::lock_guard<std::mutex> g(update.mutex);
    accepted = check_navigation_port_reply(update.state, expected, result, shell.clock().steady_now());
  }
  // The acknowledgement's result is not awaited (no callback), and it is sent only when the window
  // still exists.
  if (!accepted || !shell.has_webview(kMainLabel)) return;
  shell.evaluate(kMainLabel, navigation_ack_script(expected.document), nullptr);
}

void navigate_main_window(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update, std::uint64_t generation,
                          const std::string& target) {
  {
    std::lock_guard<std::mutex> g(update->mutex);
    UpdateState& s = update->state;
    // A newer generation has superseded this request, so it returns before any state or window is
    // touched.
    if (s.generation != generation) return;
    s.failure.reset();
    PendingNavigation nav;
    if (s.pending_navigation) nav = *s.pending_navigation;  // document id and flags stay
    nav.target = target;
    // A load seen before this request must not count, so the worker waits for a new Started load
    // of the target.
    nav.loaded_url.reset();
    nav.started_at = shell.clock().steady_now();
    s.pending_navigation = std::move(nav);
  }

  // call_on_ui gives nullopt when the UI thread did not run the task within 5 s. Either that or a
  // refused navigate records the failure, and the loop below then exits on its first pass.
  const auto sent = shell::call_on_ui<bool>(
      shell, [&shell, target] { return shell.has_webview(kMainLabel) && shell.navigate(kMainLabel, target); },
      shell.clock().steady_now() + kNavigateRequestWait);
  if (!sent || !*sent) record_failure_if_current(*update, generation);

  for (;;) {
    std::optional<NavigationExpected> check;
    {
      std::lock_guard<std::mutex> g(update->mutex);
      UpdateState& s = update->state;
      const auto now = shell.clock().steady_now();
      // The loop exits when the request is superseded, when a failure has been recorded, or when
      // the pending navigation was cleared because a check was accepted.
      if (s.generation != generation || s.failure || !s.pending_navigation) break;
      PendingNavigation& nav = *s.pending_navigation;
      if (now - nav.started_at >= kNavigationLimit) {
        s.failure = update_error::kNavigationFailed;
        break;
      }
      // Only one check is in flight per finished load; the judge clears check_sent to allow the
      // next one.
      if (nav.loaded_url && nav.load_finished && !nav.check_sent) {
        nav.check_sent = true;
        check = NavigationExpected{*nav.loaded_url, generation, nav.document};
      }
    }
    // send_check runs outside the lock because its undelivered path takes the same non-recursive
    // mutex.
    if (check) send_check(shell, update, std::move(*check));
    sleep_on(shell.clock(), kNavigationPassInterval);
  }

  bool back = false;
  {
    std::lock_guard<std::mutex> g(update->mutex);
    // Only this generation's navigation_failed sends "main" back; any other failure, or a newer
    // generation, leaves the window where it is.
    back = update->state.generation == generation && update->state.failure == update_error::kNavigationFailed;
  }
  if (!back) return;
  shell.post([&shell] {
    if (shell.has_webview(kMainLabel)) shell.navigate(kMainLabel, update_page_url());
  });
}

// The document id is kept as it is, because the next Started load of the new target assigns a
// fresh one. The cleared flags and the reset start time give the new target its full 10 s.
bool retarget_pending_navigation(UpdateState& state, const std::string& target, Clock::SteadyTime now) {
  if (state.phase != UpdatePhase::Ready || state.failure || !state.pending_navigation) return false;
  PendingNavigation& nav = *state.pending_navigation;
  nav.target = target;
  nav.loaded_url.reset();
  nav.load_finished = false;
  nav.check_sent = false;
  nav.started_at = now;
  return true;
}

bool retarget_update_navigation(shell::Shell& shell, UpdateContext& update, const std::string& target) {
  {
    std::lock_guard<std::mutex> g(update.mutex);
    if (!retarget_pending_navigation(update.state, target, shell.clock().steady_now())) return false;
  }
  // The navigation is only posted here; the true result means the pending state was retargeted,
  // not that "main" has already navigated.
  shell.post([&shell, target] {
    if (shell.has_webview(kMainLabel)) shell.navigate(kMainLabel, target);
  });
  return true;
}

}  // namespace qv
