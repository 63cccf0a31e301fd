// The staging clean-up: which staging folders of completed updates a start
// removes, and which it leaves.
#include "update/staging_cleanup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/update_test_env.hpp"
#include "update/staging.hpp"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::update;
using namespace std::chrono_literals;
using qv::test::DataRoot;
using qv::test::JumpClock;
using qv::test::write_file;

namespace {

constexpr const char* kEndedPid = "2147483646";  // past any pid_max

// A staging folder as a completed update of `version` into `current` leaves it.
void make_staging(const DataRoot& root, const std::string& name, const std::string& version, const fs::path& current,
                  const std::optional<std::string>& complete) {
  fs::path dir = root.updates() / name;
  fs::create_directories(dir);
  Release r;
  r.ok = true;
  r.version = version;
  r.filename = "3VEK_" + version + "_x64-setup.exe";
  r.href = "/downloads/" + r.filename;
  r.bytes = 10;
  r.sha256 = std::string(64, 'a');
  Manifest m = build_manifest(4242, current, r);
  m.current_version = "0.2.37";
  write_file(dir / "release.json", *serialize_manifest(m));
  if (complete) write_file(dir / "complete", *complete);
}

}  // namespace

TEST(StagingCleanup, RemovesOnlyCompletedUpdatesOfThisAppWhoseHelperEnded) {
  DataRoot root(QV_FAKE_APP_0_2_38);
  const fs::path other_app = root.root() / "other" / "quolvat-desktop.exe";
  fs::create_directories(other_app.parent_path());
  fs::copy_file(root.app(), other_app);
  struct Case {
    const char* name;
    const char* version;
    fs::path current;
    std::optional<std::string> complete;
    bool removed;
  } cases[] = {
      {".3vek-update-10-0", "0.2.38", root.app(), kEndedPid, true},
      {".3vek-update-10-1", "0.2.38", root.app(), std::string(kEndedPid) + "\n", false},
      {".3vek-update-10-2", "0.2.38", root.app(), "00000000001", false},  // 11 bytes
      {".3vek-update-10-3", "0.2.39", root.app(), kEndedPid, false},       // another version
      {".3vek-update-10-4", "0.2.38", root.app(), std::nullopt, false},    // failed: no "complete"
      {".3vek-update-10-5", "0.2.38", root.app(), std::to_string(getpid()), false},  // helper still runs
      {".3vek-update-10-6", "0.2.38", other_app, kEndedPid, false},        // another installation
      {".3vek-update-x-7", "0.2.38", root.app(), kEndedPid, false},        // not a staging name
  };
  for (const Case& c : cases) make_staging(root, c.name, c.version, c.current, c.complete);
  write_file(root.updates() / ".3vek-update-10-4" / "failure.txt", "installation_failed");
  // A link to a completed folder is not a staging folder.
  fs::create_directory_symlink(root.updates() / ".3vek-update-10-0", root.updates() / ".3vek-update-11-0");

  JumpClock clock;
  CleanupOptions options;
  options.clock = &clock;
  options.executable = root.app();
  clean_completed_staging(options);
  EXPECT_EQ(clock.elapsed(), 30s);  // 15 passes of 2 s
  for (const Case& c : cases) {
    EXPECT_EQ(!fs::exists(root.updates() / c.name), c.removed) << c.name;
  }
  EXPECT_TRUE(fs::is_symlink(root.updates() / ".3vek-update-11-0"));
}

TEST(StagingCleanup, AnAppOfAnotherVersionRemovesNothing) {
  DataRoot root(QV_FAKE_APP_0_2_39);  // the running file is not stamped 0.2.38
  make_staging(root, ".3vek-update-10-0", "0.2.38", root.app(), kEndedPid);
  clean_staging_pass(root.app());
  EXPECT_TRUE(fs::exists(root.updates() / ".3vek-update-10-0"));
}
