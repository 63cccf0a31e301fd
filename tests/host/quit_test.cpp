// Quitting on the fake shell: closing window "main" while a site flow holds
// the slot cancels the flow, keeps "main" (hidden) while the flow's clean-up
// destroys its windows through the UI thread, and only then destroys "main"
// and ends the loop; a clean-up that never gives the slot back holds the quit
// no longer than its bound.
#include "app/quit.hpp"

#include "app/main_window.hpp"
#include "host/site_flow_test_support.hpp"

namespace qv::site_flow::testing {
namespace {

class QuitTest : public SiteFlowFixture {
 protected:
  // Window "main" as the app makes it, with the quit sequence on its close.
  void SetUp() override {
    MainWindowParts parts;
    parts.on_close_requested = [quit = quit](shell::WindowEvent& event) { quit->on_main_close_requested(event); };
    shell.set_auto_load(false);  // the update page's hooks play no part here
    shell.run_on_ui([&] {
      std::string error;
      ASSERT_TRUE(shell.create_webview(main_window_options(shell, parts, make_update_context({})), &error)) << error;
    });
    shell.set_auto_load(true);
    context.app = app;
    accept_carrier_scripts(shell);
  }

  void TearDown() override {
    if (run.joinable()) run.join();
    SiteFlowFixture::TearDown();
  }

  // A flow with its top-level window, and its run on a thread of its own: it
  // waits for the flow's events and, at a cancel, runs the flow's clean-up as
  // the real run's end does.
  void start_flow_with_window() {
    start_flow();
    ASSERT_TRUE(std::holds_alternative<std::string>(create_top_level()));
    shell.wait_idle();
    run = std::thread([this] {
      auto got = events->recv_until(clock, clock.steady_now() + std::chrono::hours(1));
      const auto* event = std::get_if<FlowEvent>(&got);
      cancel_seen = event != nullptr && std::holds_alternative<event::Cancel>(event->body);
      cancelled_in_slot = with_flow([](Flow& f) { return f.cancelled && f.stopped; });
      lease.emplace(context, label);
      cleanups.push_back(cleanup_flow_windows(*lease));
    });
  }

  bool with_flow(const std::function<bool(Flow&)>& f) {
    std::lock_guard lock(flows->mutex);
    Flow* flow = flow_for_label(*flows, label);
    return flow != nullptr && f(*flow);
  }

  shell::WindowEvent close_main() { return shell.fire_window_event("main", shell::WindowEventKind::CloseRequested); }

  // The app's handle to its shell; the sequence holds it weakly.
  std::shared_ptr<shell::Shell> shell_handle{&shell, [](shell::Shell*) {}};
  std::shared_ptr<QuitSequence> quit = std::make_shared<QuitSequence>(shell_handle, flows);
  std::thread run;
  std::optional<WindowLease> lease;
  std::atomic<bool> cancel_seen{false};
  std::atomic<bool> cancelled_in_slot{false};
};

TEST_F(QuitTest, ARunningFlowsWindowsAreDestroyedBeforeMainAndTheLoopEnds) {
  start_flow_with_window();
  const shell::WindowEvent event = close_main();
  EXPECT_TRUE(event.prevent_close);
  // Until the flow's windows are gone "main" stays, out of sight.
  run.join();
  EXPECT_TRUE(cancel_seen);
  EXPECT_TRUE(cancelled_in_slot);
  ASSERT_TRUE(eventually([&] { return shell.exit_code().has_value(); }));
  EXPECT_EQ(*shell.exit_code(), 0);
  // The carrier window went through the UI thread before "main" did.
  EXPECT_EQ(shell.destroyed_labels(), (std::vector<std::string>{label, "main"}));
  EXPECT_EQ(shell.labels(), std::vector<std::string>{});
  EXPECT_FALSE(slot_holds(label));
  EXPECT_TRUE(recorded_contains("cleanup_finished/ok"));
}

TEST_F(QuitTest, MainIsHiddenWhileTheCleanUpRuns) {
  start_flow_with_window();
  shell.set_destroyed_report(shell::DestroyedReport::Held);  // the carrier window's report waits
  EXPECT_TRUE(close_main().prevent_close);
  EXPECT_EQ(shell.webview_state("main")->visible, false);
  // A second close while the quit runs keeps "main" for the sequence.
  EXPECT_TRUE(close_main().prevent_close);
  ASSERT_TRUE(eventually([&] { return shell.destroyed_labels() == std::vector<std::string>{label}; }));
  shell.wait_idle();
  EXPECT_TRUE(shell.webview_state("main").has_value());
  EXPECT_FALSE(shell.exit_code().has_value());
  shell.release_destroyed_reports();
  run.join();
  ASSERT_TRUE(eventually([&] { return shell.exit_code().has_value(); }));
  EXPECT_EQ(shell.destroyed_labels(), (std::vector<std::string>{label, "main"}));
}

TEST_F(QuitTest, WithoutAFlowMainClosesAtOnce) {
  const shell::WindowEvent event = close_main();
  EXPECT_FALSE(event.prevent_close);
  EXPECT_EQ(shell.destroyed_labels(), std::vector<std::string>{"main"});
  shell.wait_idle();
  // The loop ends with its last window (the real shell's rule), not through the sequence.
  EXPECT_FALSE(shell.exit_code().has_value());
}

TEST_F(QuitTest, AFlowThatNeverGivesTheSlotBackHoldsTheQuitUntilItsBound) {
  start_flow_with_window();
  shell.set_fault(shell::Fault::Destroy, true, label);  // the clean-up's destroy call is refused
  const auto closed_at = clock.steady_now();
  EXPECT_TRUE(close_main().prevent_close);
  run.join();
  EXPECT_TRUE(slot_holds(label));
  ASSERT_TRUE(clock.await_waiter_until(closed_at + kQuitFlowWait));
  EXPECT_FALSE(shell.exit_code().has_value());
  clock.advance(kQuitFlowWait);
  ASSERT_TRUE(eventually([&] { return shell.exit_code().has_value(); }));
  EXPECT_EQ(*shell.exit_code(), 0);
  EXPECT_EQ(shell.destroyed_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(shell.labels(), std::vector<std::string>{label});
}

}  // namespace
}  // namespace qv::site_flow::testing
