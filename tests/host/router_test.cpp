// The command router: the four update commands against UpdateState, their
// caller checks and answers, and the hand-off of lookup_carrier.
#include "app/command_router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "app/app_context.hpp"
#include "app/command_permissions.hpp"
#include "app/command_router.hpp"
#include "app/main_window.hpp"
#include "app/main_window.hpp"
#include "base/async_runtime.hpp"
#include "site_flow/flow_state.hpp"
#include "support/fake_shell.hpp"
#include "support/update_flow_fixture.hpp"
#include "update/update_page.hpp"

namespace qv {
namespace {

using shell::CommandResult;
using shell::FakeShell;
using shell::PageLoadEvent;

// The shell's refusal, sent when the permission table or the shell rejects a call; the router's
// own refusals are ok=false with the body "null", and the tests keep the two apart.
const std::string kRefused = shell::kCommandRefusedJson;
// The scheme form of the update page URL, the only form the permission table lets through.
const std::string kUpdatePage(kUpdatePageSchemeUrl);

// Whether the update state's lock is free, asked from another thread (a
// try_lock by the owning thread would not be defined).
bool state_lock_free(const std::shared_ptr<UpdateContext>& managed) {
  // The lambda holds its own copy of the shared_ptr, so the context outlives the probe thread, and
  // it unlocks at once so probing never changes the lock's state; `.get()` waits for the answer.
  return std::async(std::launch::async, [managed] {
           if (!managed->mutex.try_lock()) return false;
           managed->mutex.unlock();
           return true;
         }).get();
}

// Forwards to the fake shell and notes whether the update state was locked
// while the router read a URL or asked the system browser. With
// `reported_url` set, the webview reports that URL as its own, as WebKit
// reports the target of a pending navigation.
class LockProbeShell final : public shell::Shell {
 public:
  // Keeps `inner` by reference, so the fake shell must outlive the probe and any handler routed
  // through it.
  LockProbeShell(FakeShell& inner, std::shared_ptr<UpdateContext> update) : s_(inner), update_(std::move(update)) {}
  std::vector<bool> url_reads_unlocked, opens_unlocked;
  std::optional<std::string> reported_url;

  std::optional<std::string> current_url(const std::string& label) const override {
    // current_url is const in the interface, so the record is written through const_cast; the lock
    // state is noted before the URL is produced.
    const_cast<LockProbeShell*>(this)->url_reads_unlocked.push_back(state_lock_free(update_));
    // When set, reported_url replaces the fake shell's URL, standing in for a webview that reports
    // a pending navigation's target.
    if (reported_url) return reported_url;
    return s_.current_url(label);
  }
  bool open_in_system_browser(const std::string& url) override {
    // The lock state is noted before forwarding, while the router is still inside its call.
    opens_unlocked.push_back(state_lock_free(update_));
    return s_.open_in_system_browser(url);
  }

  // Every remaining member forwards to the fake shell unchanged.
  void register_scheme(const std::string& a, shell::SchemeHandler b) override { s_.register_scheme(a, std::move(b)); }
  void set_command_handler(shell::CommandPermit a, shell::CommandHandler b) override {
    s_.set_command_handler(std::move(a), std::move(b));
  }
  int run(std::function<bool(Shell&)> setup) override { return s_.run(std::move(setup)); }
  void exit(int code) override { s_.exit(code); }
  bool post(std::function<void()> fn) override { return s_.post(std::move(fn)); }
  bool is_ui_thread() const override { return s_.is_ui_thread(); }
  Clock& clock() override { return s_.clock(); }
  bool create_webview(shell::WebviewOptions o, std::string* e) override { return s_.create_webview(std::move(o), e); }
  bool has_webview(const std::string& l) const override { return s_.has_webview(l); }
  std::vector<std::string> webview_labels() const override { return s_.webview_labels(); }
  bool navigate(const std::string& l, const std::string& u) override { return s_.navigate(l, u); }
  bool evaluate(const std::string& l, const std::string& s,
                std::function<void(std::optional<std::string>)> d) override {
    return s_.evaluate(l, s, std::move(d));
  }
  bool show(const std::string& l) override { return s_.show(l); }
  bool hide(const std::string& l) override { return s_.hide(l); }
  bool focus(const std::string& l) override { return s_.focus(l); }
  bool set_title(const std::string& l, const std::string& t) override { return s_.set_title(l, t); }
  bool set_position(const std::string& l, shell::Position p) override { return s_.set_position(l, p); }
  bool set_size(const std::string& l, shell::Size z) override { return s_.set_size(l, z); }
  bool destroy(const std::string& l) override { return s_.destroy(l); }
  std::optional<std::string> title(const std::string& l) const override { return s_.title(l); }
  std::optional<bool> is_visible(const std::string& l) const override { return s_.is_visible(l); }
  std::optional<shell::Position> outer_position(const std::string& l) const override { return s_.outer_position(l); }
  std::optional<shell::Size> outer_size(const std::string& l) const override { return s_.outer_size(l); }
  std::optional<shell::Size> inner_size(const std::string& l) const override { return s_.inner_size(l); }
  std::optional<double> scale_factor(const std::string& l) const override { return s_.scale_factor(l); }
  std::optional<shell::Monitor> current_monitor(const std::string& l) const override { return s_.current_monitor(l); }
  void listen(const std::string& e, shell::EventHandler h) override { s_.listen(e, std::move(h)); }
  void emit(const std::string& e, const std::string& p) override { s_.emit(e, p); }

 private:
  FakeShell& s_;
  std::shared_ptr<UpdateContext> update_;
};

// One call of the start_runner hook: the navigation target to repeat (none for a fresh update run)
// and the generation it runs under.
struct RunnerStart {
  std::optional<std::string> target;
  std::uint64_t generation;
};

class RouterTest : public test::UpdateFlowFixture {
 protected:
  void SetUp() override {
    UpdateFlowFixture::SetUp();
    // The runner hook may be called off the test thread, so it appends under m_; the tests read
    // the starts through runs().
    hooks_.start_runner = [this](shell::Shell&, std::optional<std::string> t, std::uint64_t g) {
      std::lock_guard<std::mutex> l(m_);
      runs_.push_back({std::move(t), g});
    };
    MainWindowParts parts;
    parts.load_diagnostics = [](shell::Shell&) {};
    // Routing is wired before setup_with, so calls made while the main window is set up already
    // reach the router.
    route_through(shell_, /*with_permit=*/true);
    ASSERT_TRUE(setup_with(parts));
  }

  // Calls reach the router through `via`, with or without the permission table.
  void route_through(shell::Shell& via, bool with_permit) {
    shell::CommandPermit permit;
    // With no permit, calls the table would refuse reach route_command, so the tests can exercise
    // the router's own caller checks.
    if (with_permit) permit = command_permitted;
    // `via` is captured by reference, so a probe shell passed here must stay alive while calls can
    // still arrive; the probe tests end with wait_idle for that reason.
    shell_.set_command_handler(permit, [this, &via](shell::CommandCall c) {
      route_command(via, update_, context_.lookup, std::move(c));
    });
  }

  // Opens a window `label` on `url`.
  void open_window(const std::string& label, const std::string& url) {
    // The window is created on the UI thread, and errors are ignored (nullptr); wait_idle makes
    // the window exist before the method returns.
    shell_.run_on_ui([&] {
      shell::WebviewOptions o;
      o.label = label;
      o.url = url;
      shell_.create_webview(std::move(o), nullptr);
    });
    shell_.wait_idle();
  }

  // Window "main" shows `url` (a finished load).
  void show(const std::string& url) {
    // Started and then Finished, the order of a whole load, so the page load hooks see the
    // finished document.
    shell_.fire_page_load("main", url, PageLoadEvent::Started);
    shell_.fire_page_load("main", url, PageLoadEvent::Finished);
  }

  CommandResult call(const std::string& command, const std::string& payload = "{}", std::string frame_url = "",
                     const std::string& window = "main", bool main_frame = true) {
    // An empty frame_url stands for the window's current URL in the fake shell, or an empty string
    // when there is no such window.
    if (frame_url.empty()) frame_url = shell_.webview_state(window) ? shell_.webview_state(window)->url : "";
    auto future = shell_.invoke(window, window, frame_url, main_frame, command, payload);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << command;
    return future.get();
  }

  // Returns a copy taken under the lock, since the hook may be appending at the same time.
  std::vector<RunnerStart> runs() {
    std::lock_guard<std::mutex> l(m_);
    return runs_;
  }

  std::vector<RunnerStart> runs_;
  // The app's own wiring over the fixture's shell, which outlives its threads.
  AppContext context_ = make_app_context(std::shared_ptr<shell::Shell>(std::shared_ptr<void>(), &shell_),
                                         std::make_shared<site_flow::Flows>());
};

// Compares every field except pending_navigation, which is compared only by whether it is present.
void expect_same(const UpdateState& a, const UpdateState& b) {
  EXPECT_EQ(a.phase, b.phase);
  EXPECT_EQ(a.generation, b.generation);
  EXPECT_EQ(a.started, b.started);
  EXPECT_EQ(a.failure, b.failure);
  EXPECT_EQ(a.latest, b.latest);
  EXPECT_EQ(a.return_to, b.return_to);
  EXPECT_EQ(a.pending_navigation.has_value(), b.pending_navigation.has_value());
}

// A release with a fixed size of 1000 bytes and a hash of 64 'a' characters; only the version
// varies.
Release release(std::string version) {
  return Release{true, version, "3VEK_" + version + "_x64-setup.exe", "/downloads/3VEK_" + version + "_x64-setup.exe",
                 1000, std::string(64, 'a')};
}

// The answer's keys always come in the order phase, current, latest, failure. `latest` is the bare
// version string, and `failure` is an object with stage, code and retryable: kConnectionFailed
// gives download and true, and kPermissionDenied gives installation and false.
TEST_F(RouterTest, ReadUpdateAnswersTheStateTextInItsOwnKeyOrder) {
  CommandResult r = call("read_update");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"({"phase":"checking","current":"0.2.38","latest":null,"failure":null})");

  edit([](UpdateState& s) {
    s.phase = UpdatePhase::Failed;
    s.latest = release("0.3.0");
    s.failure = update_error::kConnectionFailed;
  });
  r = call("read_update");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json,
            R"({"phase":"failed","current":"0.2.38","latest":"0.3.0","failure":{"stage":"download","code":"connection_failed","retryable":true}})");

  edit([](UpdateState& s) { s.failure = update_error::kPermissionDenied; });
  EXPECT_EQ(call("read_update").json,
            R"({"phase":"failed","current":"0.2.38","latest":"0.3.0","failure":{"stage":"installation","code":"permission_denied","retryable":false}})");

  // The http form is the update page for the router too, but the permission
  // table never lets it through (this shell does not serve it).
  show(std::string(kUpdatePageUrl));
  // The http form is refused by the permission table (kRefused), while check_update_page_caller
  // still accepts it, so the refusal is not the router's.
  EXPECT_EQ(call("read_update").json, kRefused);
  EXPECT_TRUE(check_update_page_caller("main", "main", std::string(kUpdatePageUrl), "{}"));
}

TEST(ComposeUpdateState, EveryPhaseWordAndEscapedVersion) {
  const std::pair<UpdatePhase, const char*> phases[] = {
      {UpdatePhase::Checking, "checking"},       {UpdatePhase::Required, "required"},
      {UpdatePhase::Downloading, "downloading"}, {UpdatePhase::Verifying, "verifying"},
      {UpdatePhase::Installing, "installing"},   {UpdatePhase::Restarting, "restarting"},
      {UpdatePhase::Failed, "failed"},           {UpdatePhase::Ready, "ready"},
  };
  for (auto [phase, word] : phases) {
    EXPECT_EQ(compose_update_state_json(phase, std::nullopt, std::nullopt),
              std::string(R"({"phase":")") + word + R"(","current":"0.2.38","latest":null,"failure":null})");
  }
  EXPECT_EQ(compose_update_state_json(UpdatePhase::Required, std::string("1.\"0\\"), std::nullopt),
            R"({"phase":"required","current":"0.2.38","latest":"1.\"0\\","failure":null})");
}

TEST_F(RouterTest, UpdateCommandsRefuseOtherPayloadsCallersAndFrames) {
  // Failed with no failure is a phase that start_update would accept, so each refusal below comes
  // from the payload or the caller, not from the phase.
  edit([](UpdateState& s) {
    s.phase = UpdatePhase::Failed;
    s.failure.reset();
  });
  const UpdateState before = state();
  for (const char* command : {"read_update", "start_update", "download_update_manually", "open_update"}) {
    SCOPED_TRACE(command);
    // Only the exact payload "{}" is accepted; an extra key, a non-object, empty text, a broken or
    // doubled object, or a quoted string all get ok=false with "null".
    for (const char* payload : {R"({"x":1})", "null", "[]", "", "{", "{} {}", R"("{}")", "0"}) {
      CommandResult r = call(command, payload);
      EXPECT_FALSE(r.ok) << payload;
      EXPECT_EQ(r.json, "null") << payload;
    }
    // A frame inside the update page never passes as the page.
    CommandResult sub = call(command, "{}", kUpdatePage, "main", /*main_frame=*/false);
    EXPECT_FALSE(sub.ok);
    EXPECT_EQ(sub.json, kRefused);
  }
  // No other window reaches the router.
  open_window("carrier-1", kUpdatePage);
  for (const char* command : {"read_update", "start_update", "download_update_manually"}) {
    CommandResult r = call(command, "{}", kUpdatePage, "carrier-1");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, kRefused);
  }
  // Nothing changed: same state, no runner started and no browser opened.
  expect_same(state(), before);
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(shell_.opened_in_browser().empty());
}

TEST_F(RouterTest, RouterItselfRefusesUpdateCommandsFromOtherPagesAndWindows) {
  // Even past the permission table, only the update page in "main" is served.
  route_through(shell_, /*with_permit=*/false);
  edit([](UpdateState& s) { s.phase = UpdatePhase::Required; });
  const UpdateState before = state();
  // On the start page the router answers "null" to the update commands, even with the table out of
  // the way.
  show(config::start_url());
  for (const char* command : {"read_update", "start_update", "download_update_manually"}) {
    CommandResult r = call(command);
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.json, "null") << command;
  }
  // A query string on the update URL is enough for the router to refuse the caller.
  show("quolvat-update://localhost/?x=1");
  EXPECT_EQ(call("read_update").json, "null");
  show(kUpdatePage);
  open_window("other", kUpdatePage);
  // Only "main" is served; the same page in another window gets "null".
  EXPECT_EQ(call("start_update", "{}", kUpdatePage, "other").json, "null");
  expect_same(state(), before);
  EXPECT_TRUE(runs().empty());

  // A name the router does not know gets the shell's refusal.
  CommandResult unknown = call("plugin:opener|open_url");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json, kRefused);
}

// start_update is accepted only in Required, or in Failed when the failure is absent or retryable
// (kHashMismatch yes, kPermissionDenied no). Acceptance resets to Checking with started set,
// clears latest and failure, raises the generation and starts one runner with no target. A refusal
// changes nothing.
TEST_F(RouterTest, StartUpdateByPhase) {
  // A finished pending navigation to the start page, used only by the last case to show that a
  // pending navigation without kNavigationFailed is still refused.
  const auto nav = [] {
    PendingNavigation n;
    n.target = config::start_url();
    n.loaded_url = config::start_url();
    n.document = 99;
    n.load_finished = true;
    n.check_sent = true;
    return n;
  };
  struct Case {
    const char* name;
    UpdatePhase phase;
    std::optional<UpdateError> failure;
    bool pending;
    bool accepted;
  };
  const Case cases[] = {
      {"required", UpdatePhase::Required, std::nullopt, false, true},
      {"failed without failure", UpdatePhase::Failed, std::nullopt, false, true},
      {"failed retryable", UpdatePhase::Failed, update_error::kHashMismatch, false, true},
      {"failed not retryable", UpdatePhase::Failed, update_error::kPermissionDenied, false, false},
      {"checking", UpdatePhase::Checking, std::nullopt, false, false},
      {"downloading", UpdatePhase::Downloading, std::nullopt, false, false},
      {"verifying", UpdatePhase::Verifying, std::nullopt, false, false},
      {"installing", UpdatePhase::Installing, std::nullopt, false, false},
      {"restarting", UpdatePhase::Restarting, std::nullopt, false, false},
      {"ready", UpdatePhase::Ready, std::nullopt, false, false},
      {"ready, navigation failed, no pending", UpdatePhase::Ready, update_error::kNavigationFailed, false, false},
      {"ready, other failure, pending", UpdatePhase::Ready, update_error::kHelperFailed, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // latest and started are reset in every round, so an accepted earlier case cannot colour the
    // next one.
    edit([&](UpdateState& s) {
      s.phase = c.phase;
      s.failure = c.failure;
      s.latest = release("0.3.0");
      s.started = false;
      if (c.pending) {
        s.pending_navigation = nav();
      } else {
        s.pending_navigation.reset();
      }
    });
    const UpdateState before = state();
    const std::size_t runs_before = runs().size();
    CommandResult r = call("start_update");
    const UpdateState after = state();
    if (!c.accepted) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.json, "null");
      expect_same(after, before);
      EXPECT_EQ(runs().size(), runs_before);
      continue;
    }
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, "null");
    EXPECT_EQ(after.phase, UpdatePhase::Checking);
    EXPECT_TRUE(after.started);
    EXPECT_FALSE(after.latest);
    EXPECT_FALSE(after.failure);
    EXPECT_GT(after.generation, before.generation);
    ASSERT_EQ(runs().size(), runs_before + 1);
    // No pending navigation to repeat, so the runner starts without a target.
    EXPECT_EQ(runs().back().target, std::nullopt);
    EXPECT_EQ(runs().back().generation, after.generation);
  }
}

TEST_F(RouterTest, StartUpdateRepeatsAFailedNavigation) {
  // Moves the clock off its start, so the started_at check below shows a restamp at call time.
  shell_.manual_clock().advance(std::chrono::seconds(30));
  // Ready with kNavigationFailed and a finished pending navigation is the one Ready state that
  // start_update accepts.
  edit([](UpdateState& s) {
    s.phase = UpdatePhase::Ready;
    s.failure = update_error::kNavigationFailed;
    PendingNavigation n;
    n.target = "https://app.quolvat.kr/mini?q=ABC";
    n.loaded_url = n.target;
    n.document = 12;
    n.load_finished = true;
    n.check_sent = true;
    s.pending_navigation = n;
  });
  const UpdateState before = state();
  CommandResult r = call("start_update");
  EXPECT_TRUE(r.ok);
  const UpdateState after = state();
  // The navigation is repeated rather than an update started: the phase stays Ready, the failure
  // clears, loaded_url is emptied and started_at becomes now; the runner gets the same target at
  // the new generation.
  EXPECT_EQ(after.phase, UpdatePhase::Ready);
  EXPECT_FALSE(after.failure);
  EXPECT_GT(after.generation, before.generation);
  ASSERT_TRUE(after.pending_navigation);
  EXPECT_EQ(after.pending_navigation->target, "https://app.quolvat.kr/mini?q=ABC");
  EXPECT_FALSE(after.pending_navigation->loaded_url);
  EXPECT_EQ(after.pending_navigation->started_at, shell_.manual_clock().steady_now());
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].target, "https://app.quolvat.kr/mini?q=ABC");
  EXPECT_EQ(runs()[0].generation, after.generation);
}

TEST_F(RouterTest, SecondStartWhileTheRunnerWorksIsRefused) {
  edit([](UpdateState& s) { s.phase = UpdatePhase::Required; });
  // The first start moves the phase to Checking with started set, which is not a phase
  // start_update accepts, so the second call is refused with the state untouched.
  EXPECT_TRUE(call("start_update").ok);
  const UpdateState running = state();
  CommandResult again = call("start_update");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.json, "null");
  expect_same(state(), running);
  EXPECT_EQ(runs().size(), 1u);
}

// return_to keeps the caller's full URL, query and fragment included.
TEST_F(RouterTest, OpenUpdateSendsTheWindowBackToTheUpdatePageAndReturnsToTheCaller) {
  const std::string page = "http://localhost:3000/orders/7?tab=events#top";
  edit([](UpdateState& s) { s.phase = UpdatePhase::Ready; });
  show(page);
  const UpdateState before = state();
  const std::size_t checks_before = checks().size();

  CommandResult r = call("open_update");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  // The navigation to the update page is posted, so the test waits for it before reading state.
  shell_.wait_idle();
  const UpdateState after = state();
  EXPECT_EQ(after.return_to, page);
  EXPECT_GT(after.generation, before.generation);
  EXPECT_FALSE(after.pending_navigation);
  // The update page loaded again and started one new check with the new
  // generation.
  EXPECT_EQ(shell_.webview_state("main")->navigations.back(), kUpdatePage);
  EXPECT_EQ(after.phase, UpdatePhase::Checking);
  EXPECT_TRUE(after.started);
  // The reloaded update page started exactly one check, and it carries the new generation.
  ASSERT_EQ(checks().size(), checks_before + 1);
  EXPECT_EQ(checks().back(), after.generation);
}

TEST_F(RouterTest, OpenUpdateFromEachAllowedOrigin) {
  // The start page and the two local development origins on port 3000 are the allowed callers;
  // each time, return_to is the exact page.
  for (std::string page : {config::start_url(), std::string("http://127.0.0.1:3000/"),
                           std::string("http://localhost:3000/a")}) {
    SCOPED_TRACE(page);
    edit([](UpdateState& s) {
      s.phase = UpdatePhase::Ready;
      s.pending_navigation.reset();
    });
    shell_.set_auto_load(false);
    show(page);
    EXPECT_TRUE(call("open_update").ok);
    EXPECT_EQ(state().return_to, page);
  }
}

// Two kinds of refusal: the router answers "null" for a wrong phase, a pending navigation, a
// payload or a call from the update page itself, while the table answers kRefused for https on the
// dev host, another port, or the product origin over http. No case navigates "main".
TEST_F(RouterTest, OpenUpdateRefusals) {
  show("http://localhost:3000/");
  struct Case {
    const char* name;
    UpdatePhase phase;
    bool pending;
    std::string page;
    std::string payload;
    std::string answer;
  };
  const Case cases[] = {
      {"checking", UpdatePhase::Checking, false, "http://localhost:3000/", "{}", "null"},
      {"failed", UpdatePhase::Failed, false, "http://localhost:3000/", "{}", "null"},
      {"pending navigation", UpdatePhase::Ready, true, "http://localhost:3000/", "{}", "null"},
      {"payload", UpdatePhase::Ready, false, "http://localhost:3000/", R"({"a":1})", "null"},
      {"update page", UpdatePhase::Ready, false, kUpdatePage, "{}", "null"},
      {"https dev host", UpdatePhase::Ready, false, "https://localhost:3000/", "{}", kRefused},
      {"other port", UpdatePhase::Ready, false, "http://localhost:3001/", "{}", kRefused},
      {"product over http", UpdatePhase::Ready, false, "http://app.quolvat.kr/mini", "{}", kRefused},
  };
  shell_.set_auto_load(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edit([&](UpdateState& s) {
      s.phase = c.phase;
      if (c.pending) {
        s.pending_navigation = PendingNavigation{};
      } else {
        s.pending_navigation.reset();
      }
    });
    show(c.page);
    const UpdateState before = state();
    CommandResult r = call("open_update", c.payload);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, c.answer);
    expect_same(state(), before);
  }
  EXPECT_TRUE(shell_.webview_state("main")->navigations.empty());
}

// When the navigation cannot be posted, open_update fails with "null" and the phase stays Ready,
// so the gate is neither closed nor moved.
TEST_F(RouterTest, OpenUpdateThatCannotPostTheNavigationLeavesTheGateOpen) {
  edit([](UpdateState& s) { s.phase = UpdatePhase::Ready; });
  show(config::start_url());
  shell_.set_fault(shell::Fault::Post, true);
  auto future = shell_.invoke("main", "main", config::start_url(), true, "open_update", "{}");
  CommandResult r = future.get();
  // The fault is cleared as soon as the answer arrives, so later posting by the fixture works.
  shell_.set_fault(shell::Fault::Post, false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "null");
  const UpdateState after = state();
  EXPECT_EQ(after.phase, UpdatePhase::Ready);
  EXPECT_FALSE(after.latest);
  EXPECT_FALSE(after.failure);
  EXPECT_TRUE(shell_.webview_state("main")->navigations.empty());
}

TEST_F(RouterTest, DownloadUpdateManuallyOnlyInPhaseFailed) {
  // The manual download page is the product origin's /app/install.
  const std::string install = std::string(config::product_origin()) + "/app/install";
  for (UpdatePhase phase : {UpdatePhase::Checking, UpdatePhase::Required, UpdatePhase::Downloading,
                            UpdatePhase::Installing, UpdatePhase::Ready}) {
    edit([&](UpdateState& s) { s.phase = phase; });
    CommandResult r = call("download_update_manually");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, "null");
  }
  EXPECT_TRUE(shell_.opened_in_browser().empty());

  edit([](UpdateState& s) {
    s.phase = UpdatePhase::Failed;
    s.failure = update_error::kPermissionDenied;
  });
  // Even a non-retryable failure allows the manual download. The browser opens once with the
  // install page and the state is untouched.
  const UpdateState before = state();
  CommandResult r = call("download_update_manually");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(shell_.opened_in_browser(), std::vector<std::string>{install});
  expect_same(state(), before);

  // When the browser cannot be opened, the command fails with "null" and still leaves the state as
  // it was.
  shell_.set_fault(shell::Fault::OpenBrowser, true);
  r = call("download_update_manually");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "null");
  expect_same(state(), before);
}

TEST_F(RouterTest, NoCommandHoldsTheStateLockWhileItOpensTheBrowserOrReadsTheWebviewUrl) {
  LockProbeShell probe(shell_, update_);
  route_through(probe, /*with_permit=*/true);
  edit([](UpdateState& s) { s.phase = UpdatePhase::Failed; });
  EXPECT_TRUE(call("download_update_manually").ok);
  EXPECT_TRUE(call("read_update").ok);
  EXPECT_TRUE(call("start_update").ok);
  edit([](UpdateState& s) { s.phase = UpdatePhase::Ready; });
  shell_.set_auto_load(false);
  show("http://localhost:3000/");
  EXPECT_TRUE(call("open_update").ok);
  // Only download_update_manually opens the browser, once, and it does so with the state lock
  // free.
  ASSERT_EQ(probe.opens_unlocked.size(), 1u);
  EXPECT_TRUE(probe.opens_unlocked[0]);
  // The calls are judged by their stamps: no command reads the webview's URL.
  EXPECT_EQ(probe.url_reads_unlocked.size(), 0u);
  shell_.wait_idle();  // the posted navigation holds the probe: let it run first
}

TEST_F(RouterTest, CallsAreJudgedByTheDocumentThatMadeThem) {
  // "main" is loading the start page: the webview reports the page being
  // loaded while the update page is still shown and calls.
  LockProbeShell probe(shell_, update_);
  probe.reported_url = config::start_url();
  route_through(probe, /*with_permit=*/true);
  edit([](UpdateState& s) { s.phase = UpdatePhase::Ready; });
  // The frame URL is the update page while the webview reports the start page; the call is served
  // because the router goes by the frame URL.
  CommandResult r = call("read_update", "{}", kUpdatePage);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"({"phase":"ready","current":"0.2.38","latest":null,"failure":null})");

  // The other way round: a product page's call is no update page call, and
  // open_update returns to the page that called, whatever the webview says.
  route_through(probe, /*with_permit=*/false);
  probe.reported_url = kUpdatePage;
  for (const char* command : {"read_update", "start_update", "download_update_manually"}) {
    // With the frame on the start page, the router refuses the update commands even though the
    // webview reports the update page.
    EXPECT_EQ(call(command, "{}", config::start_url()).json, "null") << command;
  }
  shell_.set_auto_load(false);
  probe.reported_url = "http://localhost:3000/loading";
  const std::string caller = "http://localhost:3000/orders/7?tab=events";
  // return_to takes the calling frame's URL, not the reported loading URL.
  EXPECT_TRUE(call("open_update", "{}", caller).ok);
  EXPECT_EQ(state().return_to, caller);
  EXPECT_EQ(probe.url_reads_unlocked.size(), 0u);
  shell_.wait_idle();
}

TEST_F(RouterTest, CallsRoutedOffTheUiThreadAreServed) {
  // The router may also be entered off the UI thread.
  edit([](UpdateState& s) { s.phase = UpdatePhase::Failed; });
  // Shared so the promise outlives the responder; resolve and reject each turn into a
  // CommandResult through it.
  auto responder_result = std::make_shared<std::promise<CommandResult>>();
  struct Responder : shell::CommandResponder {
    std::shared_ptr<std::promise<CommandResult>> p;
    void resolve(std::string j) override { p->set_value({true, j}); }
    void reject(std::string j) override { p->set_value({false, j}); }
  };
  auto responder = std::make_shared<Responder>();
  responder->p = responder_result;
  shell::CommandCall c;
  c.command = "read_update";
  c.payload_json = "{}";
  c.window_label = "main";
  c.webview_label = "main";
  c.frame_url = kUpdatePage;
  c.is_main_frame = true;
  c.responder = responder;
  // The thread captures `c` by reference and is joined before `c` goes out of scope; the answer
  // arrives through the promise rather than from the call.
  std::thread([&] { route_command(shell_, update_, context_.lookup, std::move(c)); }).join();
  CommandResult r = responder_result->get_future().get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, R"({"phase":"failed","current":"0.2.38","latest":null,"failure":null})");
}

TEST_F(RouterTest, LookupCarrierIsHandedOnAndAnswered) {
  show(config::start_url());
  auto future = shell_.invoke("main", "main", config::start_url(), true, "lookup_carrier", R"({"action":"diagnostics"})");
  // From the start page, lookup_carrier is passed on and answered within the wait; the content of
  // that answer is not checked.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // From a page the lookup service does not serve, the answer is a rejection.
  show(kUpdatePage);
  auto refused = shell_.invoke("main", "main", kUpdatePage, true, "lookup_carrier", R"({"action":"diagnostics"})");
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(refused.get().ok);
}

}  // namespace
}  // namespace qv
