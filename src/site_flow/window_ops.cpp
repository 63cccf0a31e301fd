/*
 * Carries out a site flow's window operations and computes the challenge window's geometry. Each
 * operation copies what it needs from the FlowRunContext and passes a lambda to run_step, which
 * runs it through shell::call_on_ui with the flow deadline as its limit. Each lambda first checks
 * that the flow window is still live and that the webview exists, then acts on the shell and
 * records its steps. The SiteWindow list shared with the flow is read and changed under its mutex,
 * and the shell calls shown here are made with that lock released. Geometry is split into rules
 * over plain values and UI-side wrappers that give up as soon as any shell query fails.
 */
#include "site_flow/window_ops.hpp"

#include "site_flow/carrier_window_kind.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace qv::site_flow {

namespace {

// Success in a WindowOpAnswer is the empty optional.
constexpr WindowOpAnswer kDone = std::nullopt;
constexpr LookupErrorCode kUnavailable = LookupErrorCode::SiteWindowUnavailable;

// Rounds half away from zero and saturates; not-a-number gives 0.
template <typename Int>
Int round_saturating(double v) {
  // NaN fails both comparisons below, so without this check it would reach the cast.
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  // For std::uint32_t, -3.4 rounds to -3 and becomes 0, and 5e9 becomes 4294967295.
  if (r <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (r >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(r);
}

int to_int(std::int64_t v) {
  // Narrows placement sizes for shell::Size; 3000000000 becomes INT_MAX instead of wrapping.
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Runs one step on the UI thread, waiting at most until the flow deadline.
WindowOpAnswer run_step(const FlowRunContext& context, std::function<WindowOpAnswer()> step) {
  shell::Shell& shell = *context.app.shell;
  // Checked before queuing, so an expired flow puts no work on the UI thread.
  if (shell.clock().steady_now() >= context.deadline) return LookupErrorCode::Timeout;
  auto answer = shell::call_on_ui<WindowOpAnswer>(shell, std::move(step), context.deadline);
  // An empty result from call_on_ui means the deadline came before the step answered.
  if (!answer) return LookupErrorCode::Timeout;
  return *answer;
}

}  // namespace

bool challenge_window_shown(SiteWindows& windows, const std::string& label) {
  std::lock_guard lock(windows.mutex);
  return std::any_of(windows.windows.begin(), windows.windows.end(),
                     [&](const SiteWindow& w) { return w.label == label && w.challenge_shown; });
}

// With the reference at (100, 50) and 800x600 on a 1920x1080 monitor at (0, 0), this gives width
// 480, height 600, x = min(900, 1440) = 900 and y = 50; a reference at x = 1600 would give x =
// 1440, flush with the right edge.
ChallengeRect challenge_rect_for(shell::Position reference_position, shell::Size reference_size,
                                 const shell::Monitor& monitor) {
  const double rx = reference_position.x, ry = reference_position.y;
  const double rw = reference_size.width, rh = reference_size.height;
  const double mx = monitor.position.x, my = monitor.position.y;
  const double mw = monitor.size.width, mh = monitor.size.height;
  ChallengeRect r;
  r.width = std::min(0.6 * rw, mw);
  r.height = std::min(rh, mh);
  // Raise to the minimum first, then lower to the maximum.
  r.x = std::min(std::max(rx + rw, mx), mx + mw - r.width);
  r.y = std::min(std::max(ry, my), my + mh - r.height);
  return r;
}

OuterPlacement outer_placement_for(const ChallengeRect& rect, shell::Size outer_size, shell::Size inner_size) {
  // The frame thickness is the outer size minus the inner size, never below 0.
  const double fw = std::max(0, outer_size.width - inner_size.width);
  const double fh = std::max(0, outer_size.height - inner_size.height);
  OuterPlacement p;
  p.x = round_saturating<std::int32_t>(rect.x);
  p.y = round_saturating<std::int32_t>(rect.y);
  // The frame is subtracted so that the outer frame covers the rectangle: a width of 480 with
  // outer 500 and inner 484 gives 464; at least 1 pixel is kept.
  p.width = round_saturating<std::uint32_t>(std::max(rect.width - fw, 1.0));
  p.height = round_saturating<std::uint32_t>(std::max(rect.height - fh, 1.0));
  return p;
}

std::optional<ChallengeRect> challenge_window_rect(shell::Shell& shell, const std::string& reference) {
  auto position = shell.outer_position(reference);
  if (!position) return std::nullopt;
  auto size = shell.outer_size(reference);
  if (!size) return std::nullopt;
  auto monitor = shell.current_monitor(reference);
  if (!monitor) return std::nullopt;
  // The scale factor's value is unused; only a failed query stops the placement.
  if (!shell.scale_factor(reference)) return std::nullopt;
  return challenge_rect_for(*position, *size, *monitor);
}

std::optional<OuterPlacement> apply_outer_rect(const ChallengeRect& rect, shell::Shell& shell,
                                               const std::string& window) {
  auto outer = shell.outer_size(window);
  if (!outer) return std::nullopt;
  auto inner = shell.inner_size(window);
  if (!inner) return std::nullopt;
  if (!shell.scale_factor(window)) return std::nullopt;
  return outer_placement_for(rect, *outer, *inner);
}

WindowOpAnswer place_challenge_window(shell::Shell& shell, const std::string& window, const std::string& reference) {
  auto rect = challenge_window_rect(shell, reference);
  if (!rect) return kUnavailable;
  auto placement = apply_outer_rect(*rect, shell, window);
  if (!placement) return kUnavailable;
  // If the resize fails, the function returns before the move, so the window keeps its old
  // position.
  if (!shell.set_size(window, shell::Size{to_int(placement->width), to_int(placement->height)})) return kUnavailable;
  if (!shell.set_position(window, shell::Position{placement->x, placement->y})) return kUnavailable;
  return kDone;
}

WindowOpAnswer show_challenge_window(const FlowRunContext& context, const std::string& window) {
  // The lambda captures copies and not the context, because call_on_ui may still run it after
  // run_step has stopped waiting at the deadline.
  const SiteFlowApp app = context.app;
  const std::string label = context.label;
  // This is recorded before run_step, so the request is logged even when the step later times out.
  app.record(label, "native_show_requested", "show_challenge");
  auto windows = context.windows;
  return run_step(context, [app, label, window, windows]() -> WindowOpAnswer {
    shell::Shell& shell = *app.shell;
    // Liveness is checked again on the UI thread just before any window is touched.
    if (!flow_window_live(*app.flows, label, app.clock())) return LookupErrorCode::Timeout;
    if (!shell.has_webview(window)) return kUnavailable;
    std::optional<std::string> reference;
    {
      std::lock_guard lock(windows->mutex);
      auto it = std::find_if(windows->windows.begin(), windows->windows.end(),
                             [&](const SiteWindow& w) { return w.label == window; });
      // A window that is not registered, or that has no reference label, cannot be placed.
      if (it == windows->windows.end() || !it->reference_label) return kUnavailable;
      reference = it->reference_label;
      // A child's parent that was never shown has no position worth keeping
      // to: the challenge goes beside "main" instead.
      auto parent = std::find_if(windows->windows.begin(), windows->windows.end(),
                                 [&](const SiteWindow& w) { return w.label == *reference; });
      if (parent != windows->windows.end() && !parent->shown) reference = std::string(kReferenceWindow);
    }
    // The chosen reference, including one that is not in the list, must still have a webview.
    if (!shell.has_webview(*reference)) return kUnavailable;
    if (auto failed = place_challenge_window(shell, window, *reference)) return failed;
    if (!shell.set_title(window, std::string(kChallengeWindowTitle))) return kUnavailable;
    if (!shell.show(window)) {
      app.record(label, "native_show_failed", "window_show");
      return kUnavailable;
    }
    {
      std::lock_guard lock(windows->mutex);
      for (SiteWindow& w : windows->windows) {
        // Setting shown as well lets this window later count as a shown parent for its own
        // children.
        if (w.label == window) w.shown = w.challenge_shown = true;
      }
    }
    app.record(label, "native_show_completed", "window_show");
    return kDone;
  });
}

void focus_challenge_window(const FlowRunContext& context, const std::string& window) {
  const SiteFlowApp app = context.app;
  const std::string label = context.label;
  // The answer is discarded, so a failed or timed-out focus goes unreported.
  run_step(context, [app, label, window]() -> WindowOpAnswer {
    if (!flow_window_live(*app.flows, label, app.clock())) return LookupErrorCode::Timeout;
    if (!app.shell->has_webview(window)) return kUnavailable;
    return app.shell->focus(window) ? kDone : WindowOpAnswer(kUnavailable);
  });
}

WindowOpAnswer navigate_flow_window(const FlowRunContext& context, const std::string& window, const web::Url& url) {
  const SiteFlowApp app = context.app;
  const std::string label = context.label;
  // The href is copied into a string that the lambda owns, so nothing depends on `url` staying
  // alive.
  std::string href(url.href());
  return run_step(context, [app, label, window, href]() -> WindowOpAnswer {
    if (!flow_window_live(*app.flows, label, app.clock())) return LookupErrorCode::Timeout;
    if (!app.shell->has_webview(window)) return kUnavailable;
    return app.shell->navigate(window, href) ? kDone : WindowOpAnswer(kUnavailable);
  });
}

WindowOpAnswer hide_flow_window(const FlowRunContext& context, const std::string& window) {
  const SiteFlowApp app = context.app;
  const std::string label = context.label;
  auto windows = context.windows;
  return run_step(context, [app, label, window, windows]() -> WindowOpAnswer {
    shell::Shell& shell = *app.shell;
    if (!flow_window_live(*app.flows, label, app.clock())) return LookupErrorCode::Timeout;
    if (!shell.has_webview(window)) return kUnavailable;
    app.record(label, "hide_requested", "challenge_cleared");
    {
      std::lock_guard lock(windows->mutex);
      for (SiteWindow& w : windows->windows) {
        // challenge_shown is cleared before the hide call, so the window stops counting as a
        // challenge window even if the hide fails; shown stays true.
        if (w.label == window) w.challenge_shown = false;
      }
    }
    if (!shell.hide(window)) return kUnavailable;
    app.record(label, "hide_completed", "window_hide");
    // The carrier title is set back only after a successful hide.
    return shell.set_title(window, std::string(kCarrierWindowTitle)) ? kDone : WindowOpAnswer(kUnavailable);
  });
}

}  // namespace qv::site_flow
