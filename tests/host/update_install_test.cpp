// The installer hand-off against a loopback release server: the staging
// folder, its files and failure words, the limits on staging folders, the
// intake of lookups and the ready wait of the helper copy.
#include "update/installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "lookup/lookup_service.hpp"
#include "support/loopback_http_server.hpp"
#include "support/update_test_env.hpp"
#include "update/staging.hpp"
#include "update/update_page.hpp"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::update;
using namespace std::chrono_literals;
using qv::test::DataRoot;
using qv::test::JumpClock;
using qv::test::read_file;
using qv::test::ScopedEnv;
using qv::test::write_file;

namespace {

// Bytes of the fake installer that exits successfully, read once; they serve as the download body,
// and their size and digest feed release_for.
const std::string kInstaller = read_file(QV_FAKE_INSTALLER_OK);

// Builds a release that matches `body` exactly: bytes is body.size() and sha256 is its digest, so
// a server answering with `body` passes both checks. Tests break one check by changing either the
// body or the release.
Release release_for(const std::string& body) {
  Release r;
  r.ok = true;
  r.version = "0.2.39";
  r.filename = "3VEK_0.2.39_x64-setup.exe";
  r.href = "/downloads/" + r.filename;
  r.bytes = body.size();
  r.sha256 = sha256_hex(body);
  return r;
}

// One install attempt: the app (a stamped stand-in that behaves as the helper
// copy would, by FAKE_HELPER_MODE) in a private data root, a release server
// answering `reply`, and the update state in phase downloading.
class InstallTest : public ::testing::Test {
 protected:
  // Starts every test in phase Downloading and records the generation that each install() call
  // passes to run_install.
  void SetUp() override {
    state_ = make_update_context({}, {}, "https://app.quolvat.kr/mini");
    state_->state.phase = UpdatePhase::Downloading;
    generation_ = state_->state.generation;
  }

  // Each call starts a new loopback server and destroys the previous one. Its port changes, which
  // is why install() reads server_->port() on every call.
  void serve(std::function<test::Reply(const test::ReceivedRequest&)> handler) {
    server_ = std::make_unique<test::LoopbackHttpServer>(std::move(handler));
  }
  // Every request gets the same status and body, whatever it asks for.
  void serve_body(int status, const std::string& body) {
    serve([=](const test::ReceivedRequest&) {
      return test::Reply{{test::http_response(status, body, {{"Content-Type", "application/octet-stream"}})}};
    });
  }

  InstallResult install(const Release& release, const std::string& helper_mode = "ready") {
    ScopedEnv mode("FAKE_HELPER_MODE", helper_mode);
    InstallOptions o;
    o.clock = &clock_;
    o.origin = "http://127.0.0.1:" + std::to_string(server_->port());
    o.executable = root_.app();
    // Aliasing constructor with an empty owner: the pointer reaches the fixture's sites_ without
    // owning it, so nothing deletes it, and sites_ must outlive the call.
    o.inflight = std::shared_ptr<InflightSites>(std::shared_ptr<void>(), &sites_);  // the fixture's
    o.end_process = [this] { ended_ = true; };
    return run_install(*state_, generation_, release, o);
  }

  // Read under the state's mutex, the same one the install side uses for the phase.
  UpdatePhase phase() {
    std::lock_guard lock(state_->mutex);
    return state_->state.phase;
  }
  // Returns nullopt for any non-error result, for example HandedOff.
  std::optional<UpdateError> error_of(const InstallResult& r) {
    if (auto* e = std::get_if<UpdateError>(&r)) return *e;
    return std::nullopt;
  }
  // Expects exactly one staging folder; with none it returns an empty path, so later reads fail
  // without indexing past the end.
  fs::path only_staging() {
    auto names = root_.staging_names();
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? fs::path() : root_.updates() / names[0];
  }
  // A copy of the queue of failed staging folders, taken under its own mutex; the next staging
  // removes these folders first.
  std::deque<fs::path> queued() {
    std::lock_guard lock(state_->staging.mutex);
    return state_->staging.folders;
  }

  DataRoot root_{QV_FAKE_HELPER};
  JumpClock clock_;
  InflightSites sites_;
  std::shared_ptr<UpdateContext> state_;
  std::uint64_t generation_ = 0;
  std::unique_ptr<test::LoopbackHttpServer> server_;
  bool ended_ = false;
};

}  // namespace

// A download that matches the release and a helper that writes "ready" end in a hand-off:
// end_process is called, the phase becomes Restarting, and the folder holds the installer, the
// helper copy and the manifest.
TEST_F(InstallTest, ReadyHelperHandsOver) {
  serve_body(200, kInstaller);
  const Release release = release_for(kInstaller);
  InstallResult r = install(release);
  ASSERT_FALSE(error_of(r)) << error_of(r)->code;
  EXPECT_TRUE(ended_);
  EXPECT_EQ(phase(), UpdatePhase::Restarting);
  const fs::path staging = std::get<HandedOff>(r).staging_dir;
  EXPECT_EQ(staging.parent_path(), root_.updates());
  // The pid part of ".3vek-update-<pid>-<n>" must be this test process, since it plays the app.
  EXPECT_EQ(parse_staging_dir_name(staging.filename().string()), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(read_file(staging / release.filename), kInstaller);
  struct stat st {};
  ASSERT_EQ(stat((staging / release.filename).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(staging / "quolvat-update-helper.exe"), read_file(root_.app()));
  ASSERT_EQ(stat((staging / "quolvat-update-helper.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(staging / "release.json"),
            "{\"parentPid\":" + std::to_string(getpid()) + ",\"current\":\"" + root_.app().string() +
                "\",\"currentVersion\":\"0.2.38\",\"filename\":\"3VEK_0.2.39_x64-setup.exe\",\"version\":\"0.2.39\","
                "\"bytes\":" + std::to_string(kInstaller.size()) + ",\"sha256\":\"" + release.sha256 + "\"}");
  EXPECT_EQ(read_file(staging / "ready"), "ready");
  EXPECT_FALSE(fs::exists(staging / "failure.txt"));
  // A folder that was handed off is not queued for removal.
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(server_->requests().at(0).request_line(), "GET /downloads/3VEK_0.2.39_x64-setup.exe HTTP/1.1");
}

// In "exit" mode the helper's end is noticed before the 30 s limit; the folder stays with
// helper_start_failed and is queued, and the phase stays at Installing.
TEST_F(InstallTest, HelperThatEndsOrStaysSilentFails) {
  serve_body(200, kInstaller);
  // Exits at once: no 30 s wait.
  InstallResult r = install(release_for(kInstaller), "exit");
  EXPECT_EQ(error_of(r), update_error::kHelperFailed);
  EXPECT_LT(clock_.elapsed(), 30s);
  const fs::path first = only_staging();
  EXPECT_EQ(read_file(first / "failure.txt"), "helper_start_failed");
  EXPECT_EQ(queued(), std::deque<fs::path>{first});
  EXPECT_FALSE(ended_);
  EXPECT_EQ(phase(), UpdatePhase::Installing);

  // Never ready: helper_failed after 30 s; the next staging removes the
  // queued folder first and takes the next number.
  const std::string first_name = first.filename().string();
  // The number after the last '-'; a first folder ending "-0" gives n = 0, so the next one must
  // end "-1".
  const std::uint64_t n = std::stoull(first_name.substr(first_name.rfind('-') + 1));
  r = install(release_for(kInstaller), "silent");
  EXPECT_EQ(error_of(r), update_error::kHelperFailed);
  EXPECT_GE(clock_.elapsed(), 30s);
  // Only the new folder is left, because the queued first one was removed before the second was
  // made.
  EXPECT_EQ(root_.staging_names(),
            std::vector<std::string>{".3vek-update-" + std::to_string(getpid()) + "-" + std::to_string(n + 1)});
}

TEST_F(InstallTest, DownloadAndVerificationFailures) {
  // folder_kept: failures after the body was received keep the folder, marked verification_failed;
  // the HTTP status failures leave no folder at all.
  struct Case {
    const char* what;
    int status;
    std::string body;
    Release release;
    UpdateError want;
    bool folder_kept;
  } cases[] = {
      {"one byte more", 200, kInstaller + "X", release_for(kInstaller), update_error::kSizeMismatch, true},
      {"one byte less", 200, kInstaller.substr(1), release_for(kInstaller), update_error::kSizeMismatch, true},
      {"other digest", 200, kInstaller,
       [&] {
         // The body still matches in size; only the expected digest differs.
         Release r = release_for(kInstaller);
         r.sha256 = sha256_hex("other");
         return r;
       }(),
       update_error::kHashMismatch, true},
      {"installer of another product", 200, read_file(QV_FAKE_APP_OTHER_0_2_38),
       release_for(read_file(QV_FAKE_APP_OTHER_0_2_38)), update_error::kProductMismatch, true},
      {"404", 404, "", release_for(kInstaller), update_error::kReleaseExpired, false},
      {"410", 410, "", release_for(kInstaller), update_error::kReleaseExpired, false},
      {"500", 500, "", release_for(kInstaller), update_error::kDownloadFailed, false},
      {"302", 302, "", release_for(kInstaller), update_error::kDownloadFailed, false},
  };
  // The fixture carries over between cases, so each kept folder is removed and the queue cleared
  // at the end of its case, keeping the next case at one folder.
  for (const Case& c : cases) {
    serve_body(c.status, c.body);
    InstallResult r = install(c.release);
    EXPECT_EQ(error_of(r), c.want) << c.what;
    auto names = root_.staging_names();
    ASSERT_EQ(names.size(), c.folder_kept ? 1u : 0u) << c.what;
    if (c.folder_kept) {
      const fs::path dir = root_.updates() / names[0];
      EXPECT_EQ(read_file(dir / "failure.txt"), "verification_failed") << c.what;
      // An oversized download stays on disk just as it arrived.
      if (std::string(c.what) == "one byte more") {
        EXPECT_EQ(read_file(dir / c.release.filename), kInstaller + "X");
      }
      EXPECT_EQ(queued(), std::deque<fs::path>{dir}) << c.what;
      remove_staging_dir(dir);
      std::lock_guard lock(state_->staging.mutex);
      state_->staging.folders.clear();
    }
    EXPECT_FALSE(ended_);
  }
}

// Nothing listens on that port, so the failure comes before any staging folder exists.
TEST_F(InstallTest, NoServerIsConnectionFailed) {
  serve_body(200, kInstaller);
  InstallOptions o;
  o.clock = &clock_;
  o.origin = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  o.executable = root_.app();
  o.inflight = std::shared_ptr<InflightSites>(std::shared_ptr<void>(), &sites_);  // the fixture's
  EXPECT_EQ(error_of(run_install(*state_, generation_, release_for(kInstaller), o)), update_error::kConnectionFailed);
  EXPECT_TRUE(root_.staging_names().empty());
}

TEST_F(InstallTest, ConnectionCutMidBody) {
  serve([&](const test::ReceivedRequest&) {
    // Content-Length announces the whole installer but only 1000 bytes follow before the
    // connection closes. That counts as connection_failed, yet the folder already exists and is
    // marked verification_failed.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kInstaller.size()) + "\r\n\r\n";
    return test::Reply{{head + kInstaller.substr(0, 1000)}};
  });
  EXPECT_EQ(error_of(install(release_for(kInstaller))), update_error::kConnectionFailed);
  EXPECT_EQ(read_file(only_staging() / "failure.txt"), "verification_failed");
}

// Six folders plus the install's own make seven, which is accepted. Two more, plus the ready
// folder left by that hand-off, make nine, which is refused. Removing the two failed ones of an
// ended pid leaves seven, and the update proceeds.
TEST_F(InstallTest, EightStagingFoldersRefuseUnlessFailedOnesAreDead) {
  serve_body(200, kInstaller);
  fs::create_directories(root_.updates());
  // Six folders that count, two of other names that do not.
  for (const char* n : {".3vek-update-1-1", ".3vek-update-1-2", ".3vek-update-3", ".3vek-update-1-4",
                        ".3vek-update-1-5", ".3vek-update-1-6", ".3vek-update-1-x", ".3vek-update-1-2-3"}) {
    fs::create_directory(root_.updates() / n);
  }
  InstallResult r = install(release_for(kInstaller));
  EXPECT_FALSE(error_of(r));  // seven with its own
  for (const char* n : {".3vek-update-2147483646-7", ".3vek-update-2147483646-8"}) {
    fs::create_directory(root_.updates() / n);
  }
  // Our own hand-off left a ready folder: now nine count. The failed ones of
  // a running process (pid 1) stay and keep the limit.
  for (const char* n : {".3vek-update-1-1", ".3vek-update-1-2"}) write_file(root_.updates() / n / "failure.txt", "x");
  // pid 1 is always running, so its failed folders stay and keep the count over the limit.
  r = install(release_for(kInstaller));
  EXPECT_EQ(error_of(r), update_error::kStorageFailed);
  // Failed folders of an ended process are removed; the update goes on.
  for (const char* n : {".3vek-update-2147483646-7", ".3vek-update-2147483646-8"}) {
    write_file(root_.updates() / n / "failure.txt", "verification_failed");
  }
  r = install(release_for(kInstaller));
  EXPECT_FALSE(error_of(r));
  EXPECT_FALSE(fs::exists(root_.updates() / ".3vek-update-2147483646-7"));
  EXPECT_TRUE(fs::exists(root_.updates() / ".3vek-update-1-1"));
}

// A lookup in flight refuses the update before any request, and that refusal leaves the intake
// open. During an install the intake is closed, and it reopens after the install fails.
TEST_F(InstallTest, RunningLookupRefusesAndIntakeReopens) {
  serve_body(200, kInstaller);
  {
    // The block ends the guard before install() runs.
    auto guard = lock_inflight_sites(sites_);
    guard.insert({"CMA", "bl", "X1"}, nullptr);
  }
  EXPECT_EQ(error_of(install(release_for(kInstaller))), update_error::kExecutionBusy);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(lock_inflight_sites(sites_).intake_closed());
  {
    auto guard = lock_inflight_sites(sites_);
    guard.remove({"CMA", "bl", "X1"});
  }
  // While the install works, the intake is closed.
  bool closed_during = false;
  serve([&](const test::ReceivedRequest&) {
    // Checked inside the handler, that is, while the download is under way.
    closed_during = lock_inflight_sites(sites_).intake_closed();
    return test::Reply{{test::http_response(500, "")}};
  });
  EXPECT_EQ(error_of(install(release_for(kInstaller))), update_error::kDownloadFailed);
  EXPECT_TRUE(closed_during);
  EXPECT_FALSE(lock_inflight_sites(sites_).intake_closed());
}

// A differently cased file name in the install folder and a copy under /tmp are both refused as
// installation_failed, before any download.
TEST_F(InstallTest, AppOutsideItsPlaceIsRefusedBeforeAnyDownload) {
  serve_body(200, kInstaller);
  InstallOptions o;
  o.clock = &clock_;
  o.origin = "http://127.0.0.1:" + std::to_string(server_->port());
  o.inflight = std::shared_ptr<InflightSites>(std::shared_ptr<void>(), &sites_);  // the fixture's
  // This test never gets far enough to end the process.
  o.end_process = [] {};
  const fs::path upper = root_.root() / "3VEK" / "Quolvat-Desktop.exe";
  fs::copy_file(root_.app(), upper);
  char outside_tmpl[] = "/tmp/qv-outside-XXXXXX";
  const fs::path outside = fs::path(mkdtemp(outside_tmpl)) / "quolvat-desktop.exe";
  fs::copy_file(root_.app(), outside);
  for (const fs::path& exe : {upper, outside}) {
    o.executable = exe;
    EXPECT_EQ(error_of(run_install(*state_, generation_, release_for(kInstaller), o)), update_error::kInstallationFailed)
        << exe;
  }
  // A release that is not newer.
  o.executable = root_.app();
  // Same version as the running app, so it is not newer and is refused too.
  Release old = release_for(kInstaller);
  old.version = "0.2.38";
  old.filename = "3VEK_0.2.38_x64-setup.exe";
  old.href = "/downloads/" + old.filename;
  EXPECT_EQ(error_of(run_install(*state_, generation_, old, o)), update_error::kInstallationFailed);
  // None of the three refusals reached the server.
  EXPECT_TRUE(server_->requests().empty());
  fs::remove_all(outside.parent_path());
}
