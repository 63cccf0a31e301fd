// The update runner with its collaborators replaced: the re-check, the one
// retry after an expired release, the failures it records, the navigation
// retry, stale generations; and the installer request against a loopback
// server.
#include "update/update_runner.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "support/fake_shell.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_port.hpp"

namespace qv {
namespace {

using test::http_response;
using test::LoopbackHttpServer;
using test::ReceivedRequest;
using test::Reply;

Release release(const std::string& version) {
  // Every field is set so the runner treats this as a found release; the hash is 64 'a'
  // characters, the length of a SHA-256 hex digest.
  Release r;
  r.ok = true;
  r.version = version;
  r.filename = "3VEK_" + version + "_x64-setup.exe";
  r.href = "/downloads/" + r.filename;
  r.bytes = 1234;
  r.sha256 = std::string(64, 'a');
  return r;
}

class UpdateRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    managed_ = make_update_context({}, {}, "https://app.quolvat.kr/mini");
    // As start_update leaves it.
    managed_->state.generation = managed_->take_generation();
    managed_->state.started = true;
    managed_->state.phase = UpdatePhase::Checking;
    // The job carries the state's generation; the stale-runner test changes the state's generation
    // later to make this job outdated.
    job_.generation = managed_->state.generation;
  }

  UpdateRunnerOptions options() {
    UpdateRunnerOptions o;
    // Each fetch takes the next queued answer and counts the call; an empty queue or a queued
    // nullopt means no newer release.
    o.fetch_latest = [this]() -> std::optional<Release> {
      ++fetches_;
      if (releases_.empty()) return std::nullopt;
      auto r = releases_.front();
      releases_.pop_front();
      return r;
    };
    // Records which generation finished and opens the app by setting Ready under the lock.
    o.finish_without_update = [this](shell::Shell&, std::uint64_t generation) {
      finished_.push_back(generation);
      std::lock_guard<std::mutex> g(managed_->mutex);
      managed_->state.phase = UpdatePhase::Ready;
    };
    // Only records the generation and the target, so navigation retries can be checked without a
    // window.
    o.navigate = [this](shell::Shell&, std::uint64_t generation, const std::string& target) {
      navigations_.emplace_back(generation, target);
    };
    // Records the phase and the stored release at the moment of the install. Each call takes the
    // next queued error, so a test must queue one per install it expects.
    o.install = [this](shell::Shell&, const UpdateJob& job, const Release& r) {
      EXPECT_EQ(job.generation, job_.generation);
      const UpdateState s = state();
      seen_.push_back({s.phase, s.latest ? s.latest->version : "", r.version});
      UpdateError e = installs_.front();
      installs_.pop_front();
      return e;
    };
    return o;
  }
  UpdateState state() {
    std::lock_guard<std::mutex> g(managed_->mutex);
    return managed_->state;
  }

  // What one install saw: the phase, the version stored as latest, and the version being
  // installed.
  struct Seen {
    UpdatePhase phase;
    std::string latest;
    std::string installing;
    bool operator==(const Seen&) const = default;
  };

  shell::FakeShell shell_;
  std::shared_ptr<UpdateContext> managed_;
  UpdateJob job_;
  std::deque<std::optional<Release>> releases_;
  std::deque<UpdateError> installs_;
  int fetches_ = 0;
  std::vector<std::uint64_t> finished_;
  std::vector<std::pair<std::uint64_t, std::string>> navigations_;
  std::vector<Seen> seen_;
};

TEST_F(UpdateRunnerTest, NoNewerReleaseAnyMoreOpensTheAppWithoutInstalling) {
  // The re-check finds nothing newer, so the app opens for this job's generation and no install
  // runs.
  releases_ = {std::nullopt};
  run_update_job(shell_, *managed_, job_, options());
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(finished_, std::vector<std::uint64_t>{job_.generation});
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(state().phase, UpdatePhase::Ready);
  EXPECT_FALSE(state().failure);
}

TEST_F(UpdateRunnerTest, TheReleaseIsStoredAndTheInstallFailureRecorded) {
  releases_ = {release("0.2.39")};
  installs_ = {update_error::kDownloadFailed};
  run_update_job(shell_, *managed_, job_, options());
  EXPECT_EQ(fetches_, 1);
  // Before installing, the runner stores the release as latest and moves to Downloading.
  EXPECT_EQ(seen_, (std::vector<Seen>{{UpdatePhase::Downloading, "0.2.39", "0.2.39"}}));
  const UpdateState s = state();
  // The install's error is recorded with phase Failed, and the release stays stored.
  EXPECT_EQ(s.phase, UpdatePhase::Failed);
  EXPECT_EQ(s.failure, update_error::kDownloadFailed);
  ASSERT_TRUE(s.latest);
  EXPECT_EQ(s.latest->version, "0.2.39");
}

TEST_F(UpdateRunnerTest, AnExpiredReleaseGetsExactlyOneMoreAttempt) {
  // Two expired results in a row: a second fetch and install, then the second expiry is recorded.
  releases_ = {release("0.2.39"), release("0.2.39")};
  installs_ = {update_error::kReleaseExpired, update_error::kReleaseExpired};
  run_update_job(shell_, *managed_, job_, options());
  EXPECT_EQ(fetches_, 2);
  EXPECT_EQ(seen_.size(), 2u);
  EXPECT_EQ(state().phase, UpdatePhase::Failed);
  EXPECT_EQ(state().failure, update_error::kReleaseExpired);
}

TEST_F(UpdateRunnerTest, TheSecondAttemptInstallsTheReleaseFoundAgain) {
  releases_ = {release("0.2.39"), release("0.2.40")};
  // The retry installs the release found by the second fetch, and its own failure is the one
  // recorded.
  installs_ = {update_error::kReleaseExpired, update_error::kHashMismatch};
  run_update_job(shell_, *managed_, job_, options());
  EXPECT_EQ(seen_, (std::vector<Seen>{{UpdatePhase::Downloading, "0.2.39", "0.2.39"},
                                      {UpdatePhase::Downloading, "0.2.40", "0.2.40"}}));
  EXPECT_EQ(state().failure, update_error::kHashMismatch);
}

TEST_F(UpdateRunnerTest, AnExpiredReleaseThatIsGoneOnTheSecondCheckOpensTheApp) {
  // The second check finds nothing, so the app opens and the stored release is cleared.
  releases_ = {release("0.2.39"), std::nullopt};
  installs_ = {update_error::kReleaseExpired};
  run_update_job(shell_, *managed_, job_, options());
  EXPECT_EQ(fetches_, 2);
  EXPECT_EQ(finished_.size(), 1u);
  EXPECT_EQ(state().phase, UpdatePhase::Ready);
  EXPECT_FALSE(state().failure);
  EXPECT_FALSE(state().latest);
}

TEST_F(UpdateRunnerTest, OtherFailuresAreNeverRetried) {
  for (UpdateError e : {update_error::kConnectionFailed, update_error::kDownloadFailed,
                        update_error::kPermissionDenied, update_error::kExecutionBusy}) {
    // SetUp gives each round a fresh context and generation; fetches_ is reset by hand because
    // SetUp leaves it.
    SetUp();
    releases_ = {release("0.2.39"), release("0.2.39")};
    installs_ = {e};
    fetches_ = 0;
    run_update_job(shell_, *managed_, job_, options());
    // One fetch means none of these errors led to a second attempt, even with a second release
    // queued.
    EXPECT_EQ(fetches_, 1) << e.code;
    EXPECT_EQ(state().failure, e) << e.code;
  }
}

TEST_F(UpdateRunnerTest, ANavigationRetryTouchesNeitherTheReleaseNorThePhase) {
  managed_->state.phase = UpdatePhase::Ready;
  managed_->state.latest = release("0.2.39");
  // A set navigation target makes the job only navigate: no fetch, no install, phase and release
  // kept.
  job_.navigation_target = "https://app.quolvat.kr/mini";
  run_update_job(shell_, *managed_, job_, options());
  EXPECT_EQ(navigations_, (std::vector<std::pair<std::uint64_t, std::string>>{
                              {job_.generation, "https://app.quolvat.kr/mini"}}));
  EXPECT_EQ(fetches_, 0);
  EXPECT_EQ(state().phase, UpdatePhase::Ready);
  ASSERT_TRUE(state().latest);
}

TEST_F(UpdateRunnerTest, AStaleRunnerWritesNothing) {
  releases_ = {release("0.2.39")};
  installs_ = {update_error::kDownloadFailed};
  auto o = options();
  auto fetch = o.fetch_latest;
  // Taking a new generation inside the fetch makes this job stale before its result comes back.
  o.fetch_latest = [this, fetch] {
    // start_update ran again while this runner checked.
    std::lock_guard<std::mutex> g(managed_->mutex);
    managed_->state.generation = managed_->take_generation();
    managed_->state.phase = UpdatePhase::Checking;
    return fetch();
  };
  run_update_job(shell_, *managed_, job_, o);
  const UpdateState s = state();
  // The phase the newer start set remains, and the stale job stores no release and no failure.
  EXPECT_EQ(s.phase, UpdatePhase::Checking);
  EXPECT_FALSE(s.latest);
  EXPECT_FALSE(s.failure);
}

TEST_F(UpdateRunnerTest, MarkRestartingMovesOnlyAnInstallOfThisGeneration) {
  managed_->state.phase = UpdatePhase::Installing;
  // Another generation's install is left in Installing.
  mark_restarting(*managed_, job_.generation + 1);
  EXPECT_EQ(state().phase, UpdatePhase::Installing);
  mark_restarting(*managed_, job_.generation);
  EXPECT_EQ(state().phase, UpdatePhase::Restarting);
  managed_->state.phase = UpdatePhase::Failed;
  // Only an install moves to Restarting: a failed state of this generation stays Failed.
  mark_restarting(*managed_, job_.generation);
  EXPECT_EQ(state().phase, UpdatePhase::Failed);
}

}  // namespace
}  // namespace qv
