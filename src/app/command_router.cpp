/*
 * Dispatches the page commands that concern the update gate and carrier lookups. The router admits
 * five names, and each handler checks the caller itself before acting. For the update commands, a
 * handler reads or moves the shared `UpdateState` only under `update.mutex`. Any work that may
 * wait is done after the lock is released: spawning the update runner, posting a navigation, or
 * opening the browser. Each call is answered through its responder: success resolves to JSON
 * `null`, and every refusal rejects with `null`. A name the router does not know falls through to
 * the shell's refusal text.
 */
#include "app/command_router.hpp"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/navigation_policy.hpp"
#include "lookup/carrier_command.hpp"
#include "base/config.hpp"
#include "base/detached_thread.hpp"
#include "update/update_runner.hpp"
#include "web/url_compare.hpp"

namespace qv {

namespace {

using config::kMainLabel;

// Both answers carry the JSON literal `null`; a rejection gives no reason, so a page cannot tell
// which check failed.
void reject_null(shell::CommandCall& call) { call.responder->reject("null"); }
void resolve_null(shell::CommandCall& call) { call.responder->resolve("null"); }

// The URL of the document that made the call, as the shell stamped it when the
// page called; nullopt for a call from a frame inside the page. The webview's
// current URL would not do: while a navigation is pending it names the page
// being loaded, not the page that is shown and calling.
std::optional<std::string> caller_url(const shell::CommandCall& call) {
  if (!call.is_main_frame) return std::nullopt;
  return call.frame_url;
}

// The call must come from the main window and webview, from a top-level document on the update
// page, with `{}` as its payload.
bool is_update_page_call(const shell::CommandCall& call) {
  return check_update_page_caller(call.window_label, call.webview_label, caller_url(call), call.payload_json);
}

void append_json_string(std::string& out, std::string_view text) {
  // The result is a quoted, escaped JSON string. The replace handler substitutes invalid UTF-8
  // instead of letting `dump` throw.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void read_update(UpdateContext& update, shell::CommandCall& call) {
  if (!is_update_page_call(call)) return reject_null(call);
  UpdatePhase phase;
  std::optional<std::string> latest;
  std::optional<UpdateError> failure;
  {
    // The fields are copied under the lock and the JSON is built after it is released, so
    // composing the reply never holds the state.
    std::lock_guard<std::mutex> g(update.mutex);
    phase = update.state.phase;
    if (update.state.latest) latest = update.state.latest->version;
    failure = update.state.failure;
  }
  call.responder->resolve(compose_update_state_json(phase, latest, failure));
}

void start_update(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update, shell::CommandCall& call) {
  if (!is_update_page_call(call)) return reject_null(call);
  std::optional<std::string> target;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> g(update->mutex);
    UpdateState& s = update->state;
    // A retry is allowed with no failure recorded, or with one marked retryable.
    const bool failure_allows_retry = !s.failure || s.failure->retryable;
    if ((s.phase == UpdatePhase::Required || s.phase == UpdatePhase::Failed) && failure_allows_retry) {
      // A fresh generation marks this attempt, and the runner spawned below is handed the same
      // number.
      s.generation = update->take_generation();
      s.started = true;
      s.phase = UpdatePhase::Checking;
      s.latest.reset();
      s.failure.reset();
      generation = s.generation;
    } else if (s.phase == UpdatePhase::Ready && s.failure == update_error::kNavigationFailed &&
               s.pending_navigation) {
      s.generation = update->take_generation();
      s.failure.reset();
      PendingNavigation& nav = *s.pending_navigation;
      nav.loaded_url.reset();
      nav.load_finished = false;
      nav.check_sent = false;
      nav.started_at = shell.clock().steady_now();
      target = nav.target;
      generation = s.generation;
    } else {
      // Every other state is refused, for example Checking, or Failed with a non-retryable
      // failure.
      return reject_null(call);
    }
  }
  // The runner is started only after the lock is released.
  spawn_update_runner(shell, update, std::move(target), generation);
  resolve_null(call);
}

void open_update(shell::Shell& shell, UpdateContext& update, shell::CommandCall& call) {
  std::optional<std::string> url = caller_url(call);
  if (!check_app_caller(call.window_label, call.webview_label, url, call.payload_json)) {
    return reject_null(call);
  }
  {
    std::lock_guard<std::mutex> g(update.mutex);
    UpdateState& s = update.state;
    // Opening is allowed only from Ready with no navigation pending. `*url` is set, because
    // `check_app_caller` rejects a missing URL.
    if (s.phase != UpdatePhase::Ready || s.pending_navigation) return reject_null(call);
    s.generation = update.take_generation();
    s.return_to = *url;
    s.latest.reset();
    s.pending_navigation.reset();
    s.failure.reset();
    s.started = false;
    s.phase = UpdatePhase::Checking;
  }
  std::string label = call.webview_label;
  // The label is copied into the task because the call may be gone when it runs. The navigation
  // itself runs on the thread that `post` schedules.
  const bool posted = shell.post([&shell, label] { shell.navigate(label, update_page_url()); });
  // If the post fails, the window stays where it is, so the gate goes back to Ready before the
  // rejection.
  if (posted) return resolve_null(call);
  {
    // The window stays where it is: leave the gate open as a check without a
    // release would.
    std::lock_guard<std::mutex> g(update.mutex);
    UpdateState& s = update.state;
    s.phase = UpdatePhase::Ready;
    s.latest.reset();
    s.failure.reset();
  }
  reject_null(call);
}

void download_update_manually(shell::Shell& shell, UpdateContext& update, shell::CommandCall& call) {
  // The browser is asked after the lock is released: the opener may wait on
  // the UI thread, and nothing else may wait while the state is locked.
  if (!is_update_page_call(call)) return reject_null(call);
  {
    std::lock_guard<std::mutex> g(update.mutex);
    // A manual download is offered only once an update has failed.
    if (update.state.phase != UpdatePhase::Failed) return reject_null(call);
  }
  // The page opened is the product origin's install path, never the caller's URL.
  std::string url = std::string(config::product_origin()) + "/app/install";
  if (open_in_system_browser(shell, url)) return resolve_null(call);
  reject_null(call);
}

// The lookup service takes the call over and answers it from the async run
// time; the router returns at once.
void route_lookup_carrier(const std::shared_ptr<LookupService>& lookup, shell::CommandCall& call) {
  // The call is moved into the service, which answers it later; nothing here touches `call`
  // afterwards.
  handle_lookup_carrier(lookup, std::move(call));
}

}  // namespace

bool is_empty_object_payload(std::string_view payload_json) {
  // Malformed JSON yields a discarded value instead of an exception. So "{}" gives true, while
  // "[]", "{\"a\":1}" and unparsable text give false.
  auto value = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  return !value.is_discarded() && value.is_object() && value.empty();
}

bool check_update_page_caller(std::string_view window_label, std::string_view webview_label,
                              const std::optional<std::string>& url, std::string_view payload_json) {
  // The order matters: `url` is tested before `*url` is read.
  return window_label == kMainLabel && webview_label == kMainLabel && url && is_update_page_url(*url) &&
         is_empty_object_payload(payload_json);
}

bool check_app_caller(std::string_view window_label, std::string_view webview_label,
                      const std::optional<std::string>& url, std::string_view payload_json) {
  if (window_label != kMainLabel || webview_label != kMainLabel || !url) return false;
  // A URL without a tuple origin fails, as does any origin other than the product or a dev origin.
  auto origin = tuple_origin(*url);
  return origin && config::is_product_or_dev_origin(*origin) && is_empty_object_payload(payload_json);
}

std::string compose_update_state_json(UpdatePhase phase, const std::optional<std::string>& latest_version,
                                      const std::optional<UpdateError>& failure) {
  // For example: {"phase":"...","current":"...","latest":null,"failure":null}, with `failure` an
  // object of stage, code and retryable when one is set.
  std::string out = "{\"phase\":";
  append_json_string(out, update_phase_word(phase));
  out += ",\"current\":";
  append_json_string(out, config::kVersion);
  out += ",\"latest\":";
  if (latest_version) {
    append_json_string(out, *latest_version);
  } else {
    out += "null";
  }
  out += ",\"failure\":";
  if (failure) {
    out += "{\"stage\":";
    append_json_string(out, failure->stage);
    out += ",\"code\":";
    append_json_string(out, failure->code);
    out += ",\"retryable\":";
    out += failure->retryable ? "true" : "false";
    out += "}";
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

void spawn_update_runner(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update,
                         std::optional<std::string> target, std::uint64_t generation) {
  const UpdateRunnerStarter& starter = update->hooks.start_runner;
  // An installed `start_runner` hook takes the place of the detached thread.
  if (starter) return starter(shell, std::move(target), generation);
  std::shared_ptr<shell::Shell> held = update->shell.lock();
  if (!held) return;  // the app is ending
  // The thread holds the shell and the update context until the job returns.
  start_detached([held = std::move(held), update, job = UpdateJob{std::move(target), generation}] {
    run_update_job(*held, *update, job, default_update_runner_options(update));
  });
}

// Returns false only for unknown names; a known name is always answered by its own handler.
bool route_page_command(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update,
                        const std::shared_ptr<LookupService>& lookup, shell::CommandCall& call) {
  const std::string& c = call.command;
  if (c == "read_update") {
    read_update(*update, call);
  } else if (c == "start_update") {
    start_update(shell, update, call);
  } else if (c == "open_update") {
    open_update(shell, *update, call);
  } else if (c == "download_update_manually") {
    download_update_manually(shell, *update, call);
  } else if (c == "lookup_carrier") {
    route_lookup_carrier(lookup, call);
  } else {
    return false;
  }
  return true;
}

void route_command(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update,
                   const std::shared_ptr<LookupService>& lookup, shell::CommandCall call) {
  // A name the router does not know gets the shell's own refusal.
  if (!route_page_command(shell, update, lookup, call)) call.responder->reject(shell::kCommandRefusedJson);
}

}  // namespace qv
