#include "site_flow/site_cleanup.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/detached_thread.hpp"
#include "platform/shell.hpp"

namespace qv::site_flow {

namespace {

struct CleanupJob {
  SiteFlowApp app;
  std::string label;
  Clock::SteadyTime soft_deadline;
  std::shared_ptr<SiteWindows> windows;
  std::shared_ptr<SiteCleanup> cleanup;
};

// A wait with no limit of its own still needs an instant to hand to the clock.
Clock::SteadyTime far_future(const Clock& clock) { return clock.steady_now() + std::chrono::hours(24 * 365); }

void wait_window_destruction(CleanupJob job) {
  const Clock& clock = job.app.clock();
  if (wait_site_cleanup(*job.cleanup, job.soft_deadline, clock) == CleanupStatus::Pending) {
    job.app.record(job.label, "cleanup_timeout", "destruction_wait");
    set_cleanup_status(*job.cleanup, CleanupStatus::CloseTimeout);
  }
}

enum class DestroyCall { Accepted, AlreadyGone, Refused };

// On the UI thread: a window whose destroyed report already came, or that the
// shell no longer knows, is gone already; else the shell is asked.
DestroyCall destroy_window(shell::Shell& shell, const SiteWindow& window, const Clock& clock) {
  auto answer = shell::call_on_ui<DestroyCall>(
      shell,
      [&shell, label = window.label, signal = window.signal]() {
        if ((signal && destroy_signal_set(*signal)) || !shell.has_webview(label)) return DestroyCall::AlreadyGone;
        return shell.destroy(label) ? DestroyCall::Accepted : DestroyCall::Refused;
      },
      far_future(clock));
  return answer.value_or(DestroyCall::Refused);
}

// Waits for the window's destroyed report; from a second after the soft
// deadline on, a window the shell no longer knows counts as destroyed even
// without it.
void wait_destroyed(shell::Shell& shell, const SiteWindow& window, Clock::SteadyTime soft_deadline,
                    const Clock& clock) {
  if (!window.signal) return;
  DestroySignal& signal = *window.signal;
  {
    std::unique_lock lock(signal.mutex);
    if (clock.wait_until(signal.changed, lock, soft_deadline + kDestroyRecheck, [&] { return signal.set; })) return;
  }
  for (;;) {
    auto known = shell::call_on_ui<bool>(
        shell, [&shell, label = window.label] { return shell.has_webview(label); },
        clock.steady_now() + kDestroyRecheck);
    if (known.has_value() && !*known) return;
    std::unique_lock lock(signal.mutex);
    if (clock.wait_until(signal.changed, lock, clock.steady_now() + kDestroyRecheck, [&] { return signal.set; })) {
      return;
    }
  }
}

// Closes the flow's windows to new builds (for good), waits for the builds in
// progress, however long they take, and takes the whole list: a window still
// being built would otherwise be left behind. Past the soft deadline the
// clean-up already counts as timed out.
std::vector<SiteWindow> take_windows_once_built(const CleanupJob& job) {
  const Clock& clock = job.app.clock();
  std::vector<SiteWindow> windows;
  std::unique_lock lock(job.windows->mutex);
  job.windows->closing = true;
  Clock::SteadyTime wait_deadline = job.soft_deadline;
  while (!clock.wait_until(job.windows->changed, lock, wait_deadline,
                           [&] { return job.windows->pending_creations == 0; })) {
    lock.unlock();
    set_cleanup_status(*job.cleanup, CleanupStatus::CloseTimeout);
    wait_deadline = clock.steady_now() + kPendingBuildStep;
    lock.lock();
  }
  windows.swap(job.windows->windows);
  return windows;
}

void destroy_site_windows(CleanupJob job) {
  const Clock& clock = job.app.clock();
  std::vector<SiteWindow> windows = take_windows_once_built(job);

  // Children (registered later) are destroyed before the top-level window.
  std::vector<const SiteWindow*> to_wait;
  bool failed = false;
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    job.app.record(job.label, "destroy_requested", "cleanup_windows");
    DestroyCall call = destroy_window(*job.app.shell, *it, clock);
    if (call == DestroyCall::Refused) {
      job.app.record(job.label, "destroy_call_failed", "cleanup_windows");
      set_cleanup_status(*job.cleanup, CleanupStatus::CloseFailed);
      failed = true;
      continue;
    }
    job.app.record(job.label, "destroy_call_completed", "cleanup_windows");
    if (call != DestroyCall::Accepted) continue;
    to_wait.push_back(&*it);
    // A child's destroyed report is awaited (up to the soft deadline) before
    // the next window is asked for: a popup is gone before its opener, and
    // each window's report reaches the attempt on its own instead of merging
    // with the next one's as a repeat.
    if (std::next(it) != windows.rend() && it->signal) {
      DestroySignal& signal = *it->signal;
      std::unique_lock lock(signal.mutex);
      clock.wait_until(signal.changed, lock, job.soft_deadline, [&] { return signal.set; });
    }
  }

  // Every window whose destroy call was accepted reports its destruction.
  for (const SiteWindow* w : to_wait) wait_destroyed(*job.app.shell, *w, job.soft_deadline, clock);

  // The flow slot is given back only when no destroy call was refused: a
  // window that may still live keeps the next flow out.
  if (failed) return;
  clear_flow_slot(*job.app.flows, job.label);
  const bool in_time = clock.steady_now() <= job.soft_deadline;
  // Recorded first, so whoever sees the clean-up finished also finds its event.
  job.app.record(job.label, "cleanup_finished", in_time ? "ok" : "close_timeout");
  {
    std::lock_guard lock(job.cleanup->mutex);
    job.cleanup->finished = true;
  }
  set_cleanup_status(*job.cleanup, in_time ? CleanupStatus::Ok : CleanupStatus::CloseTimeout);
}

}  // namespace

void set_destroy_signal(DestroySignal& signal) {
  {
    std::lock_guard lock(signal.mutex);
    signal.set = true;
  }
  signal.changed.notify_all();
}

bool destroy_signal_set(DestroySignal& signal) {
  std::lock_guard lock(signal.mutex);
  return signal.set;
}

CleanupStatus wait_site_cleanup(SiteCleanup& cleanup, Clock::SteadyTime deadline, const Clock& clock) {
  std::unique_lock lock(cleanup.mutex);
  clock.wait_until(cleanup.changed, lock, deadline, [&] { return cleanup.status != CleanupStatus::Pending; });
  return cleanup.status;
}

void set_cleanup_status(SiteCleanup& cleanup, CleanupStatus status) {
  {
    std::lock_guard lock(cleanup.mutex);
    if (cleanup.status == CleanupStatus::Pending || status == CleanupStatus::CloseFailed) cleanup.status = status;
  }
  cleanup.changed.notify_all();
}

void clear_flow_slot(Flows& flows, const std::string& label) {
  std::optional<Flow> released;
  {
    std::lock_guard lock(flows.mutex);
    if (!flows.slot || flows.slot->label != label) return;
    released.swap(flows.slot);
  }
  flows.released.notify_all();
  // The Flow's parts (its event sender among them) go outside the lock.
  drop_flow(released);
}

std::shared_ptr<SiteCleanup> cleanup_flow_windows(WindowLease& lease) {
  FlowRunContext& context = lease.context();
  SiteFlowApp& app = context.app;
  const Clock& clock = app.clock();
  {
    std::lock_guard lock(app.flows->mutex);
    if (Flow* flow = flow_for_label(*app.flows, lease.label())) flow->stopped = true;
  }
  lease.disarm();

  auto cleanup = std::make_shared<SiteCleanup>();
  CleanupJob job{app, lease.label(), clock.steady_now() + kCleanupSoftWait, context.windows, cleanup};
  start_detached([job] { wait_window_destruction(job); });
  start_detached([job] { destroy_site_windows(job); });

  CleanupStatus status = wait_site_cleanup(*cleanup, std::min(job.soft_deadline, context.deadline), clock);
  if (status == CleanupStatus::Ok) clear_flow_slot(*app.flows, lease.label());
  return cleanup;
}

WindowLease::~WindowLease() {
  if (!armed_) return;
  context_->app.record(label_, "close_requested", "lease_drop");
  cleanup_flow_windows(*this);
}

}  // namespace qv::site_flow
