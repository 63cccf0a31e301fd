#pragma once
// The carrier windows of one site flow as the flow, its window operations and
// its clean-up see them, and the context a flow run hands to every window
// operation.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lookup/lookup_outcome.hpp"
#include "lookup/lookup_progress.hpp"
#include "platform/clock.hpp"
#include "site_flow/flow_state.hpp"

namespace qv::site_flow {

// Set once, when the shell reports the window destroyed.
struct DestroySignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
};

void set_destroy_signal(DestroySignal& signal);
bool destroy_signal_set(DestroySignal& signal);

// One carrier window: its label, the window a challenge is placed beside, its
// destroy signal, whether it was ever shown, and whether it is shown to the
// person for a challenge now (its script dialogs are then theirs to answer).
struct SiteWindow {
  std::string label;
  std::optional<std::string> reference_label;
  std::shared_ptr<DestroySignal> signal;
  bool shown = false;
  bool challenge_shown = false;
};

// The windows of one flow. `pending_creations` counts builds in progress;
// once `closing` is set no new window is started. `changed` wakes whenever a
// build ends.
struct SiteWindows {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t pending_creations = 0;
  bool closing = false;
  std::vector<SiteWindow> windows;  // registration order
};

// Whether the carrier window `label` is shown to the person for a challenge.
bool challenge_window_shown(SiteWindows& windows, const std::string& label);

// The document port's in-flight drains of one flow: webview label ->
// expected document. A marked label is not drained again until its result has
// been handled (see document_port.hpp).
struct PendingDrains {
  // Marks `label`; false when it is already marked.
  bool begin(const std::string& label, DocumentId document);
  void end(const std::string& label);
  bool marked(const std::string& label) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DocumentId> drains_;
};

// What a flow run hands to its window operations and poll passes; owned by the
// run for its whole length.
struct FlowRunContext {
  std::string label;              // written by open_flow_window
  Clock::SteadyTime deadline{};   // refreshed from the Flow by the run
  SiteFlowApp app;
  std::shared_ptr<SiteWindows> windows = std::make_shared<SiteWindows>();
  std::shared_ptr<PendingDrains> drains = std::make_shared<PendingDrains>();
  std::shared_ptr<LookupProgress> progress;  // registered lookups only
};

}  // namespace qv::site_flow
