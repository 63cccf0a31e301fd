// The Linux OS layer: data folder resolution, own path, spawning without a shell.
#include "platform/os.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Sets or clears an environment variable for the scope of a test.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

int wait_exit(int pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(OsLinux, DataDirFollowsXdgRules) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data/kr.quolvat.desktop"},
      {nullptr, "/home/u", "/home/u/.local/share/kr.quolvat.desktop"},
      {"", "/home/u", "/home/u/.local/share/kr.quolvat.desktop"},
      {"relative/data", "/home/u", "/home/u/.local/share/kr.quolvat.desktop"},
      {"/x/data/", "/home/u", "/x/data/kr.quolvat.desktop"},
  };
  for (const Case& c : cases) {
    EnvGuard x("XDG_DATA_HOME", c.xdg);
    EnvGuard h("HOME", c.home);
    auto d = qv::os::data_dir();
    ASSERT_TRUE(d) << (c.xdg ? c.xdg : "(unset)");
    EXPECT_EQ(d->lexically_normal(), fs::path(c.want)) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(OsLinux, DataDirWithoutHomeUsesPasswordDatabase) {
  EnvGuard x("XDG_DATA_HOME", nullptr);
  EnvGuard h("HOME", nullptr);
  auto d = qv::os::data_dir();
  ASSERT_TRUE(d);  // every test user has a password entry with a home
  EXPECT_TRUE(d->is_absolute());
  EXPECT_EQ(d->filename(), "kr.quolvat.desktop");
}

TEST(OsLinux, ExecutablePathIsThisProgram) {
  auto p = qv::os::executable_path();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is_absolute());
  EXPECT_TRUE(fs::equivalent(*p, "/proc/self/exe"));
}

TEST(OsLinux, SpawnPassesArgumentsVerbatim) {
  fs::path dir = fs::temp_directory_path() / ("qv-spawn-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Names a shell would split, expand or run.
  const std::string names[] = {"a b", "x;touch injected", "$(id)", "'q\"", "*"};
  for (const std::string& n : names) {
    auto pid = qv::os::spawn({"/usr/bin/touch", (dir / n).string()});
    ASSERT_TRUE(pid) << n;
    EXPECT_EQ(wait_exit(*pid), 0) << n;
    EXPECT_TRUE(fs::exists(dir / n)) << n;
  }
  std::size_t count = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++count;
  EXPECT_EQ(count, std::size(names));
  fs::remove_all(dir);
}

TEST(OsLinux, SpawnRefusesWhatCannotRun) {
  EXPECT_FALSE(qv::os::spawn({}));
  EXPECT_FALSE(qv::os::spawn({""}));
  EXPECT_FALSE(qv::os::spawn({"/nonexistent/program"}));
  // No $PATH lookup: a bare name is a path relative to the working folder.
  EXPECT_FALSE(qv::os::spawn({"touch", "/tmp/never"}));
  // The exit status comes from the program itself.
  auto pid = qv::os::spawn({"/bin/false"});
  ASSERT_TRUE(pid);
  EXPECT_EQ(wait_exit(*pid), 1);
}
