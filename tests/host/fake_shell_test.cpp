// The fake shell behaves like the real one where host tests rely on it.
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace qv::shell;
using namespace std::chrono_literals;

namespace {

// Builds the options every test starts from, with the label and URL given and a fixed title and
// inner size of 1100 x 760. GeometryAndFaults relies on that size: at scale 2.0 it reads back as
// 2200 x 1520.
WebviewOptions options(const std::string& label, const std::string& url = "") {
  WebviewOptions o;
  o.label = label;
  o.url = url;
  o.title = "t";
  o.inner_size = {1100, 760};
  return o;
}

// Creation is a UI call, and a UI call made off the UI thread aborts the process. So the call goes
// through run_on_ui, and the result is read after run_on_ui returns, once the lambda has set ok. A
// null error pointer means the reason for a refusal is not wanted.
bool create(FakeShell& s, WebviewOptions o) {
  bool ok = false;
  s.run_on_ui([&] { ok = s.create_webview(std::move(o), nullptr); });
  return ok;
}

}  // namespace

TEST(FakeShell, RunsSetupOnUiThreadAndReturnsExitCode) {
  FakeShell s;
  std::atomic<bool> on_ui{false};
  std::thread stopper;
  // run calls the setup callback on the UI thread and blocks until exit is called. The code passed
  // to exit becomes run's return value.
  int code = s.run([&](Shell& sh) {
    on_ui = sh.is_ui_thread();
    // exit is called from a second thread, which shows that it may be called off the UI thread.
    // The thread is joined only after run has returned.
    stopper = std::thread([&] { sh.exit(7); });
    return true;
  });
  stopper.join();
  EXPECT_TRUE(on_ui);
  EXPECT_EQ(code, 7);
  // Once run has returned, the thread that called it no longer counts as the UI thread.
  EXPECT_FALSE(s.is_ui_thread());
}

TEST(FakeShell, SetupFailureReportedWhenNotAborting) {
  FakeShell s;
  // With aborting turned off, a setup that returns false makes run return -1 instead of ending the
  // process.
  s.set_setup_failure_aborts(false);
  EXPECT_EQ(s.run([](Shell&) { return false; }), -1);
}

TEST(FakeShell, UiCallOffUiThreadAborts) {
  // EXPECT_DEATH runs the block in a child process. has_webview is called without run_on_ui, so it
  // must abort with a message that contains the quoted text.
  EXPECT_DEATH(
      {
        FakeShell s;
        s.has_webview("main");
      },
      "off the UI thread");
}

TEST(FakeShell, CallOnUiTimesOutWhilePausedWithManualClock) {
  FakeShell s;
  // While the shell is paused, posted work does not run, so the call below can only end through
  // its deadline.
  s.pause();
  // The deadline is read from the shell's manual clock, so real time never brings it closer.
  const auto deadline = s.clock().steady_now() + 60s;
  std::thread advancer([&] {
    // Once the call waits for its deadline, the clock passes it.
    EXPECT_TRUE(s.manual_clock().await_waiter_until(deadline));
    s.manual_clock().advance(90s);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = call_on_ui<int>(s, [] { return 1; }, deadline);
  advancer.join();
  EXPECT_FALSE(r.has_value());
  // Ended by the manual clock, not by 60 s of real time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  s.resume();
  s.wait_idle();
  // After resume and wait_idle the UI thread serves calls again, and a fresh call returns its
  // value before its deadline.
  EXPECT_EQ(call_on_ui<int>(s, [] { return 2; }, s.clock().steady_now() + 1s), 2);
}

// Tests know a thread is parked on the manual clock, and still parked after a
// step, through its waiters; a step wakes them and ends the waits it passes.
TEST(ManualClock, WaitersAreSeenAtTheCurrentTimeAndEndAtTheirDeadline) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  const auto deadline = clock.steady_now() + 10s;
  std::atomic<int> answer{-1};
  std::thread waiter([&] {
    std::unique_lock lock(m);
    // wait_until returns the predicate's value when the wait ends: 1 means the flag was seen, and
    // 0 means the deadline passed first.
    answer = clock.wait_until(cv, lock, deadline, [&] { return flag; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.await_waiter_until(deadline));
  EXPECT_TRUE(clock.await_waiter_on(cv));
  // The 0 ms bound makes the check give up at once; only the waiter at exactly the given deadline
  // exists.
  EXPECT_FALSE(clock.await_waiter_until(deadline + 1ms, 0ms));  // no such waiter
  // 9999 ms is 1 ms short of the 10 s deadline. The step wakes the waiter, which finds neither the
  // flag nor the deadline and parks again.
  clock.advance(9999ms);
  ASSERT_TRUE(clock.await_waiter_until(deadline));  // looked again and waits on
  EXPECT_EQ(answer.load(), -1);
  // The last 1 ms puts the clock exactly on the deadline (9999 + 1 = 10000 ms). This ends the wait
  // with a false predicate, so answer becomes 0.
  clock.advance(1ms);
  waiter.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_FALSE(clock.await_waiter_on(cv, 0ms));  // gone with its wait

  // A predicate that holds ends the wait without a step.
  std::thread second([&] {
    std::unique_lock lock(m);
    answer = clock.wait_until(cv, lock, clock.steady_now() + 10s, [&] { return flag; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.await_waiter_on(cv));
  {
    // The flag is set under the same mutex the waiter holds while it checks the predicate. A
    // notify between its check and its sleep therefore cannot be lost.
    std::lock_guard lock(m);
    flag = true;
  }
  cv.notify_all();
  second.join();
  EXPECT_EQ(answer.load(), 1);
}

TEST(FakeShell, PostFaultAndWallClock) {
  FakeShell s;
  // With post failing, post returns false. call_on_ui also returns empty without anyone advancing
  // the manual clock, so it does not wait for its deadline once the post fails.
  s.set_fault(Fault::Post, true);
  EXPECT_FALSE(s.post([] {}));
  EXPECT_FALSE(call_on_ui<int>(s, [] { return 1; }, s.clock().steady_now() + 1s).has_value());
  s.set_fault(Fault::Post, false);
  EXPECT_TRUE(s.post([] {}));
  auto w = s.clock().wall_now_ms();
  // Advancing the manual clock moves wall time by the same amount: w + 1500 after a 1500 ms step.
  s.manual_clock().advance(1500ms);
  EXPECT_EQ(s.clock().wall_now_ms(), w + 1500);
  // set_wall_ms sets wall time directly and accepts a negative value.
  s.manual_clock().set_wall_ms(-5);
  EXPECT_EQ(s.clock().wall_now_ms(), -5);
}

TEST(FakeShell, CreationRunsNavigationAndLoadHooks) {
  FakeShell s;
  std::vector<std::string> seen;
  std::mutex m;
  auto o = options("main", "quolvat-update://localhost/");
  // The hook records each navigation and allows it unless the URL contains "blocked". Its return
  // value is the verdict that fire_navigation reports back.
  o.hooks.on_navigation = [&](const std::string& l, const std::string& u, bool main) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back("nav " + l + " " + u + (main ? " top" : " sub"));
    return u.find("blocked") == std::string::npos;
  };
  o.hooks.on_page_load = [&](const std::string& l, const std::string& u, PageLoadEvent e) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(std::string(e == PageLoadEvent::Started ? "start " : "finish ") + l + " " + u);
  };
  // Auto-load is on by default. Creating the webview therefore fires a top-level navigation for
  // its URL, then a load start and a load finish, as the first three entries of want show.
  ASSERT_TRUE(create(s, o));
  // Labels are unique: a second create with the same label fails.
  EXPECT_FALSE(create(s, o)) << "a second webview with the same label";
  // Waiting here lets the load events from creation land in seen before the navigation below adds
  // its entry.
  s.wait_idle();
  s.run_on_ui([&] {
    // navigate returns true when the request is taken, even though the hook refuses the URL. A
    // label with no webview returns false.
    EXPECT_TRUE(s.navigate("main", "https://blocked.example/"));
    EXPECT_FALSE(s.navigate("nope", "https://x/"));
  });
  s.wait_idle();
  // fire_navigation from the test thread reports the hook's verdict directly; here it is a
  // sub-frame navigation that the hook refuses.
  EXPECT_FALSE(s.fire_navigation("main", "https://blocked.example/f", false));
  std::vector<std::string> want = {
      "nav main quolvat-update://localhost/ top", "start main quolvat-update://localhost/",
      "finish main quolvat-update://localhost/", "nav main https://blocked.example/ top",
      "nav main https://blocked.example/f sub"};
  EXPECT_EQ(seen, want);
  auto st = s.webview_state("main");
  ASSERT_TRUE(st);
  // The refused navigation left the current URL at the one the webview was created with.
  EXPECT_EQ(st->url, "quolvat-update://localhost/");
  // navigations holds only the URLs passed to navigate. It holds neither the creation URL nor the
  // one given to fire_navigation.
  EXPECT_EQ(st->navigations, std::vector<std::string>{"https://blocked.example/"});
}

TEST(FakeShell, EvaluateAnswersThroughHandlerAndFailsForGoneView) {
  FakeShell s;
  // With auto-load off, creation fires no load events.
  s.set_auto_load(false);
  ASSERT_TRUE(create(s, options("w")));
  // The handler's return value is the answer evaluate delivers. Returning nullopt answers with no
  // value.
  s.set_script_handler("w", [](const std::string& script) -> std::optional<std::string> {
    if (script == "location.href") return std::string("\"https://a.example/\"");
    return std::nullopt;
  });
  std::promise<std::optional<std::string>> p1, p2, p3;
  s.run_on_ui([&] {
    // evaluate only queues the script and returns true. The answer reaches the callback later, so
    // the results are read through futures outside run_on_ui.
    EXPECT_TRUE(s.evaluate("w", "location.href", [&](auto r) { p1.set_value(r); }));
    EXPECT_TRUE(s.evaluate("w", "void 0", [&](auto r) { p2.set_value(r); }));
  });
  EXPECT_EQ(p1.get_future().get(), std::optional<std::string>("\"https://a.example/\""));
  EXPECT_EQ(p2.get_future().get(), std::nullopt);
  s.run_on_ui([&] {
    EXPECT_TRUE(s.evaluate("w", "location.href", [&](auto r) { p3.set_value(r); }));
    // Destroying the webview while an answer is still pending delivers nullopt to that callback.
    // After that, evaluate on the gone label fails at once.
    EXPECT_TRUE(s.destroy("w"));  // before the answer is delivered
    EXPECT_FALSE(s.evaluate("w", "1", nullptr));
  });
  EXPECT_EQ(p3.get_future().get(), std::nullopt);
  EXPECT_EQ(s.webview_state("w"), std::nullopt);
}

TEST(FakeShell, GeometryAndFaults) {
  FakeShell s;
  s.set_auto_load(false);
  // The frame adds 16 x 39 to the inner size without scaling: 2200 + 16 = 2216 and 1520 + 39 =
  // 1559.
  s.set_frame({16, 39});
  s.set_scale(2.0);
  // The first monitor spans x from 0 to 1920. The window's scaled position of 2000 therefore falls
  // on the second monitor, which starts at 1920.
  s.set_monitors({Monitor{{0, 0}, {1920, 1080}, 2.0}, Monitor{{1920, 0}, {1280, 1024}, 1.0}});
  auto o = options("c");
  o.position = Position{1000, 10};
  o.visible = false;
  ASSERT_TRUE(create(s, o));
  s.run_on_ui([&] {
    // Size and position are reported scaled by 2.0: 1100 x 760 becomes 2200 x 1520, and (1000, 10)
    // becomes (2000, 20).
    EXPECT_EQ(s.inner_size("c"), (Size{2200, 1520}));
    EXPECT_EQ(s.outer_size("c"), (Size{2216, 1559}));
    EXPECT_EQ(s.outer_position("c"), (Position{2000, 20}));
    EXPECT_EQ(s.current_monitor("c")->position.x, 1920);
    EXPECT_EQ(s.is_visible("c"), false);
    EXPECT_TRUE(s.show("c"));
    EXPECT_TRUE(s.set_title("c", "x"));
    EXPECT_EQ(s.title("c"), "x");
  });
  // Show and Destroy are made to fail only for label "c", while Query fails for every label. A
  // failed destroy leaves the webview in place.
  s.set_fault(Fault::Show, true, "c");
  s.set_fault(Fault::Query, true);
  s.set_fault(Fault::Destroy, true, "c");
  s.run_on_ui([&] {
    EXPECT_FALSE(s.show("c"));
    EXPECT_FALSE(s.outer_size("c"));
    EXPECT_FALSE(s.destroy("c"));
    EXPECT_TRUE(s.has_webview("c"));
  });
  // A forced create failure for "d" fills the error string that was passed in.
  s.set_fault(Fault::Create, true, "d");
  std::string err;
  s.run_on_ui([&] { EXPECT_FALSE(s.create_webview(options("d"), &err)); });
  EXPECT_FALSE(err.empty());
}

TEST(FakeShell, CloseRequestPreventedOrDestroying) {
  FakeShell s;
  s.set_auto_load(false);
  std::vector<WindowEventKind> events;
  std::mutex m;
  bool prevent = true;
  auto o = options("w");
  // The hook records every event kind and, for a close request, sets prevent_close from the
  // current value of prevent.
  o.hooks.on_window_event = [&](WindowEvent& e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(e.kind);
    if (e.kind == WindowEventKind::CloseRequested) e.prevent_close = prevent;
  };
  ASSERT_TRUE(create(s, o));
  // fire_window_event returns the event after the hook has seen it. With prevent_close set, the
  // webview survives.
  EXPECT_TRUE(s.fire_window_event("w", WindowEventKind::CloseRequested).prevent_close);
  EXPECT_TRUE(s.webview_state("w"));
  prevent = false;
  // Without prevent_close the webview is destroyed once queued work runs. The hook then also sees
  // Destroyed, and the label is added to destroyed_labels.
  s.fire_window_event("w", WindowEventKind::CloseRequested);
  s.wait_idle();
  EXPECT_FALSE(s.webview_state("w"));
  EXPECT_EQ(s.destroyed_labels(), std::vector<std::string>{"w"});
  std::vector<WindowEventKind> want = {WindowEventKind::CloseRequested, WindowEventKind::CloseRequested,
                                       WindowEventKind::Destroyed};
  EXPECT_EQ(events, want);
}

TEST(FakeShell, NewWindowAdoptsOnlyTheWebviewBuiltForTheRequest) {
  FakeShell s;
  s.set_auto_load(false);
  auto o = options("opener");
  int n = 0;
  // The hook builds the child itself and answers UseCreated only when that creation succeeds.
  // Otherwise it returns a default response, which reads as Deny.
  o.hooks.on_new_window = [&](const NewWindowRequest& r) {
    NewWindowResponse resp;
    ++n;
    auto child = options("child-" + std::to_string(n));
    // On the second call the popup_id does not match the request, and that call ends as Deny with
    // no child-2 left behind.
    child.popup_of = n == 2 ? r.popup_id + 100 : r.popup_id;  // the second builds for a wrong request
    // The child takes the size the request asks for and falls back to 800 x 600 when the request
    // asks for none.
    child.inner_size = r.size.value_or(Size{800, 600});
    std::string err;
    if (!s.create_webview(child, &err)) return resp;
    resp.decision = NewWindowDecision::UseCreated;
    resp.child_label = child.label;
    return resp;
  };
  ASSERT_TRUE(create(s, o));
  NewWindowRequest req{"opener", "https://c.example/p", std::nullopt, Size{500, 400}, 0};
  EXPECT_EQ(s.fire_new_window(req).decision, NewWindowDecision::UseCreated);
  auto st = s.webview_state("child-1");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->adopted_as_popup);
  // The adopted child has the 500 x 400 size from the request.
  EXPECT_EQ(st->inner_size, (Size{500, 400}));
  EXPECT_EQ(s.fire_new_window(req).decision, NewWindowDecision::Deny);
  EXPECT_FALSE(s.webview_state("child-2"));
  // Outside a hook no webview can claim to be a popup.
  auto stray = options("stray");
  stray.popup_of = 1;
  // popup_of is honoured only while a new-window hook is running. Outside one, creation fails.
  EXPECT_FALSE(create(s, stray));
}

TEST(FakeShell, InvokeRunsPermitThenHandlerAndSettlesOnce) {
  FakeShell s;
  std::vector<CommandCall> permitted;
  s.set_command_handler(
      [](const CommandCall& c) { return c.window_label == "main" && c.is_main_frame; },
      [&](CommandCall c) {
        EXPECT_TRUE(s.is_ui_thread());
        permitted.push_back(c);
        auto r = c.responder;
        // The responder settles from another thread. Only the first settle counts, so the later
        // reject is ignored and the caller sees the resolve.
        std::thread([r] {
          r->resolve("{\"ok\":true}");
          r->reject("\"late\"");
        }).detach();
      });
  auto ok = s.invoke("main", "main", "https://app.example/mini", true, "lookup_carrier", "{}").get();
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, "{\"ok\":true}");
  auto sub = s.invoke("main", "main", "https://evil.example/", false, "lookup_carrier", "{}").get();
  EXPECT_FALSE(sub.ok);
  // A call the permit refuses is rejected with kCommandRefusedJson and never reaches the handler.
  // permitted.size() being 1 shows this for both refused calls.
  EXPECT_EQ(sub.json, kCommandRefusedJson);
  auto other = s.invoke("carrier-1", "carrier-1", "https://app.example/", true, "lookup_carrier", "{}").get();
  EXPECT_FALSE(other.ok);
  ASSERT_EQ(permitted.size(), 1u);
  EXPECT_EQ(permitted[0].frame_url, "https://app.example/mini");
}

TEST(FakeShell, SchemesEventsAndBrowser) {
  FakeShell s;
  // Scheme handlers run on the UI thread. The response body echoes the URL and method so the test
  // can see what the handler was given.
  s.register_scheme("quolvat-update", [&](const SchemeRequest& r) {
    EXPECT_TRUE(s.is_ui_thread());
    SchemeResponse resp;
    resp.status = 200;
    resp.body = r.url + " " + r.method;
    return resp;
  });
  // The scheme is matched without regard to case. The URL reaches the handler as written, and the
  // method defaults to GET.
  auto r = s.request_scheme("QUOLVAT-UPDATE://localhost/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "QUOLVAT-UPDATE://localhost/ GET");
  // A scheme with no handler gives an empty result.
  EXPECT_FALSE(s.request_scheme("other://x/"));

  std::promise<std::string> got;
  s.listen("deep-link://new-url", [&](const std::string& p) { got.set_value(p); });
  // The payload of an emitted event reaches the listener unchanged.
  s.emit("deep-link://new-url", "[\"quolvat://x\"]");
  EXPECT_EQ(got.get_future().get(), "[\"quolvat://x\"]");

  EXPECT_TRUE(s.open_in_system_browser("https://a/"));
  s.set_fault(Fault::OpenBrowser, true);
  // When opening the browser fails, the call returns false and the URL is not recorded, so only
  // the first URL is listed.
  EXPECT_FALSE(s.open_in_system_browser("https://b/"));
  EXPECT_EQ(s.opened_in_browser(), std::vector<std::string>{"https://a/"});
}
