// Window operations on the fake shell: the challenge reveal with its
// placement, title and events, focus, navigate and hide, and their deadlines.
#include "host/site_flow_test_support.hpp"

namespace qv::site_flow::testing {
namespace {

class WindowOpsTest : public SiteFlowFixture {
 protected:
  void SetUp() override {
    SiteFlowFixture::SetUp();
    shell.set_frame(shell::Size{16, 39});
    start_flow();
    ASSERT_TRUE(std::holds_alternative<std::string>(create_top_level()));
    shell.wait_idle();
  }
  std::vector<std::string> since_show() {
    auto r = recorded();
    auto it = std::find(r.begin(), r.end(), "native_show_requested/show_challenge");
    return std::vector<std::string>(it, r.end());
  }
};

TEST_F(WindowOpsTest, RevealPlacesRetitlesAndShowsBesideMain) {
  EXPECT_EQ(show_challenge_window(context, label), std::nullopt);
  auto state = shell.webview_state(label);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->visible);
  EXPECT_EQ(state->title, "보안 확인 · 창을 닫으면 취소 · 최대 3분");
  // main: outer (100, 50) 1016 x 739 -> rectangle 609.6 x 739 at (1116, 50);
  // inner size after the frame: round(593.6) x 700.
  EXPECT_EQ(state->position, (shell::Position{1116, 50}));
  EXPECT_EQ(state->inner_size, (shell::Size{594, 700}));
  EXPECT_EQ(since_show(), (std::vector<std::string>{"native_show_requested/show_challenge",
                                                    "native_show_completed/window_show"}));
  focus_challenge_window(context, label);
  EXPECT_TRUE(shell.webview_state(label)->focused);

  // Hidden again: the ordinary title comes back.
  EXPECT_EQ(hide_flow_window(context, label), std::nullopt);
  state = shell.webview_state(label);
  EXPECT_FALSE(state->visible);
  EXPECT_EQ(state->title, "조회");
  auto r = recorded();
  EXPECT_EQ(std::vector<std::string>(r.end() - 2, r.end()),
            (std::vector<std::string>{"hide_requested/challenge_cleared", "hide_completed/window_hide"}));
}

TEST_F(WindowOpsTest, FailedShowRecordsItsEventFailedPlacementOnlyTheRequest) {
  shell.set_fault(shell::Fault::Show, true, label);
  EXPECT_EQ(show_challenge_window(context, label), LookupErrorCode::SiteWindowUnavailable);
  EXPECT_EQ(since_show(), (std::vector<std::string>{"native_show_requested/show_challenge",
                                                    "native_show_failed/window_show"}));
  shell.set_fault(shell::Fault::Show, false, label);
  shell.set_fault(shell::Fault::Query, true, "main");
  EXPECT_EQ(show_challenge_window(context, label), LookupErrorCode::SiteWindowUnavailable);
  EXPECT_EQ(recorded().back(), "native_show_requested/show_challenge");
  shell.set_fault(shell::Fault::Query, false, "main");
  shell.set_fault(shell::Fault::SetTitle, true, label);
  EXPECT_EQ(show_challenge_window(context, label), LookupErrorCode::SiteWindowUnavailable);
  EXPECT_EQ(recorded().back(), "native_show_requested/show_challenge");
  EXPECT_FALSE(shell.webview_state(label)->visible);
}

TEST_F(WindowOpsTest, RevealNeedsTheWindowItsEntryAndItsReference) {
  EXPECT_EQ(show_challenge_window(context, "carrier-maersk-0-child-9"), LookupErrorCode::SiteWindowUnavailable);
  shell.run_on_ui([&] { shell.destroy("main"); });
  EXPECT_EQ(show_challenge_window(context, label), LookupErrorCode::SiteWindowUnavailable);
  {
    std::lock_guard lock(context.windows->mutex);
    context.windows->windows.clear();
  }
  EXPECT_EQ(show_challenge_window(context, label), LookupErrorCode::SiteWindowUnavailable);
  EXPECT_EQ(navigate_flow_window(context, "nope", *web::parse_url("https://www.carrier.test/b")),
            LookupErrorCode::SiteWindowUnavailable);
}

// A child's challenge goes beside its parent once the parent was shown; while
// the parent was never shown, beside "main".
TEST_F(WindowOpsTest, AChildBesideANeverShownParentIsPlacedBesideMain) {
  const std::string child = label + "-child-1";
  shell.run_on_ui([&] {
    shell::WebviewOptions options;
    options.label = child;
    options.position = shell::Position{0, 0};
    options.inner_size = shell::Size{300, 200};
    std::string error;
    ASSERT_TRUE(shell.create_webview(options, &error)) << error;
    // The hidden parent sits far from main.
    ASSERT_TRUE(shell.set_position(label, shell::Position{3000, 900}));
  });
  {
    std::lock_guard lock(context.windows->mutex);
    context.windows->windows.push_back(SiteWindow{child, label, std::make_shared<DestroySignal>()});
  }
  EXPECT_EQ(show_challenge_window(context, child), std::nullopt);
  EXPECT_EQ(shell.webview_state(child)->position, (shell::Position{1116, 50}));

  // The parent shown (and placed beside main), then hidden: its place counts.
  EXPECT_EQ(show_challenge_window(context, label), std::nullopt);
  EXPECT_EQ(hide_flow_window(context, label), std::nullopt);
  shell.run_on_ui([&] { ASSERT_TRUE(shell.set_position(label, shell::Position{200, 60})); });
  EXPECT_EQ(show_challenge_window(context, child), std::nullopt);
  // The parent's outer box: (200, 60), 594 + 16 wide; the child at its right edge.
  EXPECT_EQ(shell.webview_state(child)->position, (shell::Position{810, 60}));
}

TEST_F(WindowOpsTest, NavigatePostsTheUrlToTheWebview) {
  EXPECT_EQ(navigate_flow_window(context, label, *web::parse_url("https://www.carrier.test/detail?x=1")),
            std::nullopt);
  EXPECT_EQ(shell.webview_state(label)->navigations.back(), "https://www.carrier.test/detail?x=1");
  shell.set_fault(shell::Fault::Navigate, true, label);
  EXPECT_EQ(navigate_flow_window(context, label, *web::parse_url("https://www.carrier.test/")),
            LookupErrorCode::SiteWindowUnavailable);
}

TEST_F(WindowOpsTest, StoppedFlowAnswersTimeoutAndLeavesTheWindowAlone) {
  ASSERT_EQ(show_challenge_window(context, label), std::nullopt);
  {
    std::lock_guard lock(flows->mutex);
    flows->slot->stopped = true;
  }
  const std::size_t events_before = recorded().size();
  EXPECT_EQ(hide_flow_window(context, label), LookupErrorCode::Timeout);
  EXPECT_TRUE(shell.webview_state(label)->visible);
  EXPECT_EQ(recorded().size(), events_before);
  EXPECT_EQ(navigate_flow_window(context, label, *web::parse_url("https://www.carrier.test/")),
            LookupErrorCode::Timeout);
}

TEST_F(WindowOpsTest, PassedDeadlineAnswersTimeoutWithoutTouchingTheUi) {
  clock.advance(35s);
  EXPECT_EQ(show_challenge_window(context, label), LookupErrorCode::Timeout);
  EXPECT_EQ(recorded().back(), "native_show_requested/show_challenge");
  EXPECT_EQ(hide_flow_window(context, label), LookupErrorCode::Timeout);
  EXPECT_FALSE(shell.webview_state(label)->visible);
}

TEST_F(WindowOpsTest, SlowGeometryEndsAtTheFlowDeadline) {
  // A challenge moved the deadline to now + 180 s; a UI thread that takes
  // longer than that answers too late.
  context.deadline = clock.steady_now() + 180s;
  shell.hold_queries();
  auto answer = std::async(std::launch::async, [&] { return show_challenge_window(context, label); });
  // The UI thread is inside the step's geometry query and the caller waits
  // for its answer until the flow deadline.
  ASSERT_TRUE(shell.await_held_query());
  ASSERT_TRUE(clock.await_waiter_until(context.deadline));
  clock.advance(180s);
  EXPECT_EQ(answer.get(), LookupErrorCode::Timeout);
  shell.release_queries();
  shell.wait_idle();
}

}  // namespace
}  // namespace qv::site_flow::testing
