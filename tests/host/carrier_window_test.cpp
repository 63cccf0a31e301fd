// Carrier windows on the fake shell: the builder's attributes, the pending
// count and closing flag, the WHL placement, child windows from a new-window
// hook, the window-event handler and open_flow_window's deadline.
#include "host/site_flow_test_support.hpp"

#include "support/fake_carrier_page.hpp"

namespace qv::site_flow::testing {
namespace {

using CarrierWindowTest = SiteFlowFixture;

// Builds the flow's first window and reads it back after wait_idle, which lets the UI thread
// finish the build. The init script is checked in three pieces. First, rfind with position 0
// matches only a prefix. Second, the closing call must match exactly: it passes the raw input
// reference with its spaces, the upper-cased reference, the 1010000 packet limit and both origins,
// with the config keys in sorted order. Third, somewhere inside, window is rebound to the observer
// window.
TEST_F(CarrierWindowTest, TopLevelWindowIsHiddenWithItsTitleSizeStartPageAndScript) {
  start_flow();
  auto made = create_top_level();
  ASSERT_EQ(std::get<std::string>(made), "carrier-maersk-0");
  shell.wait_idle();
  auto state = shell.webview_state(label);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->visible);
  EXPECT_FALSE(state->focused);
  EXPECT_EQ(state->title, "조회");
  EXPECT_EQ(state->inner_size, (shell::Size{1100, 760}));
  EXPECT_EQ(state->options.url, "https://www.carrier.test/track?ref=MAEU123");
  EXPECT_EQ(state->options.init_script_origins,
            (std::vector<std::string>{"https://www.carrier.test", "https://auth.carrier.test"}));
  const std::string& script = state->options.init_script;
  EXPECT_EQ(script.rfind("(function(nativeWindow, nativeConfig) {\n'use strict';\n", 0), 0u);
  const std::string tail =
      "\n})(window,{\"inputReference\":\" maeu123 \",\"maxPacketBytes\":1010000,"
      "\"origins\":[\"https://www.carrier.test\",\"https://auth.carrier.test\"],"
      "\"reference\":\"MAEU123\",\"requestId\":\"carrier-maersk-0\"});";
  // Guards the substr below: if the script were shorter than the tail, the subtraction would wrap
  // and substr would throw out_of_range.
  ASSERT_GE(script.size(), tail.size());
  EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
  EXPECT_NE(script.find("const window = globalThis.nativeObserverWindow;\n"), std::string::npos);
  // A finished build leaves exactly this window in the registry and the pending count back at
  // zero.
  EXPECT_EQ(registered(), std::vector<std::string>{label});
  EXPECT_EQ(pending_creations(), 0u);
}

// The flow's record for the label is made by create_top_level itself. With loads off no page hook
// runs, so the record can only come from the builder. It holds no document id, the start page,
// only the first origin and no child-start flag.
TEST_F(CarrierWindowTest, TopLevelDocumentExistsBeforeTheWindowIsBuilt) {
  start_flow();
  // Without the build's first load (whose page hooks would start document 1).
  shell.set_auto_load(false);
  ASSERT_TRUE(std::holds_alternative<std::string>(create_top_level()));
  // documents.at throws if the label has no record, so the lookup alone proves it exists;
  // flows->mutex guards the slot that other threads also write.
  std::lock_guard lock(flows->mutex);
  const FlowDocument& d = flows->slot->documents.at(label);
  EXPECT_EQ(d.document_id, std::nullopt);
  EXPECT_EQ(d.url->href(), "https://www.carrier.test/track?ref=MAEU123");
  EXPECT_EQ(d.announced_origins, std::vector<std::string>{"https://www.carrier.test"});
  EXPECT_FALSE(d.child_start_first || d.child_start_second);
}

// Under these settings the window is shown at once and placed to the right of main, both in the
// options it was built with and in its state after the second placement.
TEST_F(CarrierWindowTest, WhlWindowIsVisibleBesideMainFromTheStart) {
  // The fake frame is what separates outer from inner size in the numbers below.
  shell.set_frame(shell::Size{16, 39});
  start_flow(test_settings("WHL"));
  ASSERT_TRUE(std::holds_alternative<std::string>(create_top_level()));
  auto state = shell.webview_state(label);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->visible);
  // main: outer at (100, 50), 1016 x 739; the challenge rectangle is 609.6 x
  // 739 at x = 1116, inner size after the 16 x 39 frame 594 x 700. It was
  // created there (options) and placed there again with its real frame.
  EXPECT_EQ(state->options.position, (shell::Position{1116, 50}));
  EXPECT_EQ(state->options.inner_size, (shell::Size{594, 700}));
  EXPECT_EQ(state->position, (shell::Position{1116, 50}));
  EXPECT_EQ(state->inner_size, (shell::Size{594, 700}));
  EXPECT_EQ(state->title, "조회");
}

// These settings place the window against main, so with main destroyed the build is refused before
// anything is counted or created.
TEST_F(CarrierWindowTest, WhlWithoutMainIsUnavailable) {
  shell.run_on_ui([&] { shell.destroy("main"); });
  start_flow(test_settings("WHL"));
  EXPECT_EQ(std::get<LookupErrorCode>(create_top_level()), LookupErrorCode::SiteWindowUnavailable);
  EXPECT_EQ(pending_creations(), 0u);
  EXPECT_FALSE(shell.webview_state(label).has_value());
}

// A closing registry refuses with Timeout before the pending count is touched: the 2 written by
// hand stays 2, so the refusal neither adds nor subtracts.
TEST_F(CarrierWindowTest, ClosingFlagRefusesNewWindowsWithThePendingCountUnchanged) {
  start_flow();
  {
    std::lock_guard lock(context.windows->mutex);
    context.windows->closing = true;
    context.windows->pending_creations = 2;  // builds of another thread
  }
  EXPECT_EQ(std::get<LookupErrorCode>(create_top_level()), LookupErrorCode::Timeout);
  EXPECT_EQ(pending_creations(), 2u);
  EXPECT_FALSE(shell.webview_state(label).has_value());
}

// Two refusals with the same code: a stopped flow, and a live flow after the clock moves 35 s past
// its deadline. Only the main window is ever created.
TEST_F(CarrierWindowTest, FlowNotLiveRefusesWithTimeout) {
  Flow& f = start_flow();
  f.stopped = true;
  EXPECT_EQ(std::get<LookupErrorCode>(create_top_level()), LookupErrorCode::Timeout);
  f.stopped = false;
  clock.advance(35s);
  EXPECT_EQ(std::get<LookupErrorCode>(create_top_level()), LookupErrorCode::Timeout);
  EXPECT_TRUE(shell.created_labels() == std::vector<std::string>{"main"});
}

// The build for label is set to fail and the UI thread is paused, so the build stays queued with
// the count at 1 while the waiter below gets in place.
TEST_F(CarrierWindowTest, FailedBuildLowersThePendingCountAndWakesWaiters) {
  start_flow();
  shell.set_fault(shell::Fault::Create, true, label);
  shell.pause();
  auto made = std::async(std::launch::async, [&] { return create_top_level(); });
  // Waits until the caller has counted its build, so the waiter below starts from a count of 1 and
  // cannot return at once.
  ASSERT_TRUE(eventually([&] { return pending_creations() == 1; }));
  // A waiter like the clean-up's, woken only by the build's end.
  auto woke = std::async(std::launch::async, [&] {
    std::unique_lock lock(context.windows->mutex);
    // wait_for with a predicate returns that predicate's value, so true means a notification on
    // changed came and the count was 0 within five seconds.
    return context.windows->changed.wait_for(lock, 5s, [&] { return context.windows->pending_creations == 0; });
  });
  // Once resumed, the queued build fails; the caller gets SiteWindowUnavailable and nothing is
  // registered.
  shell.resume();
  EXPECT_EQ(std::get<LookupErrorCode>(made.get()), LookupErrorCode::SiteWindowUnavailable);
  EXPECT_TRUE(woke.get());
  EXPECT_EQ(pending_creations(), 0u);
  EXPECT_TRUE(registered().empty());
}

// When posting the build to the UI thread fails, the count raised for it is lowered again and the
// caller gets Timeout.
TEST_F(CarrierWindowTest, PostFailureLeavesNoPendingBuild) {
  start_flow();
  shell.set_fault(shell::Fault::Post, true);
  EXPECT_EQ(std::get<LookupErrorCode>(create_top_level()), LookupErrorCode::Timeout);
  EXPECT_EQ(pending_creations(), 0u);
}

// The child is built by create_carrier_window called from inside the parent's hook on the UI
// thread. The hook answers UseCreated with the child's label only when that call returned a label,
// and the default response otherwise.
TEST_F(CarrierWindowTest, ChildWindowFromTheNewWindowHookRunsInlineAtAboutBlank) {
  start_flow();
  // A parent whose new-window hook builds the child, as the page hooks do:
  // on the UI thread, inside the hook.
  shell.run_on_ui([&] {
    shell::WebviewOptions parent;
    parent.label = label;
    parent.visible = false;
    parent.hooks.on_new_window = [&](const shell::NewWindowRequest& request) {
      ChildWindow kind{request.size, request.position, request.popup_id, label, ""};
      auto made = create_carrier_window(app, context.windows, label, label + "-child-1", settings,
                                        clock.steady_now(), kind);
      shell::NewWindowResponse r;
      if (auto* child = std::get_if<std::string>(&made)) {
        r.decision = shell::NewWindowDecision::UseCreated;
        r.child_label = *child;
      }
      return r;
    };
    std::string error;
    ASSERT_TRUE(shell.create_webview(parent, &error));
  });
  {
    std::lock_guard lock(context.windows->mutex);
    // The parent was built straight on the shell, not through the carrier builder, so it is added
    // to the registry by hand; the child's entry then comes second.
    context.windows->windows.push_back(SiteWindow{label, std::string("main"), std::make_shared<DestroySignal>()});
  }
  shell::FakeCarrierPage page(shell, label, label);
  auto response = page.open_popup("https://www.carrier.test/detail", shell::Size{640, 480}, shell::Position{30, 40});
  ASSERT_EQ(response.decision, shell::NewWindowDecision::UseCreated);
  // The child takes size and position from the popup request, is adopted as the popup, stays
  // hidden and is built with an empty URL.
  auto child = shell.webview_state(label + "-child-1");
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(child->adopted_as_popup);
  EXPECT_TRUE(child->options.url.empty());
  EXPECT_FALSE(child->visible);
  EXPECT_EQ(child->inner_size, (shell::Size{640, 480}));
  EXPECT_EQ(child->position, (shell::Position{30, 40}));
  EXPECT_EQ(registered(), (std::vector<std::string>{label, label + "-child-1"}));
  std::lock_guard lock(context.windows->mutex);
  // The child's entry names its parent's label as its reference.
  EXPECT_EQ(context.windows->windows[1].reference_label, label);
}

// A close asked for by the page is prevented and the window stays. The flow is stopped, marked
// cancelled and sends a Cancel event for the label.
TEST_F(CarrierWindowTest, CloseRequestIsPreventedAndCancelsTheFlow) {
  start_flow();
  ASSERT_TRUE(std::holds_alternative<std::string>(create_top_level()));
  shell.wait_idle();  // the first page load is recorded before the close
  shell::FakeCarrierPage page(shell, label, label);
  shell::WindowEvent ev = page.close_from_page();
  EXPECT_TRUE(ev.prevent_close);
  EXPECT_TRUE(shell.webview_state(label).has_value());
  {
    std::lock_guard lock(flows->mutex);
    EXPECT_TRUE(flows->slot->stopped);
    EXPECT_TRUE(flows->slot->cancelled);
  }
  // A deadline of now receives only an event already queued; nothing is waited for.
  auto got = events->recv_until(clock, clock.steady_now());
  ASSERT_TRUE(std::holds_alternative<FlowEvent>(got));
  EXPECT_EQ(std::get<FlowEvent>(got).label, label);
  EXPECT_TRUE(std::holds_alternative<event::Cancel>(std::get<FlowEvent>(got).body));
  auto r = recorded();
  // The close request is recorded just before the cancellation, as the last two entries.
  EXPECT_EQ(r[r.size() - 2], "close_requested/window_event_user_or_site");
  EXPECT_EQ(r.back(), "cancelled/form_submit");
}

// Each registered window carries a destroy signal. The shared_ptr taken here keeps the signal
// readable after the window goes, and the shell's destroyed report sets it and records the event.
TEST_F(CarrierWindowTest, DestroyedReportSetsTheSignal) {
  start_flow();
  ASSERT_TRUE(std::holds_alternative<std::string>(create_top_level()));
  std::shared_ptr<DestroySignal> signal;
  {
    std::lock_guard lock(context.windows->mutex);
    signal = context.windows->windows.at(0).signal;
  }
  EXPECT_FALSE(destroy_signal_set(*signal));
  shell.run_on_ui([&] { shell.destroy(label); });
  shell.wait_idle();
  EXPECT_TRUE(destroy_signal_set(*signal));
  EXPECT_EQ(recorded().back(), "window_destroyed/window_event");
}

// Uses a progress whose request id is page-req and a diagnostics attempt begun for it. A
// successful open_flow_window returns nullopt, stores the label in the context, ties the attempt
// to the label and binds the progress to it.
TEST_F(CarrierWindowTest, OpenFlowWindowBindsProgressAndDiagnostics) {
  start_flow();
  context.progress = new_lookup_progress();
  {
    std::lock_guard lock(context.progress->request_id_mutex);
    context.progress->request_id = "page-req";
  }
  std::string attempt = diagnostics.begin_attempt("page-req", "MAERSK", "7");
  // Cleared so that the label checked below can only have been written by open_flow_window.
  context.label.clear();
  EXPECT_EQ(open_flow_window(context, label, settings, clock.steady_now()), std::nullopt);
  EXPECT_EQ(context.label, label);
  EXPECT_EQ(diagnostics.attempt_id_for(label), attempt);
  EXPECT_TRUE(shell.webview_state(label).has_value());
  {
    std::lock_guard lock(context.progress->binding_mutex);
    ASSERT_TRUE(context.progress->binding.has_value());
    EXPECT_EQ(context.progress->binding->label, label);
  }
  // The bound progress reports a pending challenge only once the window's document is marked
  // challenged.
  EXPECT_FALSE(flow_has_pending_challenge(*context.progress));
  {
    std::lock_guard lock(flows->mutex);
    flows->slot->documents[label].challenged = true;  // no reveal delay: pending at once
  }
  EXPECT_TRUE(flow_has_pending_challenge(*context.progress));
}

// With the deadline past, open_flow_window answers Timeout before posting a build: no window and
// no pending count.
TEST_F(CarrierWindowTest, OpenFlowWindowPastTheDeadlineStartsNothing) {
  start_flow();
  clock.advance(35s);
  EXPECT_EQ(open_flow_window(context, label, settings, clock.steady_now()), LookupErrorCode::Timeout);
  EXPECT_EQ(shell.created_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(pending_creations(), 0u);
}

// The UI thread is paused, so the build that open_flow_window posts cannot run before the
// deadline.
TEST_F(CarrierWindowTest, OpenFlowWindowAnswersTimeoutWhenTheUiThreadIsStuck) {
  start_flow();
  shell.pause();
  auto answer = std::async(std::launch::async, [&] { return open_flow_window(context, label, settings, clock.steady_now()); });
  // Both wait for the flow deadline: the caller for the window thread's reply,
  // the window thread for the UI thread to take its build.
  ASSERT_TRUE(clock.await_waiters(2, [&](const shell::ManualClock::Waiter& w) { return w.deadline == context.deadline; }));
  // The build is counted while it waits in the UI queue.
  EXPECT_EQ(pending_creations(), 1u);
  // Moves the fake clock forward to the deadline, which wakes both waiters.
  clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(context.deadline - clock.steady_now()));
  EXPECT_EQ(answer.get(), LookupErrorCode::Timeout);
  // The window thread gives up at the same deadline on its own clock wait;
  // let it see the deadline before the UI thread runs again.
  ASSERT_TRUE(eventually([&] { return pending_creations() == 0; }));
  shell.resume();
  // The queued build runs now and, given up on, builds nothing.
  shell.wait_idle();
  EXPECT_EQ(pending_creations(), 0u);
  EXPECT_FALSE(shell.webview_state(label).has_value());
}

}  // namespace
}  // namespace qv::site_flow::testing
