#include "app/quit.hpp"

#include <string>

#include "base/config.hpp"
#include "base/detached_thread.hpp"

namespace qv {

namespace {

// Off the UI thread: waits for the slot to be free (or the bound), then has
// the UI thread destroy "main" and end the loop. The destruction is queued
// before the end, so "main" is gone first.
void finish_quit(std::shared_ptr<shell::Shell> shell, std::shared_ptr<site_flow::Flows> flows) {
  const Clock& clock = shell->clock();
  {
    std::unique_lock lock(flows->mutex);
    clock.wait_until(flows->released, lock, clock.steady_now() + kQuitFlowWait, [&] { return !flows->slot; });
  }
  // The task holds the shell weakly: the shell's own queue keeps it.
  shell->post([weak = std::weak_ptr<shell::Shell>(shell)] {
    auto live = weak.lock();
    if (!live) return;
    live->destroy(std::string(config::kMainLabel));
    live->exit(0);
  });
}

}  // namespace

void cancel_running_flow(site_flow::Flows& flows) {
  std::lock_guard lock(flows.mutex);
  if (!flows.slot) return;
  site_flow::Flow& flow = *flows.slot;
  if (flow.stopped) return;
  flow.cancelled = true;
  flow.stopped = true;
  flow.events.send(site_flow::FlowEvent{flow.label, site_flow::event::Cancel{}});
}

QuitSequence::QuitSequence(std::weak_ptr<shell::Shell> shell, std::shared_ptr<site_flow::Flows> flows)
    : shell_(std::move(shell)), flows_(std::move(flows)) {}

void QuitSequence::on_main_close_requested(shell::WindowEvent& event) {
  if (quitting_) {
    event.prevent_close = true;  // the sequence already under way destroys "main"
    return;
  }
  {
    std::lock_guard lock(flows_->mutex);
    if (!flows_->slot) return;  // nothing holds windows: "main" closes and the loop ends with it
  }
  auto shell = shell_.lock();
  if (!shell) return;
  quitting_ = true;
  cancel_running_flow(*flows_);
  event.prevent_close = true;
  shell->hide(std::string(config::kMainLabel));
  start_detached(finish_quit, std::move(shell), flows_);
}

}  // namespace qv
