// Site clean-up on the fake shell: the 5 s late mark, the pending-build steps,
// refused and overdue destroyed reports, windows closed behind the flow's back
// and the lease.
#include <algorithm>

#include "host/site_flow_test_support.hpp"

namespace qv::site_flow::testing {
namespace {

class SiteCleanupTest : public SiteFlowFixture {
 protected:
  // The flow's top-level window and one child, as the page hooks would make.
  void open_windows(bool with_child = true) {
    start_flow();
    ASSERT_TRUE(std::holds_alternative<std::string>(create_top_level()));
    shell.wait_idle();  // the first page load, with its page hooks, is over
    if (!with_child) return;
    shell.run_on_ui([&] {
      shell::WebviewOptions child;
      child.label = label + "-child-1";
      child.visible = false;
      auto signal = std::make_shared<DestroySignal>();
      child_signal = signal;
      child.hooks.on_window_event = [this, signal, l = child.label](shell::WindowEvent& ev) {
        on_carrier_window_event(app, label, l, *signal, ev);
      };
      std::string error;
      ASSERT_TRUE(shell.create_webview(child, &error));
      std::lock_guard lock(context.windows->mutex);
      context.windows->windows.push_back(SiteWindow{child.label, label, signal});
    });
    shell.wait_idle();
  }

  // Runs the clean-up on another thread, as the run's end would.
  std::future<std::shared_ptr<SiteCleanup>> clean_up_async() {
    lease.emplace(context, label);
    started_at = clock.steady_now();
    auto started = std::async(std::launch::async, [this] {
      auto c = cleanup_flow_windows(*lease);
      cleanups.push_back(c);
      return c;
    });
    // The clock may move only once the clean-up has taken its soft deadline:
    // its destroy thread sets the closing flag after that.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(context.windows->mutex);
      return context.windows->closing;
    }));
    return started;
  }

  std::shared_ptr<SiteCleanup> clean_up() { return clean_up_async().get(); }

  std::optional<WindowLease> lease;
  Clock::SteadyTime started_at{};
  std::shared_ptr<DestroySignal> child_signal;

  // Moves the clock to the soft deadline, where the run answers and the late
  // mark is written.
  void reach_soft_deadline() {
    const auto soft = started_at + kCleanupSoftWait;
    if (clock.steady_now() < soft) {
      clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(soft - clock.steady_now()));
    }
  }

  // Moves the clock to a second past the soft deadline, where a window whose
  // destroyed report is overdue is looked up again, and waits for the
  // clean-up's threads; the clock stays there, so a UI answer cannot come
  // after its deadline.
  bool wait_finished(SiteCleanup& c) {
    const auto recheck = started_at + kCleanupSoftWait + kDestroyRecheck;
    if (clock.steady_now() < recheck) {
      clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(recheck - clock.steady_now()));
    }
    return eventually([&] { return site_cleanup_finished(c); });
  }

  static void settle_status(SiteCleanup& c) {
    EXPECT_TRUE(eventually([&] { return read_cleanup_status(c) != CleanupStatus::Pending; }));
  }
};

TEST_F(SiteCleanupTest, WindowsGoneInTimeGiveOkAndAFreeSlot) {
  open_windows();
  auto cleanup = clean_up();
  EXPECT_EQ(read_cleanup_status(*cleanup), CleanupStatus::Ok);
  EXPECT_FALSE(slot_holds(label));
  // Children before the top-level window.
  EXPECT_EQ(shell.destroyed_labels(), (std::vector<std::string>{label + "-child-1", label}));
  // The finished mark and its diagnostics event are written one after the other.
  EXPECT_TRUE(eventually([&] { return site_cleanup_finished(*cleanup); }));
  EXPECT_TRUE(recorded_contains("cleanup_finished/ok"));
  EXPECT_TRUE(registered().empty());
  {
    std::lock_guard lock(context.windows->mutex);
    EXPECT_TRUE(context.windows->closing);
  }
  // The closing flag refuses a late window without touching the count.
  EXPECT_EQ(std::get<LookupErrorCode>(create_top_level()), LookupErrorCode::Timeout);
}

// A popup is gone before its opener is asked to go: the opener's destroy call
// waits for the child's destroyed report, so each report is an event of its
// own in the attempt (two in a row would be recorded once).
TEST_F(SiteCleanupTest, AChildIsGoneBeforeItsOpenerIsAsked) {
  open_windows();
  shell.set_destroyed_report(shell::DestroyedReport::Held);
  auto pending = clean_up_async();
  const std::string child = label + "-child-1";
  auto destroyed_count = [&](std::size_t n) {
    eventually([&] { return shell.destroyed_labels().size() >= n; });
    return shell.destroyed_labels().size();
  };
  // The clean-up records each completed destroy call after the shell saw it:
  // a report released before that record would come first in the attempt.
  auto calls_completed = [&](std::size_t n) {
    auto count = [&] {
      auto r = recorded();
      return static_cast<std::size_t>(std::count(r.begin(), r.end(), "destroy_call_completed/cleanup_windows"));
    };
    eventually([&] { return count() >= n; });
    return count();
  };
  ASSERT_EQ(destroyed_count(1), 1u);
  // The destroy thread waits for the child's report before it asks for the
  // opener; were it to go on, the opener would be destroyed before this wait.
  ASSERT_TRUE(clock.await_waiter_on(child_signal->changed));
  ASSERT_EQ(calls_completed(1), 1u);
  EXPECT_EQ(shell.destroyed_labels(), (std::vector<std::string>{child}));
  EXPECT_EQ(shell.release_destroyed_reports(), 1u);
  ASSERT_EQ(destroyed_count(2), 2u);
  ASSERT_EQ(calls_completed(2), 2u);
  EXPECT_EQ(shell.destroyed_labels(), (std::vector<std::string>{child, label}));
  // The opener's report comes after its destroy call has returned.
  ASSERT_TRUE(eventually([&] {
    auto r = recorded();
    return std::count(r.begin(), r.end(), "destroy_call_completed/cleanup_windows") == 2;
  }));
  EXPECT_EQ(shell.release_destroyed_reports(), 1u);
  auto cleanup = pending.get();
  settle_status(*cleanup);
  EXPECT_EQ(read_cleanup_status(*cleanup), CleanupStatus::Ok);
  std::vector<std::string> steps;
  for (const auto& word : recorded()) {
    if (word.rfind("destroy_", 0) == 0 || word.rfind("window_destroyed", 0) == 0) steps.push_back(word);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"destroy_requested/cleanup_windows", "destroy_call_completed/cleanup_windows",
                                             "window_destroyed/window_event", "destroy_requested/cleanup_windows",
                                             "destroy_call_completed/cleanup_windows", "window_destroyed/window_event"}));
  EXPECT_FALSE(slot_holds(label));
}

TEST_F(SiteCleanupTest, DestroyedReportSevenSecondsLate) {
  open_windows(false);
  shell.set_destroyed_report(shell::DestroyedReport::Held);
  auto pending = clean_up_async();
  // The run waits 5 s at most and answers what it has. The clock stops at the
  // soft deadline: a second later the destroy thread could finish the clean-up
  // before the late mark's waiter, however slowly that thread is scheduled.
  reach_soft_deadline();
  auto cleanup = pending.get();
  // The run answered pending or close_timeout; the late mark follows at once.
  settle_status(*cleanup);
  EXPECT_EQ(read_cleanup_status(*cleanup), CleanupStatus::CloseTimeout);
  EXPECT_TRUE(recorded_contains("cleanup_timeout/destruction_wait"));
  // Past the soft deadline the shell is asked whether it still knows the
  // window; it does not, so the clean-up finishes without the report.
  EXPECT_TRUE(wait_finished(*cleanup));
  EXPECT_EQ(read_cleanup_status(*cleanup), CleanupStatus::CloseTimeout);
  EXPECT_EQ(recorded().back(), "cleanup_finished/close_timeout");
  EXPECT_FALSE(slot_holds(label));
  // The report at 7 s changes nothing but its own event.
  EXPECT_EQ(shell.release_destroyed_reports(), 1u);
  shell.wait_idle();
  EXPECT_EQ(recorded().back(), "window_destroyed/window_event");
  EXPECT_EQ(read_cleanup_status(*cleanup), CleanupStatus::CloseTimeout);
}

// A window whose destroyed report never comes, but that the shell no longer
// knows, does not keep the slot: the next flow can start. What stays behind is
// the window's unset destroy signal, nothing else.
TEST_F(SiteCleanupTest, DestroyedReportThatNeverComesDoesNotWedgeTheSlot) {
  open_windows(false);
  shell.set_destroyed_report(shell::DestroyedReport::Never);
  auto pending = clean_up_async();
  reach_soft_deadline();
  auto cleanup = pending.get();
  // The run answered pending or close_timeout; the late mark follows at once.
  settle_status(*cleanup);
  EXPECT_EQ(read_cleanup_status(*cleanup), CleanupStatus::CloseTimeout);
  EXPECT_TRUE(wait_finished(*cleanup));
  EXPECT_FALSE(slot_holds(label));
  EXPECT_EQ(recorded().back(), "cleanup_finished/close_timeout");
  EXPECT_FALSE(recorded_contains("window_destroyed/window_event"));
  EXPECT_EQ(shell.webview_state(label), std::nullopt);
}

TEST_F(SiteCleanupTest, RefusedDestroyKeepsTheSlotAndStillClosesTheOthers) {
  open_windows();
  shell.set_fault(shell::Fault::Destroy, true, label);
  auto cleanup = clean_up();
  EXPECT_EQ(read_cleanup_status(*cleanup), CleanupStatus::CloseFailed);
  EXPECT_FALSE(site_cleanup_finished(*cleanup));
  EXPECT_TRUE(slot_holds(label));
  EXPECT_EQ(shell.destroyed_labels(), std::vector<std::string>{label + "-child-1"});
  auto r = recorded();
  EXPECT_TRUE(recorded_contains("destroy_call_failed/cleanup_windows"));
  EXPECT_FALSE(recorded_contains("cleanup_finished/ok"));
  std::lock_guard lock(flows->mutex);
  EXPECT_TRUE(flows->slot->stopped);
}

// A page's window.close() is a close request, never a destruction; a window
// that is gone all the same (teardown) counts as destroyed, not as refused.
TEST_F(SiteCleanupTest, WindowGoneBeforeTheCleanUpCountsAsDestroyed) {
  open_windows();
  shell.run_on_ui([&] { shell.destroy(label + "-child-1"); });
  shell.wait_idle();
  auto cleanup = clean_up();
  EXPECT_EQ(read_cleanup_status(*cleanup), CleanupStatus::Ok);
  EXPECT_FALSE(slot_holds(label));
  EXPECT_FALSE(recorded_contains("destroy_call_failed/cleanup_windows"));
}

TEST_F(SiteCleanupTest, PendingBuildDelaysDestructionInSixtySecondSteps) {
  open_windows(false);
  {
    std::lock_guard lock(context.windows->mutex);
    context.windows->pending_creations = 1;  // a build still running
  }
  auto pending = clean_up_async();
  reach_soft_deadline();
  auto cleanup = pending.get();
  // The run answered pending or close_timeout; the late mark follows at once.
  settle_status(*cleanup);
  EXPECT_EQ(read_cleanup_status(*cleanup), CleanupStatus::CloseTimeout);
  EXPECT_TRUE(slot_holds(label));
  EXPECT_TRUE(shell.destroyed_labels().empty());
  // Past the next step the build still runs: the destroy thread looks again
  // and waits one more step instead of destroying anything.
  clock.advance(120s);
  const auto next_step = clock.steady_now() + kPendingBuildStep;
  ASSERT_TRUE(clock.await_waiter([&](const shell::ManualClock::Waiter& w) {
    return w.cv == &context.windows->changed && w.deadline == next_step;
  }));
  EXPECT_TRUE(shell.destroyed_labels().empty());
  // The build ends with one more window; it is destroyed with the others.
  shell.run_on_ui([&] {
    shell::WebviewOptions late;
    late.label = label + "-child-2";
    std::string error;
    ASSERT_TRUE(shell.create_webview(late, &error));
  });
  {
    std::lock_guard lock(context.windows->mutex);
    context.windows->windows.push_back(SiteWindow{label + "-child-2", label, nullptr});
    context.windows->pending_creations = 0;
  }
  context.windows->changed.notify_all();
  EXPECT_TRUE(eventually([&] { return site_cleanup_finished(*cleanup); }));
  EXPECT_EQ(shell.destroyed_labels(), (std::vector<std::string>{label + "-child-2", label}));
  EXPECT_FALSE(slot_holds(label));
}

TEST_F(SiteCleanupTest, ArmedLeaseRunsTheCleanUpWhenDropped) {
  open_windows(false);
  {
    WindowLease dropped(context, label);
  }
  EXPECT_TRUE(recorded_contains("close_requested/lease_drop"));
  EXPECT_TRUE(eventually([&] { return !slot_holds(label); }));
  EXPECT_EQ(shell.destroyed_labels(), std::vector<std::string>{label});
  shell.wait_idle();
}

TEST_F(SiteCleanupTest, CleanupOfAnotherFlowLeavesTheSlotAlone) {
  open_windows(false);
  const std::string first = label;
  // The slot now holds a different flow; this clean-up must not release it.
  {
    std::lock_guard lock(flows->mutex);
    flows->slot->label = "carrier-rcl-7";
  }
  auto cleanup = clean_up();
  EXPECT_EQ(read_cleanup_status(*cleanup), CleanupStatus::Ok);
  EXPECT_TRUE(slot_holds("carrier-rcl-7"));
  std::lock_guard lock(flows->mutex);
  EXPECT_FALSE(flows->slot->stopped);
  (void)first;
}

TEST(SiteCleanupStatus, CloseFailedOverridesAndOthersOnlyReplacePending) {
  SiteCleanup c;
  set_cleanup_status(c, CleanupStatus::CloseTimeout);
  set_cleanup_status(c, CleanupStatus::Ok);
  EXPECT_EQ(read_cleanup_status(c), CleanupStatus::CloseTimeout);
  set_cleanup_status(c, CleanupStatus::CloseFailed);
  EXPECT_EQ(read_cleanup_status(c), CleanupStatus::CloseFailed);
  set_cleanup_status(c, CleanupStatus::Ok);
  EXPECT_EQ(read_cleanup_status(c), CleanupStatus::CloseFailed);
}

}  // namespace
}  // namespace qv::site_flow::testing
