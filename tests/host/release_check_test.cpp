// The release check against a loopback release endpoint: which answers give a
// release, how the check thread moves the update state, the failure switches,
// the stale-generation rule, and the offline gate when the host is unreachable.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "update/release_check.hpp"
#include "update/online_probe.hpp"
#include "support/fake_shell.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_port.hpp"
#include "update/update_page.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::http_response;
using test::LoopbackHttpServer;
using test::ReceivedRequest;
using test::Reply;
using test::closed_loopback_port;

// Builds a release answer body as one JSON object with ok, version, filename, href, bytes and
// sha256, where filename and href both carry `version`; `extra` is spliced in just before the
// closing brace, so callers can append fields or leave the record as it is.
std::string record(const std::string& version, const std::string& extra = "") {
  return R"({"ok":true,"version":")" + version + R"(","filename":"3VEK_)" + version +
         R"(_x64-setup.exe","href":"/downloads/3VEK_)" + version + R"(_x64-setup.exe","bytes":52428800,)" +
         R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08")" + extra + "}";
}

// Short limits so that slow answers end quickly; the shipped ones are 10 s and 5 s.
const ReleaseFetchLimits kTestLimits{1000ms, 400ms};

TEST(ReleaseFetch, OnlyAValidNewerRecordAnsweredWith200Counts) {
  struct Case {
    const char* name;
    Reply reply;
    bool release;
  };
  // The record plus enough spaces to make the body exactly kReleaseMaxBytes long; trailing spaces
  // keep the JSON valid, so this body must pass, and one more space must fail on size alone.
  const std::string padded_to_limit = record("0.2.39") + std::string(kReleaseMaxBytes - record("0.2.39").size(), ' ');
  // The cases cover several rules. Versions compare part by part as numbers, so 0.10.0 beats
  // 0.2.38 (10 > 2). "duplicate keys" puts a second version key ahead of the record's own, which
  // the parser refuses. "large body, no length" sends a megabyte of padding without a
  // Content-Length, so the size cap must apply to the bytes read. The slow cases wait 3000 ms,
  // longer than either test limit.
  std::vector<Case> cases = {
      {"newer version", {{http_response(200, record("0.2.39"))}}, true},
      {"numerically newer", {{http_response(200, record("0.10.0"))}}, true},
      {"current version", {{http_response(200, record("0.2.38"))}}, false},
      {"older version", {{http_response(200, record("0.2.37"))}}, false},
      {"malformed JSON", {{http_response(200, record("0.2.39").substr(0, 40))}}, false},
      {"duplicate keys", {{http_response(200, R"({"version":"0.2.38",)" + record("0.2.39").substr(1))}}, false},
      {"trailing text", {{http_response(200, record("0.2.39") + ",")}}, false},
      {"body at the limit", {{http_response(200, padded_to_limit)}}, true},
      {"body one byte over", {{http_response(200, padded_to_limit + " ")}}, false},
      {"large body, no length", {{"HTTP/1.1 200 OK\r\n\r\n" + record("0.2.39") + std::string(1 << 20, ' ')}}, false},
      {"status 204", {{http_response(204, "")}}, false},
      {"status 500 with a record", {{http_response(500, record("0.2.39"))}}, false},
      {"redirect", {{http_response(301, record("0.2.39"), {{"Location", "/elsewhere"}})}}, false},
      {"slow head", {{http_response(200, record("0.2.39")), 3000ms}}, false},
      {"slow body",
       {{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(record("0.2.39").size()) + "\r\n\r\n{"},
        {record("0.2.39").substr(1), 3000ms}},
       false},
      {"connection closed mid-body",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 9999\r\n\r\n" + record("0.2.39")}},
       false},
      {"not HTTP", {{"hello\r\n\r\n"}}, false},
      {"nothing at all", {}, false},
  };
  // A fresh server for each case keeps the request count below limited to that case's single
  // fetch.
  for (const auto& c : cases) {
    LoopbackHttpServer server([&](const ReceivedRequest&) { return c.reply; });
    const auto t0 = std::chrono::steady_clock::now();
    auto got = fetch_release_from(server.url(std::string(kReleasePath)), kTestLimits);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got.has_value(), c.release) << c.name;
    // The slow replies wait 3000 ms, so staying under 2000 ms shows that the limits cut those
    // answers off instead of waiting them out.
    EXPECT_LT(took, 2000ms) << c.name;
    auto seen = server.requests();
    // Exactly one request even for 301 and failures: the fetch neither follows Location nor tries
    // again.
    ASSERT_EQ(seen.size(), 1u) << c.name << ": one request, never retried or redirected";
    EXPECT_EQ(seen[0].request_line(), "GET /api/app/latest?platform=windows HTTP/1.1") << c.name;
  }
}

// Nothing listens on the closed loopback port, so the connection fails and the fetch yields no
// release.
TEST(ReleaseFetch, UnreachableEndpointGivesNone) {
  auto got = fetch_release_from("http://127.0.0.1:" + std::to_string(closed_loopback_port()) + std::string(kReleasePath),
                                kTestLimits);
  EXPECT_FALSE(got);
}

// Drives check_for_update directly with stubbed I/O, counting online probes and recording
// navigations instead of loading pages.
class ReleaseCheckState : public ::testing::Test {
 protected:
  void SetUp() override { make_context({}); }
  // The test's update context with `hooks`, in a fresh state.
  void make_context(UpdateHooks hooks) {
    // The last argument is the return page that the open gate navigates to when there is no
    // release and the probe reports online.
    managed_ = make_update_context({}, std::move(hooks), "https://app.quolvat.kr/mini");
    // Remembered as the generation the checks run under; StaleWorkerWritesNothing moves the state
    // past it.
    generation_ = managed_->state.generation;
  }
  // Copies the state under its lock, so assertions read a consistent value after the check has
  // written it.
  UpdateState snapshot() {
    std::lock_guard lock(managed_->mutex);
    return managed_->state;
  }

  // `fetch` always returns `release`, `online` counts each call in probes_ and answers `online`,
  // `arguments` stands in for the command line, and `navigate` records (generation, target) pairs.
  UpdateCheckIo io(std::optional<Release> release, std::vector<std::string> args = {"3vek"}, bool online = true) {
    UpdateCheckIo io;
    io.fetch = [release] { return release; };
    io.online = [online, this] {
      ++probes_;
      return online;
    };
    io.arguments = [args] { return args; };
    io.navigate = [this](shell::Shell&, std::uint64_t generation, const std::string& target) {
      navigations_.emplace_back(generation, target);
    };
    return io;
  }

  // The record is well-formed, so dereferencing the parsed optional is safe here.
  static Release newer() { return *parse_release(record("0.2.39")); }

  shell::FakeShell shell_;
  std::shared_ptr<UpdateContext> managed_;
  std::uint64_t generation_ = 0;
  int probes_ = 0;
  std::vector<std::pair<std::uint64_t, std::string>> navigations_;
};

// A newer release is enough on its own: the probe is never asked (probes_ stays 0) and no
// navigation leaves the update page.
TEST_F(ReleaseCheckState, NewerReleaseMakesTheUpdateRequiredAndStaysOnTheUpdatePage) {
  check_for_update(shell_, *managed_, generation_, io(newer()));
  UpdateState s = snapshot();
  EXPECT_EQ(s.phase, UpdatePhase::Required);
  EXPECT_EQ(s.latest, newer());
  EXPECT_FALSE(s.failure);
  EXPECT_EQ(probes_, 0);
  EXPECT_TRUE(navigations_.empty());
}

// The failed switch alone gives kInstallationFailed; the error switch picks the failure code only
// together with the failed switch, and alone it leaves the update Required.
TEST_F(ReleaseCheckState, FailureSwitchesTurnARequiredUpdateIntoTheirFailure) {
  struct Case {
    std::vector<std::string> args;
    UpdatePhase phase;
    std::optional<UpdateError> failure;
  } cases[] = {
      {{"3vek", "--quolvat-update-failed", "--quolvat-update-error=restart_failed"}, UpdatePhase::Failed,
       update_error::kRestartFailed},
      {{"3vek", "--quolvat-update-failed", "--quolvat-update-error=permission_denied"}, UpdatePhase::Failed,
       update_error::kPermissionDenied},
      {{"3vek", "--quolvat-update-failed", "--quolvat-update-error=product_mismatch"}, UpdatePhase::Failed,
       update_error::kProductMismatch},
      {{"3vek", "--quolvat-update-failed"}, UpdatePhase::Failed, update_error::kInstallationFailed},
      {{"3vek", "--quolvat-update-error=restart_failed"}, UpdatePhase::Required, std::nullopt},
  };
  for (const auto& c : cases) {
    {
      // Resets phase and failure before each case, so a Failed result from the previous case
      // cannot leak into the next.
      std::lock_guard lock(managed_->mutex);
      managed_->state.phase = UpdatePhase::Checking;
      managed_->state.failure.reset();
    }
    check_for_update(shell_, *managed_, generation_, io(newer(), c.args));
    UpdateState s = snapshot();
    EXPECT_EQ(s.phase, c.phase) << c.args.back();
    EXPECT_EQ(s.failure, c.failure) << c.args.back();
    EXPECT_EQ(s.latest, newer());
  }
  EXPECT_TRUE(navigations_.empty());
}

// Without a release the phase becomes Ready and the probe picks the target: online goes to the
// return page at the current generation, offline goes to the offline page. Each check probes once,
// hence probes_ equals 2.
TEST_F(ReleaseCheckState, NoReleaseOpensTheGateToTheReturnPageOrTheOfflinePage) {
  // The switches have no effect without a release.
  check_for_update(shell_, *managed_, generation_, io(std::nullopt, {"3vek", "--quolvat-update-failed"}, true));
  UpdateState s = snapshot();
  EXPECT_EQ(s.phase, UpdatePhase::Ready);
  EXPECT_FALSE(s.failure);
  EXPECT_FALSE(s.latest);
  ASSERT_EQ(navigations_.size(), 1u);
  EXPECT_EQ(navigations_[0], std::make_pair(generation_, std::string("https://app.quolvat.kr/mini")));

  check_for_update(shell_, *managed_, generation_, io(std::nullopt, {"3vek"}, false));
  ASSERT_EQ(navigations_.size(), 2u);
  EXPECT_EQ(navigations_[1].second, "quolvat-offline://localhost/");
  EXPECT_EQ(probes_, 2);
}

TEST_F(ReleaseCheckState, StaleWorkerWritesNothing) {
  {
    std::lock_guard lock(managed_->mutex);
    // take_generation advances the state's generation, so generation_ is stale for both checks
    // that follow.
    managed_->state.generation = managed_->take_generation();  // as a command would
  }
  // Neither a release with the failed switch nor an empty answer may write a stale result, so the
  // phase stays Checking and no navigation happens.
  check_for_update(shell_, *managed_, generation_, io(newer(), {"3vek", "--quolvat-update-failed"}));
  check_for_update(shell_, *managed_, generation_, io(std::nullopt));
  UpdateState s = snapshot();
  EXPECT_EQ(s.phase, UpdatePhase::Checking);
  EXPECT_FALSE(s.latest);
  EXPECT_FALSE(s.failure);
  EXPECT_TRUE(navigations_.empty());
}

// The update page's load in phase checking starts the check thread once; the
// thread fetches from the (loopback) endpoint and the phase becomes required.
TEST_F(ReleaseCheckState, UpdatePageLoadStartsOneCheckThatReachesTheEndpoint) {
  LoopbackHttpServer server([](const ReceivedRequest&) -> Reply { return {{http_response(200, record("0.3.0"))}}; });
  std::vector<std::thread> threads;
  std::mutex threads_mutex;
  UpdateCheckIo check_io = io(std::nullopt);
  check_io.fetch = [&] { return fetch_release_from(server.url(std::string(kReleasePath)), kTestLimits); };
  UpdateHooks hooks;
  // Every call of start_check spawns a thread and records it; the size check below shows that the
  // three load events together start only one.
  hooks.start_check = [&](shell::Shell& shell, std::uint64_t generation) {
    std::lock_guard lock(threads_mutex);
    threads.emplace_back([&shell, this, generation, check_io] { check_for_update(shell, *managed_, generation, check_io); });
  };
  make_context(std::move(hooks));
  // A Started event, a Finished event on the http form, and a Finished event on the scheme form of
  // the update page URL.
  on_main_page_load(shell_, managed_, std::string(kUpdatePageUrl), shell::PageLoadEvent::Started);
  on_main_page_load(shell_, managed_, std::string(kUpdatePageUrl), shell::PageLoadEvent::Finished);
  on_main_page_load(shell_, managed_, std::string(kUpdatePageSchemeUrl), shell::PageLoadEvent::Finished);
  {
    std::lock_guard lock(threads_mutex);
    ASSERT_EQ(threads.size(), 1u);
  }
  // Joined before the snapshot, so the thread's write to the state has finished.
  for (auto& t : threads) t.join();
  UpdateState s = snapshot();
  EXPECT_EQ(s.phase, UpdatePhase::Required);
  ASSERT_TRUE(s.latest);
  EXPECT_EQ(s.latest->version, "0.3.0");
  EXPECT_EQ(server.requests().size(), 1u);
}

// Product host unreachable: the one release request fails, nothing is retried,
// the probe says offline and the gate opens onto the offline page.
TEST_F(ReleaseCheckState, UnreachableHostEndsOnTheOfflinePageWithoutRetry) {
  // An empty reply makes the server close each connection without answering, so the fetch fails
  // after connecting.
  LoopbackHttpServer dropper([](const ReceivedRequest&) -> Reply { return {}; });  // closes without answering
  const int dead_port = closed_loopback_port();
  UpdateCheckIo check_io = io(std::nullopt);
  check_io.fetch = [&] { return fetch_release_from(dropper.url(std::string(kReleasePath)), kTestLimits); };
  // The probe aims a TCP connect at a port nothing listens on, so it reports offline within
  // kOnlineWait.
  check_io.online = [&] { return run_probe([&](ProbeSender s) { s.send(tcp_probe("127.0.0.1", std::to_string(dead_port))); }, kOnlineWait); };
  check_for_update(shell_, *managed_, generation_, check_io);
  UpdateState s = snapshot();
  EXPECT_EQ(s.phase, UpdatePhase::Ready);
  EXPECT_FALSE(s.failure);
  ASSERT_EQ(navigations_.size(), 1u);
  EXPECT_EQ(navigations_[0].second, "quolvat-offline://localhost/");
  // A single connection shows that the failed fetch was not retried.
  EXPECT_EQ(dropper.connections(), 1);
}

}  // namespace
}  // namespace qv
