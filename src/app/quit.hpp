#pragma once
// Quitting: the app ends when the person closes window "main". The UI loop
// ends with the last window, so while a site flow holds the flow slot "main"
// is kept (hidden) until the flow, cancelled here, has had its clean-up
// destroy its carrier windows on the UI thread; then "main" goes and the loop
// ends. The UI thread never waits for that: a thread of the sequence does.
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/shell.hpp"
#include "site_flow/flow_state.hpp"

namespace qv {

// How long the quit waits for a cancelled flow to give the slot back: past
// the clean-up's own bound (5 s) and its recheck of overdue reports. After it
// the loop ends anyway and what is left ends with the process.
inline constexpr std::chrono::seconds kQuitFlowWait{10};

// Cancels the flow in the slot unless it has stopped already (takes the lock).
void cancel_running_flow(site_flow::Flows& flows);

class QuitSequence : public std::enable_shared_from_this<QuitSequence> {
 public:
  // The shell is held weakly (it holds this sequence through the hook of
  // window "main"); the waiting thread takes it for its own length.
  QuitSequence(std::weak_ptr<shell::Shell> shell, std::shared_ptr<site_flow::Flows> flows);

  // On the UI thread when window "main" is asked to close. With no flow in the
  // slot the close goes ahead; else the flow is cancelled, the close is
  // prevented, "main" is hidden and a thread waits (up to kQuitFlowWait on the
  // shell's clock) for the slot to be given back, then destroys "main" and
  // ends the loop from the UI thread.
  void on_main_close_requested(shell::WindowEvent& event);

  // On the UI thread: whether the quit is under way ("main" is then hidden and
  // stays so).
  bool quitting() const { return quitting_; }

 private:
  const std::weak_ptr<shell::Shell> shell_;
  const std::shared_ptr<site_flow::Flows> flows_;
  bool quitting_ = false;  // UI thread only
};

}  // namespace qv
