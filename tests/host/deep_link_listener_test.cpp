// Deep links that arrive while the app runs, on the fake shell: the update
// phase decides between replacing the page to return to and navigating, the
// probe runs off the UI thread, a pending update navigation is retargeted.
#include "app/deep_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.hpp"
#include "app/navigation_policy.hpp"
#include "base/config.hpp"
#include "support/fake_shell.hpp"
#include "support/update_flow_fixture.hpp"
#include "update/update_page.hpp"

namespace qv {
namespace {

// Builds a DeepLinkListener whose probe and thread spawning are test doubles. The main window's
// deep-link handler forwards each payload, with its update context, to that listener.
class DeepLinkListenerTest : public test::UpdateFlowFixture {
 protected:
  void SetUp() override {
    UpdateFlowFixture::SetUp();
    DeepLinkIo io;
    // The probe counts its calls and those made on the UI thread. It then blocks while hold_probe_
    // is set and answers online_.
    io.online = [this] {
      std::unique_lock<std::mutex> l(probe_m_);
      ++probes_;
      if (shell_.is_ui_thread()) ++probes_on_ui_;
      probe_cv_.wait(l, [this] { return !hold_probe_; });
      return online_;
    };
    // Emplacing the function into a vector of std::thread starts a real thread at once; keeping it
    // lets join_workers wait for it.
    io.spawn = [this](std::function<void()> work) {
      std::lock_guard<std::mutex> l(probe_m_);
      workers_.emplace_back(std::move(work));
    };
    listener_ = std::make_shared<DeepLinkListener>(shell_handle_, io);

    MainWindowParts parts;
    parts.load_diagnostics = [](shell::Shell&) {};
    parts.on_navigation = on_main_navigation;
    parts.on_new_window = on_main_new_window;
    parts.on_deep_link_new_url = [this](shell::Shell&, const std::shared_ptr<UpdateContext>& update,
                                        const std::string& payload) { listener_->on_new_url(update, payload); };
    ASSERT_TRUE(setup_with(parts));
  }
  // The probe is released first, because a worker still blocked in it would make the join below
  // hang.
  void TearDown() override {
    release_probe();
    join_workers();
    UpdateFlowFixture::TearDown();
  }

  // Runs the event's handlers on the UI thread but does not wait for probe threads; tests call
  // join_workers for that.
  void deliver(const std::string& payload) {
    shell_.emit("deep-link://new-url", payload);
    shell_.wait_idle();
  }
  void release_probe() {
    std::lock_guard<std::mutex> l(probe_m_);
    hold_probe_ = false;
    probe_cv_.notify_all();
  }
  // Threads are swapped out under probe_m_ and joined without it, since a probe needs probe_m_ to
  // finish. After each round wait_idle runs what the workers posted to the UI thread, which may
  // spawn more workers. The loop ends only when a round finds none.
  void join_workers() {
    while (true) {
      std::vector<std::thread> workers;
      {
        std::lock_guard<std::mutex> l(probe_m_);
        workers.swap(workers_);
      }
      if (workers.empty()) break;
      for (auto& w : workers) w.join();
      shell_.wait_idle();
    }
  }
  std::vector<std::string> navigations() { return shell_.webview_state("main")->navigations; }
  int probes() {
    std::lock_guard<std::mutex> l(probe_m_);
    return probes_;
  }

  // The fixture's shell as the app holds it; the listener keeps only a weak
  // handle to it.
  std::shared_ptr<shell::Shell> shell_handle_{&shell_, [](shell::Shell*) {}};
  std::shared_ptr<DeepLinkListener> listener_;
  std::mutex probe_m_;
  std::condition_variable probe_cv_;
  bool hold_probe_ = false;
  bool online_ = true;
  int probes_ = 0;
  int probes_on_ui_ = 0;
  std::vector<std::thread> workers_;
};

// The payload is a JSON array holding one link. kTarget is the page the listener is expected to
// make of it: the space becomes + and the carrier code is upper-cased and placed after the query.
const std::string kLink = R"(["quolvat://open?carrier=cma&q=ab%20c"])";
const std::string kTarget = "https://app.quolvat.kr/mini?q=ab+c&carrier=CMA";

// In every phase but Ready the link only replaces return_to: no navigation and no probe.
TEST_F(DeepLinkListenerTest, OutsidePhaseReadyTheLinkBecomesThePageToReturnTo) {
  for (UpdatePhase phase : {UpdatePhase::Checking, UpdatePhase::Required, UpdatePhase::Failed}) {
    edit([&](UpdateState& s) {
      s.phase = phase;
      s.return_to = config::start_url();
    });
    deliver(kLink);
    join_workers();
    EXPECT_EQ(state().return_to, kTarget) << update_phase_word(phase);
  }
  EXPECT_EQ(navigations(), std::vector<std::string>{});
  EXPECT_EQ(probes(), 0);
}

// In Ready the window navigates to the link after a probe that runs off the UI thread, and
// return_to is left alone. When the probe answers offline, the window goes to the offline page
// instead.
TEST_F(DeepLinkListenerTest, InPhaseReadyTheWindowGoesToTheLinkAfterTheProbe) {
  edit([](UpdateState& s) { s.phase = UpdatePhase::Ready; });
  deliver(kLink);
  join_workers();
  EXPECT_EQ(navigations(), std::vector<std::string>{kTarget});
  EXPECT_EQ(shell_.webview_state("main")->url, kTarget);  // the policy let it load
  EXPECT_EQ(probes(), 1);
  EXPECT_EQ(probes_on_ui_, 0);
  EXPECT_EQ(state().return_to, config::start_url());

  online_ = false;
  deliver(R"(["quolvat://open?q=second"])");
  join_workers();
  EXPECT_EQ(navigations(), (std::vector<std::string>{kTarget, "quolvat-offline://localhost/"}));
}

// Each payload is dropped whole if any item is not a usable link string. That covers a non-string
// item, a bare string, a first item on another scheme, a raw non-ASCII byte and broken JSON. In
// Ready, a trailing object item likewise drops the link before any probe.
TEST_F(DeepLinkListenerTest, BadPayloadsAreIgnoredWhole) {
  edit([](UpdateState& s) { s.phase = UpdatePhase::Required; });
  for (const std::string& payload : std::vector<std::string>{R"(["quolvat://open?q=one", "no url"])", R"(["quolvat://open?q=one", 1])", R"("quolvat://open?q=one")",
        R"(["https://app.quolvat.kr/x", "quolvat://x"])", std::string("[\"quolvat://open?q=\xC0\"]"), std::string("[")}) {
    deliver(payload);
  }
  EXPECT_EQ(state().return_to, config::start_url());
  edit([](UpdateState& s) { s.phase = UpdatePhase::Ready; });
  deliver(R"(["quolvat://open?q=one", {}])");
  join_workers();
  EXPECT_EQ(navigations(), std::vector<std::string>{});
  EXPECT_EQ(probes(), 0);
}

// A pending navigation that began at t0 is retargeted by the link. It gets a new target, a start
// time moved to now, the link's load counted as its page, its check not yet sent and a new
// document. return_to is set to the link as well.
TEST_F(DeepLinkListenerTest, APendingUpdateNavigationIsRetargeted) {
  const auto t0 = shell_.clock().steady_now();
  edit([&](UpdateState& s) {
    s.phase = UpdatePhase::Ready;
    s.pending_navigation = PendingNavigation{config::start_url(), t0, config::start_url(), 987654, true, true};
  });
  shell_.manual_clock().advance(std::chrono::seconds(4));
  deliver(kLink);
  join_workers();
  const UpdateState s = state();
  ASSERT_TRUE(s.pending_navigation);
  EXPECT_EQ(s.pending_navigation->target, kTarget);
  EXPECT_EQ(s.pending_navigation->started_at, t0 + std::chrono::seconds(4));
  // The window's load of the link now counts as the navigation's page.
  EXPECT_EQ(s.pending_navigation->loaded_url, kTarget);
  EXPECT_TRUE(s.pending_navigation->load_finished);
  EXPECT_FALSE(s.pending_navigation->check_sent);
  EXPECT_NE(s.pending_navigation->document, 987654u);
  EXPECT_EQ(s.return_to, kTarget);
  EXPECT_FALSE(s.failure);
  EXPECT_EQ(navigations(), std::vector<std::string>{kTarget});
}

// Once the update has failed, the pending navigation and return_to keep their values, though the
// window still navigates to the link.
TEST_F(DeepLinkListenerTest, AFailedNavigationIsNotRetargeted) {
  const auto t0 = shell_.clock().steady_now();
  edit([&](UpdateState& s) {
    s.phase = UpdatePhase::Ready;
    s.failure = update_error::kNavigationFailed;
    s.pending_navigation = PendingNavigation{config::start_url(), t0, std::nullopt, 5, false, false};
  });
  deliver(kLink);
  join_workers();
  const UpdateState s = state();
  EXPECT_EQ(s.pending_navigation->target, config::start_url());
  EXPECT_EQ(s.pending_navigation->started_at, t0);
  EXPECT_EQ(s.return_to, config::start_url());
  EXPECT_EQ(navigations(), std::vector<std::string>{kTarget});
}

// A thousand links arrive while the probe is held. They share one probe, and when it answers, only
// the newest link is navigated to.
TEST_F(DeepLinkListenerTest, AFloodIsFoldedIntoOneProbeAndTheNewestLinkWins) {
  edit([](UpdateState& s) { s.phase = UpdatePhase::Ready; });
  {
    std::lock_guard<std::mutex> l(probe_m_);
    hold_probe_ = true;
  }
  // Each link carries only q, so its target has no carrier parameter.
  for (int i = 0; i < 1000; ++i) shell_.emit("deep-link://new-url", R"(["quolvat://o?q=n)" + std::to_string(i) + R"("])");
  shell_.wait_idle();  // the UI thread took all of them while the probe waits
  EXPECT_EQ(navigations(), std::vector<std::string>{});
  release_probe();
  join_workers();
  EXPECT_EQ(probes(), 1);
  EXPECT_EQ(navigations(), std::vector<std::string>{"https://app.quolvat.kr/mini?q=n999"});

  // The next link probes again.
  deliver(kLink);
  join_workers();
  EXPECT_EQ(probes(), 2);
  EXPECT_EQ(navigations(), (std::vector<std::string>{"https://app.quolvat.kr/mini?q=n999", kTarget}));
}

// A probe holds the shell it posts to for its own length; once nobody else
// holds the shell, a link starts no probe.
TEST_F(DeepLinkListenerTest, AProbeKeepsTheShellAndNoneStartsOnceTheShellIsGone) {
  edit([](UpdateState& s) { s.phase = UpdatePhase::Ready; });
  {
    std::lock_guard<std::mutex> l(probe_m_);
    hold_probe_ = true;
  }
  deliver(kLink);  // the probe is started and held
  std::weak_ptr<shell::Shell> watched = shell_handle_;
  // The probe thread holds its own reference, so after the fixture drops its handle the shell
  // stays alive until the probe ends.
  shell_handle_.reset();  // the app lets go while the probe is under way
  EXPECT_FALSE(watched.expired());
  release_probe();
  join_workers();
  EXPECT_EQ(probes(), 1);
  EXPECT_TRUE(watched.expired());

  // With no holder left, this link starts no probe and the count stays at one.
  deliver(kLink);
  join_workers();
  EXPECT_EQ(probes(), 1);
}

}  // namespace
}  // namespace qv
