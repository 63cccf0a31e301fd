#include "site_flow/carrier_window.hpp"

#include <algorithm>
#include <cmath>

#include "base/assets.hpp"
#include "base/detached_thread.hpp"
#include "engine/packaged_scripts.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "page_bridge/document_port_script.hpp"
#include "site_flow/carrier_hooks.hpp"
#include "site_flow/window_ops.hpp"

namespace qv::site_flow {

using nlohmann::json;

namespace {

constexpr std::string_view kSeparator = "\n;\n";

using BuildAnswer = std::variant<std::string, LookupErrorCode>;

// WHL's first place: the challenge rectangle beside "main", turned into an
// inner size and position with main's own frame as the estimate of the new
// window's, in logical units.
struct LogicalPlacement {
  shell::Position position;
  shell::Size size;
};

std::optional<LogicalPlacement> whl_placement(shell::Shell& shell) {
  const std::string main(kReferenceWindow);
  if (!shell.has_webview(main)) return std::nullopt;
  auto rect = challenge_window_rect(shell, main);
  if (!rect) return std::nullopt;
  auto outer = shell.outer_size(main);
  auto inner = shell.inner_size(main);
  auto scale = shell.scale_factor(main);
  if (!outer || !inner || !scale || !(*scale > 0)) return std::nullopt;
  OuterPlacement p = outer_placement_for(*rect, *outer, *inner);
  auto logical = [&](double v) { return static_cast<int>(std::lround(v / *scale)); };
  return LogicalPlacement{{logical(p.x), logical(p.y)},
                          {std::max(1, logical(p.width)), std::max(1, logical(p.height))}};
}

// Who finishes a build the waiting side gave up on: the first to claim it.
struct BuildClaim {
  std::mutex mutex;
  bool claimed = false;
  bool claim() {
    std::lock_guard lock(mutex);
    if (claimed) return false;
    claimed = true;
    return true;
  }
};

void end_pending_creation(SiteWindows& windows, std::optional<SiteWindow> window) {
  {
    std::lock_guard lock(windows.mutex);
    if (window) windows.windows.push_back(std::move(*window));
    --windows.pending_creations;
  }
  windows.changed.notify_all();
}

// A one-shot reply with a deadline on the flow's clock.
template <typename T>
struct OneShot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  void send(T v) {
    {
      std::lock_guard lock(mutex);
      value = std::move(v);
    }
    cv.notify_all();
  }
};

}  // namespace

std::string observer_configuration(const FlowSettings& settings, const std::string& request_id) {
  json config = json::object();
  config["inputReference"] = settings.input_reference;
  config["maxPacketBytes"] = kMaxPacketBytes;
  config["origins"] = strings_to_json_array(settings.allowed_page_origins);
  config["reference"] = settings.reference;
  config["requestId"] = request_id;
  return to_compact_json(config);
}

std::string carrier_init_script(const FlowSettings& settings, const std::string& request_id,
                                std::string_view page_key_secret) {
  const PackagedScripts& packaged = packaged_scripts();
  std::string s;
  s.reserve(200 * 1024);
  std::string prologue(asset_text("observers/prologue.js"));
  const std::string_view slot = "@PAGE_KEY_SECRET@";
  prologue.replace(prologue.find(slot), slot.size(), page_bridge::port_key_literal(page_key_secret));
  s += prologue;
  s += asset_text("observers/popup_observer.js");
  s += asset_text("observers/page_observer_core.js");
  s += "const window = globalThis.nativeObserverWindow;\n";
  s += packaged[PackagedScripts::kCarrierRecipes];
  s += kSeparator;
  s += packaged[PackagedScripts::kRecipeRuntime];
  s += kSeparator;
  for (std::string_view script : site_flow_scripts()) {
    s += script;
    s += kSeparator;
  }
  s += asset_text("observers/install_carrier_page_observer.js");
  s += "\n})(window,";
  s += observer_configuration(settings, request_id);
  s += ");";
  return s;
}

void on_carrier_window_event(const SiteFlowApp& app, const std::string& flow_label, const std::string& window_label,
                             DestroySignal& signal, shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEventKind::CloseRequested:
      app.record(flow_label, "close_requested", "window_event_user_or_site");
      // The flow's clean-up destroys the window; closing it here would pull it
      // from under the flow.
      event.prevent_close = true;
      request_flow_cancel(*app.flows, flow_label, window_label);
      break;
    case shell::WindowEventKind::Destroyed:
      app.record(flow_label, "window_destroyed", "window_event");
      set_destroy_signal(signal);
      break;
    default:
      break;
  }
}

namespace {

// The webview options of a carrier window before its scripts and hooks. The
// top-level window opens the flow's start page; a child opens the popup the
// page asked for (it starts at about:blank) at the size and place the page
// gave. Only WHL's top-level window is shown, at `placement`.
shell::WebviewOptions carrier_window_options(const std::string& window_label, const FlowSettings& settings,
                                             const ChildWindow* child, bool whl,
                                             const std::optional<LogicalPlacement>& placement) {
  shell::WebviewOptions options;
  options.label = window_label;
  options.title = std::string(kCarrierWindowTitle);
  options.inner_size = kCarrierWindowSize;
  options.visible = whl;
  options.focus = false;
  // Carrier sites check their own visibility and run timers and animation
  // frames; an unmapped view would be throttled and laid out at 0 x 0.
  options.render_hidden = true;
  if (child == nullptr) {
    options.url = std::string(settings.start_url.href());
  } else {
    options.popup_of = child->popup_id;
    if (child->size) options.inner_size = *child->size;
    options.position = child->position;
  }
  if (placement) {
    options.inner_size = placement->size;
    options.position = placement->position;
  }
  return options;
}

// Admits a build while the flow is live and its clean-up not closing; the
// build then counts as pending, so the clean-up waits for it. Answers the
// flow's deadline. The top-level window's document exists before its first
// navigation, so the flow notes it here.
std::variant<Clock::SteadyTime, LookupErrorCode> admit_window_build(const SiteFlowApp& app, SiteWindows& windows,
                                                                    const std::string& request_id,
                                                                    const std::string& window_label,
                                                                    const FlowSettings& settings, bool top_level) {
  const Clock& clock = app.clock();
  Clock::SteadyTime deadline;
  {
    std::lock_guard lock(app.flows->mutex);
    Flow* flow = flow_for_label(*app.flows, request_id);
    if (!flow || flow->stopped || clock.steady_now() >= flow->deadline) return LookupErrorCode::Timeout;
    deadline = flow->deadline;
  }
  {
    std::lock_guard lock(windows.mutex);
    if (windows.closing) return LookupErrorCode::Timeout;
    ++windows.pending_creations;
  }
  if (top_level) {
    std::lock_guard lock(app.flows->mutex);
    if (Flow* flow = flow_for_label(*app.flows, request_id)) {
      flow->documents.insert_or_assign(window_label, initial_flow_document(settings.start_url));
    }
  }
  return deadline;
}

// Gives the window its init script, which runs only in pages of the allowed
// origins, and its page and window hooks. Answers the signal its destroyed
// report sets.
std::shared_ptr<DestroySignal> add_scripts_and_hooks(shell::WebviewOptions& options, const SiteFlowApp& app,
                                                     const std::shared_ptr<SiteWindows>& windows,
                                                     const std::string& request_id, const std::string& window_label,
                                                     const std::shared_ptr<const FlowSettings>& settings,
                                                     Clock::SteadyTime flow_start, const ChildWindow* child) {
  const std::string page_key_secret =
      child && !child->page_key_secret.empty() ? child->page_key_secret : page_bridge::new_port_key();
  options.init_script = carrier_init_script(*settings, request_id, page_key_secret);
  options.init_script_origins = settings->allowed_page_origins;
  options.hooks = carrier_page_hooks(
      CarrierHookState{app, request_id, window_label, settings, windows, flow_start, page_key_secret,
                       &create_carrier_window});
  // Nobody sees a carrier window's dialog unless the window shows a
  // challenge: until then its dialogs are answered at once, so a page that
  // calls alert() does not wait for ever.
  options.hooks.on_script_dialog = [windows](const std::string& label) {
    return challenge_window_shown(*windows, label);
  };
  auto signal = std::make_shared<DestroySignal>();
  options.hooks.on_window_event = [app, request_id, window_label, signal](shell::WindowEvent& event) {
    on_carrier_window_event(app, request_id, window_label, *signal, event);
  };
  return signal;
}

// Builds the window on the UI thread, waiting at most until `deadline`. The
// build registers the window and lowers the pending count there, so a build
// that finishes after the waiting side gave up is still counted.
std::optional<LookupErrorCode> build_on_ui(shell::Shell& shell, const std::shared_ptr<SiteWindows>& windows,
                                           std::shared_ptr<DestroySignal> signal, std::string reference,
                                           shell::WebviewOptions options, Clock::SteadyTime deadline) {
  auto claim = std::make_shared<BuildClaim>();
  auto build = [&shell, windows, claim, signal, reference, options = std::move(options)]() mutable -> bool {
    if (!claim->claim()) return false;
    std::string error;
    const std::string label = options.label;
    const bool visible = options.visible;
    bool built = shell.create_webview(std::move(options), &error);
    std::optional<SiteWindow> window;
    if (built) window = SiteWindow{label, reference, signal, visible};
    end_pending_creation(*windows, std::move(window));
    return built;
  };
  auto built = shell::call_on_ui<bool>(shell, std::move(build), deadline);
  if (!built) {
    // Not run yet (post failed or the deadline passed first): it never will.
    if (claim->claim()) end_pending_creation(*windows, std::nullopt);
    return LookupErrorCode::Timeout;
  }
  if (!*built) return LookupErrorCode::SiteWindowUnavailable;
  return std::nullopt;
}

// Places WHL's window beside "main" with its real frame, before anything
// else happens in it.
std::optional<LookupErrorCode> place_whl_window(const SiteFlowApp& app, const std::string& request_id,
                                                const std::string& window_label, Clock::SteadyTime deadline) {
  shell::Shell& shell = *app.shell;
  if (!flow_window_live(*app.flows, request_id, app.clock())) return LookupErrorCode::Timeout;
  auto placed = shell::call_on_ui<WindowOpAnswer>(
      shell,
      [&shell, window_label]() -> WindowOpAnswer {
        if (!shell.has_webview(std::string(kReferenceWindow))) return LookupErrorCode::SiteWindowUnavailable;
        return place_challenge_window(shell, window_label, std::string(kReferenceWindow));
      },
      deadline);
  if (!placed) return LookupErrorCode::Timeout;
  return *placed;
}

}  // namespace

std::variant<std::string, LookupErrorCode> create_carrier_window(
    const SiteFlowApp& app, const std::shared_ptr<SiteWindows>& windows, const std::string& request_id,
    const std::string& window_label, const std::shared_ptr<const FlowSettings>& settings,
    Clock::SteadyTime flow_start, const CarrierWindowKind& kind) {
  shell::Shell& shell = *app.shell;
  const Clock& clock = app.clock();
  const auto* child = std::get_if<ChildWindow>(&kind);
  const bool top_level = child == nullptr;
  const bool whl = top_level && settings->carrier == "WHL";
  // The window a challenge is placed beside: "main" for the top-level window,
  // the opener for a child.
  const std::string reference = top_level ? std::string(kReferenceWindow) : child->parent_label;

  // WHL's window starts beside "main", where its challenge will show.
  std::optional<LogicalPlacement> placement;
  if (whl) {
    auto answer = shell::call_on_ui<std::optional<LogicalPlacement>>(
        shell, [&shell] { return whl_placement(shell); }, clock.steady_now() + std::chrono::seconds(60));
    if (!answer || !*answer) return LookupErrorCode::SiteWindowUnavailable;
    placement = **answer;
  }
  shell::WebviewOptions options = carrier_window_options(window_label, *settings, child, whl, placement);

  auto admitted = admit_window_build(app, *windows, request_id, window_label, *settings, top_level);
  if (auto* code = std::get_if<LookupErrorCode>(&admitted)) return *code;
  const Clock::SteadyTime deadline = std::get<Clock::SteadyTime>(admitted);

  auto signal = add_scripts_and_hooks(options, app, windows, request_id, window_label, settings, flow_start, child);
  if (auto failed = build_on_ui(shell, windows, std::move(signal), reference, std::move(options), deadline)) {
    return *failed;
  }
  if (whl) {
    if (auto failed = place_whl_window(app, request_id, window_label, deadline)) return *failed;
  }
  return window_label;
}

std::optional<LookupErrorCode> open_flow_window(FlowRunContext& context, const std::string& label,
                                                const std::shared_ptr<const FlowSettings>& settings,
                                                Clock::SteadyTime flow_start) {
  context.label = label;
  const SiteFlowApp app = context.app;
  const Clock& clock = app.clock();

  if (context.progress) {
    LookupProgress& progress = *context.progress;
    std::optional<std::string> request_id;
    {
      std::lock_guard lock(progress.request_id_mutex);
      request_id = progress.request_id;
    }
    if (request_id && app.diagnostics) {
      if (auto attempt = app.diagnostics->attempt_id_for(*request_id)) app.diagnostics->map_key(label, *attempt);
    }
    std::lock_guard lock(progress.binding_mutex);
    progress.binding = FlowBinding{label, [flows = app.flows](const std::string& bound) {
                                     return flow_challenge_pending(*flows, bound);
                                   }};
  }

  const Clock::SteadyTime deadline = context.deadline;
  if (clock.steady_now() >= deadline) return LookupErrorCode::Timeout;

  auto reply = std::make_shared<OneShot<std::optional<LookupErrorCode>>>();
  auto windows = context.windows;
  start_detached([app, windows, label, settings, flow_start, reply] {
    auto made = create_carrier_window(app, windows, label, label, settings, flow_start, TopLevelWindow{});
    if (auto* code = std::get_if<LookupErrorCode>(&made)) {
      reply->send(*code);
    } else {
      reply->send(std::nullopt);
    }
  });

  std::unique_lock lock(reply->mutex);
  clock.wait_until(reply->cv, lock, deadline, [&] { return reply->value.has_value(); });
  if (!reply->value || clock.steady_now() >= deadline) return LookupErrorCode::Timeout;
  return *reply->value;
}

}  // namespace qv::site_flow
