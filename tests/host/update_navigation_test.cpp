// The update navigation of window "main" on the fake shell with a manual
// clock: the answers the check accepts and refuses, the 10 s limit, the way
// back to the update page, evaluation failures, superseded navigations and a
// retargeted navigation.
#include "update/update_navigation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fake_shell.hpp"
#include "update/update_page.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The page the navigation under test opens; the fixtures, the fake page's answers and the expected
// navigation lists all compare against it.
constexpr const char* kTarget = "https://app.quolvat.kr/mini";

// A drain answer as the page port gives it for the ready packet.
json drain_answer(std::uint64_t document, std::uint64_t generation, const std::string& url) {
  // The ready message and the answer's top level carry the same URL, and the packet repeats the
  // answer's document; the refused cases below change one of these at a time to show that each
  // must agree.
  json message = {{"kind", "ready"}, {"url", url}};
  // The request id is the generation as a decimal string, so generation 41 gives "41", which is
  // the form the check script's nativeConfig holds.
  json packet = {{"kind", "relay"}, {"requestId", std::to_string(generation)}, {"document", document},
                 {"message", message}};
  // Exactly one message with sequence 1; pushing a copy of it makes the "two packets" case, which
  // the check refuses.
  return {{"document", document}, {"url", url}, {"messages", json::array({{{"sequence", 1}, {"packet", packet}}})}};
}

// Tells the acknowledgement apart from the check script by its call to the port's reply, the form
// navigation_ack_script produces.
bool is_ack(const std::string& script) { return script.find("?.reply(") != std::string::npos; }

// ---------------------------------------------------------------------------
// The answer check alone, on a state with one loaded page.

class NavigationReplyCheck : public ::testing::Test {
 protected:
  // Builds a navigation whose page has loaded and whose check is already out. Tests call it again
  // to reset between cases, so every case starts with check_sent set and no failure.
  void SetUp() override {
    state_ = UpdateState{};
    // Generation 41 and document 77 match expected_, so drain_answer(77, 41, kTarget) is the
    // answer this state accepts.
    state_.generation = 41;
    state_.phase = UpdatePhase::Ready;
    PendingNavigation nav;
    nav.target = kTarget;
    nav.started_at = t0_;
    nav.loaded_url = kTarget;
    nav.document = 77;
    nav.load_finished = true;
    // Starting with the mark set lets the tests see whether a refused answer clears it, which
    // makes the next pass send the check again.
    nav.check_sent = true;
    state_.pending_navigation = nav;
  }
  bool check(const std::optional<std::string>& text, Clock::SteadyTime now) {
    return check_navigation_port_reply(state_, expected_, text, now);
  }
  // Checks one second after the start, well inside the 10 s limit, so only the answer's content
  // decides.
  bool check(const json& answer) { return check(answer.dump(), t0_ + 1s); }

  // Taken from the real steady clock, but no test waits on it: every time passed to the check is
  // t0_ plus a fixed offset.
  Clock::SteadyTime t0_ = std::chrono::steady_clock::now();
  UpdateState state_;
  // URL, generation and document, in that order: the three values an answer must carry to count
  // for this navigation.
  NavigationExpected expected_{kTarget, 41, 77};
};

// An accepted answer ends the navigation by clearing pending_navigation and leaves the phase as it
// was.
TEST_F(NavigationReplyCheck, TheReadyPacketOfThisNavigationIsAccepted) {
  EXPECT_TRUE(check(drain_answer(77, 41, kTarget)));
  EXPECT_FALSE(state_.pending_navigation);
  EXPECT_FALSE(state_.failure);
  EXPECT_EQ(state_.phase, UpdatePhase::Ready);
}

TEST_F(NavigationReplyCheck, AFragmentAddedByThePageStillMatches) {
  // The loaded URL and the expected URL both carry the fragment here, and the answer reports the
  // same URL.
  state_.pending_navigation->loaded_url = std::string(kTarget) + "#top";
  expected_.url = std::string(kTarget) + "#top";
  EXPECT_TRUE(check(drain_answer(77, 41, std::string(kTarget) + "#top")));
}

TEST_F(NavigationReplyCheck, RefusedAnswersReArmTheCheckWithoutAFailure) {
  auto two = drain_answer(77, 41, kTarget);
  // A copy of the only message gives an answer with two packets.
  two["messages"].push_back(two["messages"][0]);
  auto restored = drain_answer(77, 41, kTarget);
  restored["restored"] = true;
  auto other_origin = drain_answer(77, 41, "https://evil.example/mini");
  auto wrong_request = drain_answer(77, 42, kTarget);
  auto wrong_packet_document = drain_answer(77, 41, kTarget);
  // The answer still names document 77 while its packet names 78.
  wrong_packet_document["messages"][0]["packet"]["document"] = 78;
  auto not_ready = drain_answer(77, 41, kTarget);
  not_ready["messages"][0]["packet"]["message"]["kind"] = "dom";
  auto urls_differ = drain_answer(77, 41, kTarget);
  urls_differ["messages"][0]["packet"]["message"]["url"] = std::string(kTarget) + "?x=1";
  auto no_url = drain_answer(77, 41, kTarget);
  no_url.erase("url");
  auto no_messages = drain_answer(77, 41, kTarget);
  no_messages.erase("messages");
  auto negative_document = drain_answer(77, 41, kTarget);
  negative_document["document"] = -77;
  auto float_document = drain_answer(77, 41, kTarget);
  float_document["document"] = 77.5;

  // Each pair is a name for the failure message and the raw text the page would return.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"null (the page is not ready yet)", "null"},
      {"not JSON", "{\"document\":"},
      {"another document", drain_answer(78, 41, kTarget).dump()},
      {"two packets", two.dump()},
      {"restored from the back-forward cache", restored.dump()},
      {"a page of another origin", other_origin.dump()},
      {"another generation's request id", wrong_request.dump()},
      {"the packet names another document", wrong_packet_document.dump()},
      {"not the ready message", not_ready.dump()},
      {"packet URL differs from the answer's", urls_differ.dump()},
      {"no URL", no_url.dump()},
      {"no messages", no_messages.dump()},
      {"negative document", negative_document.dump()},
      {"fractional document", float_document.dump()},
      {"no messages array", json{{"document", 77}, {"url", kTarget}, {"messages", "ready"}}.dump()},
  };
  // SetUp before each case restores check_sent, so the expectation below proves that this case
  // alone cleared it.
  for (const auto& [name, text] : cases) {
    SetUp();
    EXPECT_FALSE(check(text, t0_ + 1s)) << name;
    EXPECT_FALSE(state_.failure) << name;
    ASSERT_TRUE(state_.pending_navigation) << name;
    EXPECT_FALSE(state_.pending_navigation->check_sent) << name << ": the check is sent again";
  }
}

TEST_F(NavigationReplyCheck, AnAbsentOrOversizedResultRecordsTheFailureAtOnce) {
  // No result at all does not wait for the limit: the failure is recorded on the first check.
  EXPECT_FALSE(check(std::nullopt, t0_ + 1s));
  EXPECT_EQ(state_.failure, update_error::kNavigationFailed);

  // Exactly 8192 bytes are read; one byte more is a failure.
  std::string text = drain_answer(77, 41, kTarget).dump();
  SetUp();
  // Trailing spaces are JSON whitespace, so the padded text still parses; a 300-byte answer gets
  // 7892 spaces and reaches kNavigationReplyMaxBytes exactly.
  const std::string at_limit = text + std::string(kNavigationReplyMaxBytes - text.size(), ' ');
  EXPECT_TRUE(check(at_limit, t0_ + 1s));
  EXPECT_FALSE(state_.failure);
  SetUp();
  // The same text with one more space is over the limit and counts as a failure rather than a
  // refusal.
  EXPECT_FALSE(check(at_limit + " ", t0_ + 1s));
  EXPECT_EQ(state_.failure, update_error::kNavigationFailed);
}

TEST_F(NavigationReplyCheck, AGoodAnswerAfterTheLimitIsAFailure) {
  // Ten seconds after the start the limit has passed, so even the answer accepted in the first
  // test fails; the navigation stays pending.
  EXPECT_FALSE(check(drain_answer(77, 41, kTarget).dump(), t0_ + 10s));
  EXPECT_EQ(state_.failure, update_error::kNavigationFailed);
  ASSERT_TRUE(state_.pending_navigation);
}

TEST_F(NavigationReplyCheck, AnAnswerForAnotherLoadOrNavigationIsIgnoredWholly) {
  // Not for this navigation any more: nothing changes, not even the check mark.
  struct Case {
    const char* name;
    // Each change makes the answer belong to something other than the navigation the check was
    // sent for.
    std::function<void(UpdateState&)> change;
  } cases[] = {
      {"newer generation", [](UpdateState& s) { s.generation = 42; }},
      {"newer page load", [](UpdateState& s) { s.pending_navigation->document = 78; }},
      {"load started elsewhere", [](UpdateState& s) { s.pending_navigation->loaded_url.reset(); }},
      {"failure already set", [](UpdateState& s) { s.failure = update_error::kNavigationFailed; }},
  };
  // For every case the check returns false and leaves check_sent set, so no new check is sent for
  // a navigation that is no longer current.
  for (const auto& c : cases) {
    SetUp();
    c.change(state_);
    EXPECT_FALSE(check(std::nullopt, t0_ + 1s)) << c.name;
    ASSERT_TRUE(state_.pending_navigation) << c.name;
    EXPECT_TRUE(state_.pending_navigation->check_sent) << c.name;
    // In this case the failure was set by the change itself, so only the other cases check that
    // none appears.
    if (std::string(c.name) != "failure already set") {
      EXPECT_FALSE(state_.failure) << c.name;
    }
  }
}

TEST_F(NavigationReplyCheck, TheOfflinePageMatchesEitherOfItsForms) {
  // The target uses the custom offline scheme while the page reports the http localhost form; the
  // check accepts either.
  state_.pending_navigation->target = "quolvat-offline://localhost/";
  state_.pending_navigation->loaded_url = "quolvat-offline://localhost/";
  expected_.url = "quolvat-offline://localhost/";
  EXPECT_TRUE(check(drain_answer(77, 41, "http://quolvat-offline.localhost/")));
}

TEST_F(NavigationReplyCheck, OnlyAPendingNavigationOfAnOpenGateIsRetargeted) {
  const std::string deep = "https://app.quolvat.kr/mini?q=ABC";
  struct Case {
    const char* name;
    std::function<void(UpdateState&)> change;
  } refused[] = {
      {"gate not open", [](UpdateState& s) { s.phase = UpdatePhase::Required; }},
      {"navigation failed", [](UpdateState& s) { s.failure = update_error::kNavigationFailed; }},
      {"nothing pending", [](UpdateState& s) { s.pending_navigation.reset(); }},
  };
  for (const auto& c : refused) {
    SetUp();
    c.change(state_);
    // A copy taken before the call, so the test can show that a refused retarget leaves the
    // navigation, or its absence, as it was.
    const auto before = state_.pending_navigation;
    EXPECT_FALSE(retarget_pending_navigation(state_, deep, t0_ + 3s)) << c.name;
    EXPECT_EQ(state_.pending_navigation.has_value(), before.has_value()) << c.name;
    if (before) {
      EXPECT_EQ(state_.pending_navigation->target, kTarget) << c.name;
    }
  }
  // An accepted retarget resets the load progress and moves started_at to t0_ + 3s, so the 10 s
  // limit then counts from the retarget.
  SetUp();
  EXPECT_TRUE(retarget_pending_navigation(state_, deep, t0_ + 3s));
  const PendingNavigation& nav = *state_.pending_navigation;
  EXPECT_EQ(nav.target, deep);
  EXPECT_EQ(nav.started_at, t0_ + 3s);
  EXPECT_FALSE(nav.loaded_url);
  EXPECT_FALSE(nav.load_finished);
  EXPECT_FALSE(nav.check_sent);
  // An answer for the page loaded before is no longer this navigation's.
  EXPECT_FALSE(check(drain_answer(77, 41, kTarget)));
}

TEST(NavigationCheckScript, FillsTheSlotsForAProductPageAndForTheOfflinePage) {
  const std::string product = build_navigation_check_script("https://app.quolvat.kr/mini?q=1#x", 41, 77, "/*PORT*/");
  EXPECT_NE(product.find("new URL(location.href).origin === \"https://app.quolvat.kr\""), std::string::npos);
  EXPECT_NE(product.find("!(false && document.getElementById('retry'))"), std::string::npos);
  // The generation goes in as a string request id and the document as a number, next to a packet
  // limit of 4096 bytes.
  EXPECT_NE(product.find("const nativeConfig = {\"context\":{\"requestId\":\"41\"},\"document\":77,"
                         "\"maxPacketBytes\":4096};"),
            std::string::npos);
  EXPECT_NE(product.find("/*PORT*/"), std::string::npos);

  // The offline page is compared by its URL without the fragment, and only there does the retry
  // element count, as the true flag shows.
  const std::string offline = build_navigation_check_script("quolvat-offline://localhost/", 5, 6, "");
  EXPECT_NE(offline.find("location.href.split('#')[0] === \"quolvat-offline://localhost/\""), std::string::npos);
  EXPECT_NE(offline.find("!(true && document.getElementById('retry'))"), std::string::npos);

  // The acknowledgement replies to document 77 with sequence 1, the sequence drain_answer gives
  // its only message.
  EXPECT_EQ(navigation_ack_script(77), "window[Symbol.for('3vek.native.document.port')]?.reply(77, 1, {ok:true})");
}

// ---------------------------------------------------------------------------
// The whole navigation on the fake shell.

class UpdateNavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The context starts Ready and started, as a navigation after a finished update check would
    // find it.
    managed_ = make_update_context({}, {}, kTarget);
    managed_->state.phase = UpdatePhase::Ready;
    managed_->state.started = true;
    // The generation current at start; the worker and the fake page's answers both use it, so a
    // later change of generation makes both stale.
    generation_ = managed_->state.generation;
    shell::WebviewOptions o;
    o.label = "main";
    o.url = update_page_url();
    // Every load event of "main" goes to on_main_page_load, which is how the navigation learns its
    // page has started and finished loading.
    o.hooks.on_page_load = [this](const std::string&, const std::string& url, shell::PageLoadEvent event) {
      on_main_page_load(shell_, managed_, url, event);
    };
    // The webview is created on the UI thread, and wait_idle makes sure it exists before its
    // script handler is set.
    shell_.run_on_ui([&] { ASSERT_TRUE(shell_.create_webview(o, nullptr)); });
    shell_.wait_idle();
    // The page answers every check with its ready packet unless told otherwise.
    shell_.set_script_handler("main", [this](const std::string& script) -> std::optional<std::string> {
      // Acknowledgements get "true" and are not counted, so checks_ counts only check scripts.
      if (is_ack(script)) return "true";
      ++checks_;
      return answer_(script);
    });
    answer_ = [this](const std::string&) -> std::optional<std::string> {
      // The lock is taken because the worker changes pending_navigation under the same mutex.
      std::lock_guard<std::mutex> g(managed_->mutex);
      const auto& nav = managed_->state.pending_navigation;
      // Before the load of the pending navigation has been recorded the page answers "null", which
      // the check refuses without a failure.
      if (!nav || !nav->loaded_url) return "null";
      // Echoes the document the state recorded and the URL the webview now shows, so a retargeted
      // or redirected page answers with its own URL.
      return drain_answer(nav->document, generation_, shell_.webview_state("main")->url).dump();
    };
  }
  void TearDown() override {
    if (worker_.joinable()) {
      // A navigation still waiting ends once its limit has passed.
      shell_.manual_clock().advance(20s);
      worker_.join();
    }
    shell_.wait_idle();
  }

  void start(const std::string& target = kTarget) {
    // The worker gets its own thread because navigate_main_window waits on the manual clock, which
    // only the test thread moves.
    worker_ = std::thread([this, target] {
      navigate_main_window(shell_, managed_, generation_, target);
      done_ = true;
    });
  }
  // Waits (real time) until the worker has ended or sleeps one pass from the
  // clock's current time, with the UI loop idle behind it: all it does
  // before the clock moves again is done, however slow the machine.
  bool settled() {
    auto& clock = shell_.manual_clock();
    const auto until = std::chrono::steady_clock::now() + 2min;  // reached only when broken
    for (;;) {
      shell_.wait_idle();
      if (done_) return true;
      if (clock.await_waiter_until(clock.steady_now() + kNavigationPassInterval, 10ms)) {
        shell_.wait_idle();
        return true;
      }
      // A broken navigation that never settles fails the test after two real minutes instead of
      // hanging it.
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }
  // Moves the clock a pass at a time, each once the worker has settled,
  // until `pred` holds or `limit` has passed.
  bool advance_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 12s) {
    // The 12 s default covers the 10 s limit with margin; each step first lets the worker settle,
    // then checks pred, then moves one pass.
    for (auto t = 0ms; t <= limit; t += kNavigationPassInterval) {
      // If the worker never settled, the result is whatever pred says now.
      if (!settled()) return pred();
      if (pred()) return true;
      shell_.manual_clock().advance(kNavigationPassInterval);
    }
    return settled() && pred();
  }
  bool finish() {
    // The join waits until done_ holds, so it never blocks on a worker that is waiting for the
    // clock.
    if (!advance_until([this] { return done_.load(); })) return false;
    worker_.join();
    shell_.wait_idle();
    return true;
  }
  UpdateState state() {
    std::lock_guard<std::mutex> g(managed_->mutex);
    // Returns a copy taken under the lock, so tests can read it while the worker runs.
    return managed_->state;
  }
  std::vector<std::string> navigations() { return shell_.webview_state("main")->navigations; }
  std::vector<std::string> acks() {
    std::vector<std::string> out;
    const std::vector<std::string> scripts = shell_.webview_state("main")->scripts;
    for (const auto& s : scripts) {
      if (is_ack(s)) out.push_back(s);
    }
    return out;
  }
  Clock::SteadyTime now() { return shell_.manual_clock().steady_now(); }

  shell::FakeShell shell_;
  std::shared_ptr<UpdateContext> managed_;
  std::uint64_t generation_ = 0;
  std::function<std::optional<std::string>(const std::string&)> answer_;
  std::atomic<int> checks_{0};
  std::atomic<bool> done_{false};
  std::thread worker_;
};

TEST_F(UpdateNavigationTest, TheCheckedPageEndsTheNavigationAndIsAcknowledged) {
  start();
  ASSERT_TRUE(finish());
  const UpdateState s = state();
  EXPECT_FALSE(s.pending_navigation);
  EXPECT_FALSE(s.failure);
  EXPECT_EQ(s.phase, UpdatePhase::Ready);
  // Only the target was opened: no way back to the update page.
  EXPECT_EQ(navigations(), std::vector<std::string>{kTarget});
  // One check was enough because the default answer accepts the first check sent after the load.
  EXPECT_EQ(checks_.load(), 1);
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_NE(acks()[0].find("?.reply("), std::string::npos);
}

TEST_F(UpdateNavigationTest, APageThatNeverPassesGoesBackToTheUpdatePageAfterTenSeconds) {
  // Every check is refused, so the navigation can end only by its limit.
  answer_ = [](const std::string&) -> std::optional<std::string> { return "null"; };
  const auto started = now();
  start();
  ASSERT_TRUE(advance_until([this] { return state().failure.has_value(); }));
  // The failure appears once 10 s have passed and no later than the pass after.
  EXPECT_GE(now() - started, 10s);
  EXPECT_LT(now() - started, 10s + 2 * kNavigationPassInterval);
  ASSERT_TRUE(finish());
  const UpdateState s = state();
  EXPECT_EQ(s.failure, update_error::kNavigationFailed);
  EXPECT_EQ(s.phase, UpdatePhase::Ready);
  ASSERT_TRUE(s.pending_navigation);
  EXPECT_EQ(s.pending_navigation->target, kTarget);
  // After the failure the window is sent back to the update page.
  EXPECT_EQ(navigations(), (std::vector<std::string>{kTarget, update_page_url()}));
  // Sent again after each refused answer, about once a pass.
  EXPECT_GE(checks_.load(), 50);
  EXPECT_LE(checks_.load(), 101);
  EXPECT_TRUE(acks().empty());
}

TEST_F(UpdateNavigationTest, AnEvaluationWithoutResultIsAFailureAtOnceNeverAWait) {
  // An exception, an undefined value, a page gone or a crashed web process.
  answer_ = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  const auto started = now();
  start();
  ASSERT_TRUE(finish());
  // Less than a second of manual clock means no pass interval was waited through.
  EXPECT_LT(now() - started, 1s);
  EXPECT_EQ(state().failure, update_error::kNavigationFailed);
  EXPECT_EQ(navigations(), (std::vector<std::string>{kTarget, update_page_url()}));
}

TEST_F(UpdateNavigationTest, AnUndeliverableCheckIsAFailureAtOnce) {
  // The check script fails to evaluate on "main", so it never reaches the handler and checks_
  // stays 0.
  shell_.set_fault(shell::Fault::Evaluate, true, "main");
  const auto started = now();
  start();
  ASSERT_TRUE(finish());
  EXPECT_LT(now() - started, 1s);
  EXPECT_EQ(state().failure, update_error::kNavigationFailed);
  EXPECT_EQ(checks_.load(), 0);
  EXPECT_EQ(navigations(), (std::vector<std::string>{kTarget, update_page_url()}));
}

TEST_F(UpdateNavigationTest, ARefusedNavigationRequestIsAFailure) {
  // The navigation itself is refused, so no page loads and no check is ever sent.
  shell_.set_fault(shell::Fault::Navigate, true, "main");
  start();
  ASSERT_TRUE(finish());
  EXPECT_EQ(state().failure, update_error::kNavigationFailed);
  EXPECT_EQ(checks_.load(), 0);
}

TEST_F(UpdateNavigationTest, ARedirectToAnotherPathIsNeverChecked) {
  // With automatic loading off the test fires the load events itself.
  shell_.set_auto_load(false);
  start();
  ASSERT_TRUE(advance_until([this] { return navigations().size() == 1; }));
  // The page finishes at another path of the same origin; it is not the target, so no check goes
  // out and the limit ends the navigation with a failure.
  shell_.fire_page_load("main", "https://app.quolvat.kr/login", shell::PageLoadEvent::Started);
  shell_.fire_page_load("main", "https://app.quolvat.kr/login", shell::PageLoadEvent::Finished);
  ASSERT_TRUE(finish());
  EXPECT_EQ(checks_.load(), 0);
  EXPECT_EQ(state().failure, update_error::kNavigationFailed);
}

TEST_F(UpdateNavigationTest, ANewerGenerationEndsTheLoopWithoutWriting) {
  answer_ = [](const std::string&) -> std::optional<std::string> { return "null"; };
  start();
  // Two checks show the loop is running before the generation changes under the lock.
  ASSERT_TRUE(advance_until([this] { return checks_.load() >= 2; }));
  {
    std::lock_guard<std::mutex> g(managed_->mutex);
    managed_->state.generation = managed_->take_generation();
  }
  ASSERT_TRUE(finish());
  const UpdateState s = state();
  // The stale loop records no failure and does not go back to the update page.
  EXPECT_FALSE(s.failure);
  EXPECT_EQ(navigations(), std::vector<std::string>{kTarget});
}

TEST_F(UpdateNavigationTest, ARetargetedNavigationChecksTheNewPage) {
  const std::string deep = "https://app.quolvat.kr/mini?q=ABC&carrier=KMTC";
  // Loads are fired by hand so the first page's events can come after the retarget.
  shell_.set_auto_load(false);
  start();
  ASSERT_TRUE(advance_until([this] { return navigations().size() == 1; }));
  // Retargeting while the first load is still outstanding sends the window straight to the new
  // page.
  EXPECT_TRUE(retarget_update_navigation(shell_, *managed_, deep));
  shell_.wait_idle();
  EXPECT_EQ(navigations(), (std::vector<std::string>{kTarget, deep}));
  // The first page's load arrives late: it is not the target any more.
  shell_.fire_page_load("main", kTarget, shell::PageLoadEvent::Started);
  shell_.fire_page_load("main", kTarget, shell::PageLoadEvent::Finished);
  shell_.fire_page_load("main", deep, shell::PageLoadEvent::Started);
  // Only the new target's finished load sends a check, which the page's answer passes.
  shell_.fire_page_load("main", deep, shell::PageLoadEvent::Finished);
  ASSERT_TRUE(finish());
  EXPECT_FALSE(state().failure);
  EXPECT_FALSE(state().pending_navigation);
  EXPECT_EQ(checks_.load(), 1);
  // Without a pending navigation nothing is retargeted.
  EXPECT_FALSE(retarget_update_navigation(shell_, *managed_, deep));
}

}  // namespace
}  // namespace qv
