#pragma once
// The destruction of a site flow's carrier windows at its end. The flow slot
// is given back only once every window is gone, so a new flow never meets the
// old flow's windows. `cleanup_flow_windows` starts a destroy thread and a
// late-mark thread and waits at most 5 s itself; the SiteCleanup it answers
// goes with the in-flight key and the result.
//
// A window counts as destroyed when the shell reported it destroyed, when the
// shell no longer knows its label (a page or teardown closed it first, or the
// report never came), or after its destroy call was accepted and the report
// arrived. A refused destroy call keeps the slot taken: the window may still
// be alive.
#include <chrono>
#include <memory>
#include <string>

#include "lookup/lookup_outcome.hpp"
#include "site_flow/site_windows.hpp"

namespace qv::site_flow {

inline constexpr std::chrono::seconds kCleanupSoftWait{5};
inline constexpr std::chrono::seconds kPendingBuildStep{60};
// How often a destroyed window whose report is overdue is looked up again.
inline constexpr std::chrono::seconds kDestroyRecheck{1};

// Under the lock: wait while the status is pending and `deadline` is ahead;
// answer the status.
CleanupStatus wait_site_cleanup(SiteCleanup& cleanup, Clock::SteadyTime deadline, const Clock& clock);
// Sets the status while it is pending, or always for close_failed; wakes all.
void set_cleanup_status(SiteCleanup& cleanup, CleanupStatus status);
// Releases the slot's Flow when it carries `label`; anything else stays.
void clear_flow_slot(Flows& flows, const std::string& label);

// Makes sure the clean-up runs however the run ends. Owned by the run, next
// to (and outliving no longer than) its FlowRunContext.
class WindowLease {
 public:
  explicit WindowLease(FlowRunContext& context) : context_(&context), label_(context.label) {}
  WindowLease(FlowRunContext& context, std::string label) : context_(&context), label_(std::move(label)) {}
  WindowLease(const WindowLease&) = delete;
  WindowLease& operator=(const WindowLease&) = delete;
  // An armed lease runs the clean-up ("close_requested" / "lease_drop").
  ~WindowLease();

  const std::string& label() const { return label_; }
  FlowRunContext& context() const { return *context_; }
  bool armed() const { return armed_; }
  void disarm() { armed_ = false; }

 private:
  FlowRunContext* context_;
  std::string label_;
  bool armed_ = true;
};

// Stops the flow, disarms the lease, starts the destroy and late-mark threads
// and waits until the earlier of 5 s and the flow deadline.
std::shared_ptr<SiteCleanup> cleanup_flow_windows(WindowLease& lease);

}  // namespace qv::site_flow
