// The update-helper mode of the real binary: the installed app is a copy of
// build/3vek in a private data root, its helper copy is started by a parent
// process whose image is the installed app (a child that execs the app and is
// held stopped under ptrace until the helper says it is ready, then killed the
// way the app ends). Fake installers put stand-in apps in place. No display:
// a restarted 3vek ends at once, so every rollback here reports the second
// line; the e2e tests cover a restart that stays up.
#include "update/helper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "support/update_test_env.hpp"
#include "update/installer.hpp"
#include "update/product_check.hpp"
#include "update/staging.hpp"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::update;
using namespace std::chrono_literals;
using qv::test::DataRoot;
using qv::test::JumpClock;
using qv::test::read_file;
using qv::test::write_file;

namespace {

class NoDisplay {
 public:
  NoDisplay() {
    for (const char* n : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      unsetenv(n);
    }
  }
  ~NoDisplay() {
    for (auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The app side of one update, prepared the way the app prepares it, and the
// helper started under a parent that looks like the installed app.
class HelperRun {
 public:
  explicit HelperRun(const char* installer, const std::string& install_dir = "3VEK") : root_(QV_3VEK) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (install_dir != "3VEK") {
      fs::create_directories(root_.root() / install_dir);
      fs::rename(root_.app(), root_.root() / install_dir / "quolvat-desktop.exe");
    }
    app_ = root_.root() / install_dir / "quolvat-desktop.exe";
    app_bytes_ = read_file(app_);
    installer_bytes_ = read_file(installer);
    os::write_store(root_.store(), {{"DisplayVersion", {1, "0.2.38"}}, {"EstimatedSize", {4, "wxyz"}}});
    store_text_ = read_file(root_.store());
    fs::create_directories(root_.updates());
    helper_exe_ = std::string();  // set by prepare()
    start_parent();
  }

  ~HelperRun() {
    for (pid_t p : {parent_, helper_}) {
      if (p > 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
    // Whatever the helper started in the install folder (a stand-in app).
    std::string pid = read_file(app_.parent_path() / "pid.txt");
    if (!pid.empty() && std::atoi(pid.c_str()) > 0) kill(std::atoi(pid.c_str()), SIGKILL);
  }

  // The staging folder of the parent, as the app writes it.
  void prepare() {
    staging_ = root_.updates() / (".3vek-update-" + std::to_string(parent_) + "-0");
    fs::create_directory(staging_);
    fs::permissions(staging_, fs::perms::owner_all);
    Release r;
    r.ok = true;
    r.version = "0.2.39";
    r.filename = "3VEK_0.2.39_x64-setup.exe";
    r.href = "/downloads/" + r.filename;
    r.bytes = installer_bytes_.size();
    r.sha256 = sha256_hex(installer_bytes_);
    write_file(staging_ / r.filename, installer_bytes_);
    chmod((staging_ / r.filename).c_str(), 0700);  // as the app creates it
    write_file(staging_ / "quolvat-update-helper.exe", app_bytes_);
    chmod((staging_ / "quolvat-update-helper.exe").c_str(), 0700);
    manifest_text_ = *serialize_manifest(build_manifest(static_cast<std::uint32_t>(parent_), app_, r));
    write_file(staging_ / "release.json", manifest_text_);
    args_ = helper_command(staging_, r, sha256_hex(manifest_text_));
    if (helper_exe_.empty()) helper_exe_ = args_[0];
  }

  // Starts the helper; runs until it has written "ready" (then the parent is
  // killed, as the app exits) or ended. Answers the helper's exit code.
  // `at_ready` runs once "ready" exists, before the parent is ended.
  int run(bool end_parent_on_ready = true, std::chrono::seconds limit = 30s,
          const std::function<void(pid_t helper)>& at_ready = {}) {
    std::string blob = helper_exe_.string();
    blob.push_back('\0');
    for (std::size_t i = 1; i < args_.size(); ++i) {
      blob += args_[i];
      blob.push_back('\0');
    }
    write_file(root_.root() / "helper-args", blob);
    char go = 'g';
    EXPECT_EQ(write(go_[1], &go, 1), 1);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto helper = os::Process::open(helper_);
    int status = 0;
    bool parent_gone = false;
    auto end_parent = [&] {
      kill(parent_, SIGKILL);
      waitpid(parent_, nullptr, 0);
      parent_ = -1;
      parent_gone = true;
    };
    for (;;) {
      if (!parent_gone && end_parent_on_ready && fs::exists(staging_ / "ready")) {
        if (at_ready) at_ready(helper_);
        end_parent();
      }
      // A helper that ended under its (stopped) parent is ours to reap once
      // the parent is gone.
      if (!parent_gone && helper && helper->running() == std::optional<bool>(false)) end_parent();
      pid_t r = waitpid(helper_, &status, WNOHANG);
      if (r == helper_) {
        helper_pid_ = helper_;
        helper_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      usleep(20000);
    }
  }

  std::vector<std::string> staging_files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(staging_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  DataRoot root_;
  fs::path app_;
  fs::path staging_;
  fs::path helper_exe_;
  std::string app_bytes_, installer_bytes_, store_text_, manifest_text_;
  std::vector<std::string> args_;
  pid_t helper_pid_ = -1;

 private:
  // The parent forks the helper-to-be (which waits for "go", then execs the
  // command line from the args file) and then execs the installed app under
  // ptrace, so that it stops before the app's first instruction.
  void start_parent() {
    int info[2];
    ASSERT_EQ(pipe(go_), 0);
    ASSERT_EQ(pipe(info), 0);
    const std::string args_file = (root_.root() / "helper-args").string();
    const std::string app = app_.string();
    parent_ = fork();
    if (parent_ == 0) {
      pid_t g = fork();
      if (g == 0) {
        char c;
        if (read(go_[0], &c, 1) != 1) _exit(99);
        static char buf[65536];
        int fd = open(args_file.c_str(), O_RDONLY);
        ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
        if (n <= 0) _exit(98);
        char* argv[16] = {};
        int argc = 0;
        for (char* p = buf; p < buf + n && argc < 15; p += std::strlen(p) + 1) argv[argc++] = p;
        execv(argv[0], argv);
        _exit(97);
      }
      if (write(info[1], &g, sizeof g) != sizeof g) _exit(96);
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      char* argv[] = {const_cast<char*>(app.c_str()), nullptr};
      execv(app.c_str(), argv);
      _exit(95);
    }
    ASSERT_GT(parent_, 0);
    ASSERT_EQ(read(info[0], &helper_, sizeof helper_), static_cast<ssize_t>(sizeof helper_));
    close(info[0]);
    close(info[1]);
    int status = 0;
    ASSERT_EQ(waitpid(parent_, &status, 0), parent_);
    ASSERT_TRUE(WIFSTOPPED(status));  // stopped at the exec of the app
    ASSERT_TRUE(fs::equivalent(fs::read_symlink("/proc/" + std::to_string(parent_) + "/exe"), app_));
    prepare();
  }

  int go_[2] = {-1, -1};
  pid_t parent_ = -1;
  pid_t helper_ = -1;  // the helper-to-be, a child of the parent (we are its subreaper)
};

}  // namespace

TEST(UpdateHelper, InstallsChecksAndStartsTheNewApp) {
  NoDisplay no_display;
  HelperRun run(QV_FAKE_INSTALLER_OK);
  ASSERT_EQ(run.run(), 0);
  EXPECT_EQ(read_file(run.staging_ / "complete"), std::to_string(run.helper_pid_));
  EXPECT_EQ(read_file(run.staging_ / "ready"), "ready");
  EXPECT_EQ(read_file(run.staging_ / "installer-exit.txt"), "0");
  EXPECT_EQ(read_file(run.app_), read_file(QV_FAKE_APP_0_2_39));
  EXPECT_EQ(read_file(run.staging_ / "previous-quolvat-desktop.exe"), run.app_bytes_);
  EXPECT_FALSE(fs::exists(run.staging_ / "failure.txt"));
  // The new app runs without arguments from its folder.
  EXPECT_TRUE(qv::test::wait_for_file(run.app_.parent_path() / "pid.txt"));
  EXPECT_EQ(read_file(run.app_.parent_path() / "started.txt"), "");
  EXPECT_EQ(os::read_store(run.root_.store()).values.at("DisplayVersion"), (os::StoredValue{1, "0.2.39"}));
}

TEST(UpdateHelper, FailuresAfterTheAppExitedRollBack) {
  NoDisplay no_display;
  struct Case {
    const char* installer;
    const char* failure;
    const char* installer_exit;  // nullptr: no installer-exit.txt
  } cases[] = {
      {QV_FAKE_INSTALLER_EXIT2, "installation_failed", "2"},
      {QV_FAKE_INSTALLER_WRONG, "installed_product_mismatch", "0"},
      {QV_FAKE_INSTALLER_DIES, "restart_failed", "0"},
  };
  for (const Case& c : cases) {
    HelperRun run(c.installer);
    EXPECT_EQ(run.run(), 1) << c.failure;
    EXPECT_EQ(read_file(run.staging_ / "failure.txt"), std::string(c.failure) + "\nprevious_app_restart_failed");
    EXPECT_EQ(read_file(run.staging_ / "installer-exit.txt"), c.installer_exit) << c.failure;
    // The previous app and its values are back, byte for byte.
    EXPECT_EQ(read_file(run.app_), run.app_bytes_) << c.failure;
    struct stat st {};
    ASSERT_EQ(stat(run.app_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(read_file(run.root_.store()), run.store_text_) << c.failure;
    EXPECT_FALSE(fs::exists(run.staging_ / "complete"));
  }
}

// Between "ready" and the end of the install, SIGTERM and SIGHUP wait: the
// rollback still happens, then the signal ends the helper.
TEST(UpdateHelper, ATerminationSignalAfterReadyStillEndsInARollback) {
  NoDisplay no_display;
  for (int sig : {SIGTERM, SIGHUP}) {
    HelperRun run(QV_FAKE_INSTALLER_EXIT2);
    EXPECT_EQ(run.run(true, 30s, [sig](pid_t helper) { ASSERT_EQ(kill(helper, sig), 0); }), 128 + sig) << sig;
    EXPECT_EQ(read_file(run.staging_ / "installer-exit.txt"), "2") << sig;
    EXPECT_EQ(read_file(run.staging_ / "failure.txt"), "installation_failed\nprevious_app_restart_failed") << sig;
    EXPECT_EQ(read_file(run.app_), run.app_bytes_) << sig;
    EXPECT_EQ(read_file(run.root_.store()), run.store_text_) << sig;
  }
}

// The installer is started from the descriptor it was checked through: a
// program renamed over its path after the checks never runs.
TEST(UpdateHelper, AProgramRenamedOverTheCheckedInstallerIsNeverRun) {
  NoDisplay no_display;
  HelperRun run(QV_FAKE_INSTALLER_OK);
  const fs::path installer = run.staging_ / "3VEK_0.2.39_x64-setup.exe";
  EXPECT_EQ(run.run(true, 30s,
                    [&](pid_t) {
                      // A stand-in that would leave started.txt in its working folder (the staging folder).
                      const fs::path other = run.staging_ / "other";
                      fs::copy_file(QV_FAKE_APP_EXITS_0_2_39, other);
                      fs::rename(other, installer);
                    }),
            0);
  EXPECT_EQ(read_file(run.staging_ / "installer-exit.txt"), "0");
  EXPECT_EQ(read_file(run.app_), read_file(QV_FAKE_APP_0_2_39));
  EXPECT_EQ(read_file(installer), read_file(QV_FAKE_APP_EXITS_0_2_39));
  EXPECT_FALSE(fs::exists(run.staging_ / "started.txt"));
  EXPECT_TRUE(fs::exists(run.staging_ / "complete"));
}

// What the app and the helper start with: the file at the descriptor, or the
// path; a start refused by the system tells access denied apart.
TEST(UpdateHelper, ChildrenStartFromTheirDescriptor) {
  char tmpl[] = "/tmp/qv-spawn-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path program = dir / "program";
  fs::copy_file(QV_FAKE_APP_EXITS_0_2_39, program);
  const int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A program that exits 3 at once without a word takes the path.
  fs::copy_file(QV_FAKE_INSTALLER_EXIT2, dir / "other");
  fs::rename(dir / "other", program);
  auto wait_exit = [](os::Child& child) {
    int code = -1;
    while (child.try_wait(&code) == os::Child::State::running) usleep(10000);
    return code;
  };
  os::SpawnResult from_fd = os::spawn_child({program.string(), "a b", "c"}, dir, fd);
  ASSERT_TRUE(from_fd.child);
  EXPECT_EQ(wait_exit(*from_fd.child), 0);
  EXPECT_EQ(read_file(dir / "started.txt"), "a b\nc\n");
  fs::remove(dir / "started.txt");
  os::SpawnResult by_path = os::spawn_child({program.string()}, dir);
  ASSERT_TRUE(by_path.child);
  EXPECT_EQ(wait_exit(*by_path.child), 3);
  EXPECT_FALSE(fs::exists(dir / "started.txt"));
  close(fd);

  const int not_executable = open((dir / "pid.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(not_executable, 0);
  os::SpawnResult refused = os::spawn_child({"pid.txt"}, dir, not_executable);
  EXPECT_FALSE(refused.child);
  EXPECT_EQ(refused.error, os::SpawnError::access_denied);
  close(not_executable);
  os::SpawnResult missing = os::spawn_child({(dir / "missing").string()}, dir);
  EXPECT_FALSE(missing.child);
  EXPECT_EQ(missing.error, os::SpawnError::other);
  fs::remove_all(dir);
}

TEST(UpdateHelper, InstallFolderWithAQuoteIsNeverHandedToTheInstaller) {
  NoDisplay no_display;
  HelperRun run(QV_FAKE_INSTALLER_OK, "3VEK\"x");
  EXPECT_EQ(run.run(), 1);
  EXPECT_EQ(read_file(run.staging_ / "failure.txt"), "installation_failed\nprevious_app_restart_failed");
  EXPECT_FALSE(fs::exists(run.staging_ / "installer-exit.txt"));
  EXPECT_EQ(read_file(run.app_), run.app_bytes_);
}

TEST(UpdateHelper, ReadyAlreadyPresentEndsWithoutTouchingTheInstall) {
  NoDisplay no_display;
  HelperRun run(QV_FAKE_INSTALLER_OK);
  write_file(run.staging_ / "ready", "ready");
  EXPECT_EQ(run.run(/*end_parent_on_ready=*/false), 1);
  EXPECT_EQ(read_file(run.staging_ / "failure.txt"), "parent_exit_failed");
  EXPECT_FALSE(fs::exists(run.staging_ / "installer-exit.txt"));
  EXPECT_EQ(read_file(run.app_), run.app_bytes_);
}

TEST(UpdateHelper, RefusedStartsWriteNothing) {
  NoDisplay no_display;
  struct Case {
    const char* what;
    std::function<void(HelperRun&)> spoil;
  } cases[] = {
      {"release.json changed by one byte",
       [](HelperRun& r) {
         std::string t = r.manifest_text_;
         t[t.find("0.2.39")] = '1';
         write_file(r.staging_ / "release.json", t);
       }},
      {"another helper holds the installation",
       [](HelperRun& r) {
         static std::optional<int> held;
         held = os::acquire_lock_file(update_lock_path(r.app_, r.root_.updates()));
         ASSERT_TRUE(held);
       }},
      {"started from outside the staging folder",
       [](HelperRun& r) {
         fs::create_directories(r.root_.root() / "elsewhere");
         r.helper_exe_ = r.root_.root() / "elsewhere" / "quolvat-update-helper.exe";
         write_file(r.helper_exe_, r.app_bytes_);
         chmod(r.helper_exe_.c_str(), 0700);
       }},
      {"installer swapped for a link",
       [](HelperRun& r) {
         fs::path inst = r.staging_ / "3VEK_0.2.39_x64-setup.exe";
         fs::rename(inst, r.root_.root() / "real-setup");
         fs::create_symlink(r.root_.root() / "real-setup", inst);
       }},
      {"staging folder swapped for a link",
       [](HelperRun& r) {
         fs::path moved = r.root_.updates() / ".3vek-update-1-0";
         fs::rename(r.staging_, moved);
         fs::create_symlink(moved, r.staging_);
       }},
  };
  for (const Case& c : cases) {
    HelperRun run(QV_FAKE_INSTALLER_OK);
    c.spoil(run);
    const auto before = fs::is_symlink(run.staging_) ? std::vector<std::string>{} : run.staging_files();
    EXPECT_EQ(run.run(), 1) << c.what;
    if (!fs::is_symlink(run.staging_)) {
      EXPECT_EQ(run.staging_files(), before) << c.what;
    }
    EXPECT_EQ(read_file(run.app_), run.app_bytes_) << c.what;
  }
}

TEST(UpdateHelper, ParentThatStaysPast60SecondsAndInstallerPast180Seconds) {
  JumpClock clock;
  DataRoot root(QV_FAKE_APP_0_2_38);
  // A parent that keeps running.
  os::SpawnResult app = os::spawn_child({root.app().string()}, root.app().parent_path());
  ASSERT_TRUE(app.child);
  auto parent = os::Process::open(app.child->pid());
  ASSERT_TRUE(parent);
  EXPECT_FALSE(wait_for_parent_exit(*parent, clock));
  EXPECT_GE(clock.elapsed(), 60s);
  app.child->kill();
  EXPECT_TRUE(wait_for_parent_exit(*parent, clock));

  // An installer that hangs is stopped after 180 s and reaped.
  JumpClock clock2;
  fs::path staging = root.root() / "staging";
  fs::create_directories(staging);
  auto open_program = [](const char* path) { return open(path, O_RDONLY | O_CLOEXEC); };
  const int hang = open_program(QV_FAKE_INSTALLER_HANG);
  EXPECT_FALSE(run_installer(QV_FAKE_INSTALLER_HANG, hang, root.app().parent_path(), staging, clock2));
  EXPECT_GE(clock2.elapsed(), 180s);
  EXPECT_FALSE(fs::exists(staging / "installer-exit.txt"));
  // One that exits 2 in time leaves its code.
  const int exit2 = open_program(QV_FAKE_INSTALLER_EXIT2);
  EXPECT_FALSE(run_installer(QV_FAKE_INSTALLER_EXIT2, exit2, root.app().parent_path(), staging, clock2));
  close(hang);
  close(exit2);
  EXPECT_EQ(read_file(staging / "installer-exit.txt"), "2");
}

TEST(UpdateHelper, ArgumentCheck) {
  const std::string d(64, 'a');
  const std::vector<std::string> good = {"--quolvat-update-helper", "/x/.3vek-update-1-0", "0.2.39", "+100", d, d};
  ASSERT_TRUE(parse_helper_args(good));
  EXPECT_EQ(parse_helper_args(good)->bytes, 100u);
  auto with = [&](std::size_t i, std::string v) {
    auto a = good;
    a[i] = std::move(v);
    return a;
  };
  const std::vector<std::vector<std::string>> bad = {
      {good.begin(), good.end() - 1},
      with(0, "--QUOLVAT-UPDATE-HELPER"),
      with(1, ""),
      with(2, "0.2"),
      with(2, "0.2.39 "),
      with(3, "-1"),
      with(3, "0"),
      with(3, "268435457"),
      with(3, "18446744073709551616"),
      with(3, "1e3"),
      with(4, std::string(64, 'A')),
      with(5, std::string(63, 'a')),
  };
  for (const auto& a : bad) EXPECT_FALSE(parse_helper_args(a)) << a[0] << " " << a[2] << " " << a[3];
  EXPECT_TRUE(parse_helper_args(with(3, "268435456")));
  // Refused arguments end with 1 before anything is looked at.
  EXPECT_EQ(run_update_helper(with(0, "--quolvat-update-helper=1")), 1);
}
