#pragma once
// Shared pieces of the updater's tests: a private data root, a clock whose
// waits jump to their deadline, and small file helpers.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

namespace qv::test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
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

// A temporary folder used as $XDG_DATA_HOME (LocalAppData), with the app
// installed as <root>/3VEK/quolvat-desktop.exe from `app_source`.
class DataRoot {
 public:
  explicit DataRoot(const char* app_source) {
    char tmpl[] = "/tmp/qv-upd-XXXXXX";
    root_ = fs::canonical(mkdtemp(tmpl));
    env_.emplace("XDG_DATA_HOME", root_.string());
    run_.emplace("XDG_RUNTIME_DIR", root_.string());
    fs::create_directories(root_ / "3VEK");
    fs::create_directories(root_ / "kr.quolvat.desktop");
    fs::copy_file(app_source, app());
    ::chmod(app().c_str(), 0755);
  }
  ~DataRoot() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }
  fs::path app() const { return root_ / "3VEK" / "quolvat-desktop.exe"; }
  fs::path updates() const { return root_ / "kr.quolvat.desktop" / "updates"; }
  fs::path store() const { return root_ / "kr.quolvat.desktop" / "uninstall-3VEK.json"; }
  std::vector<std::string> staging_names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(updates(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path root_;
  std::optional<ScopedEnv> env_, run_;
};

// The fake programs of tests/fixtures/update name themselves this once they
// have done all they will do before ending (or before a long stay).
inline constexpr const char* kSettledName = "qv-settled";

// The state letter and name of process `pid` when its parent is `parent`.
inline bool child_state(const char* pid, pid_t parent, char* state, std::string* name) {
  char path[300];
  char stat[512];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // gone meanwhile
  const ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  const char* open_paren = std::strchr(stat, '(');
  const char* close_paren = std::strrchr(stat, ')');
  if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren) return false;
  long ppid = 0;
  if (std::sscanf(close_paren + 1, " %c %ld", state, &ppid) != 2 || ppid != parent) return false;
  name->assign(open_paren + 1, static_cast<std::size_t>(close_paren - open_paren - 1));
  return true;
}

// The newest process id the system has handed out (/proc/loadavg's last
// field); 0 when unknown.
inline long newest_pid() {
  char text[128];
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* last = std::strrchr(text, ' ');
  return last ? std::atol(last + 1) : 0;
}

// Answers whether every child process of this process has either ended (a
// zombie not yet reaped) or settled. Grandchildren are not looked at.
class SettledChildren {
 public:
  bool operator()() {
    std::lock_guard g(m_);
    const pid_t self = getpid();
    // No process made since the last look: the children are the same ones,
    // and only they need looking at again.
    const long newest = newest_pid();
    if (newest != 0 && newest == newest_) {
      for (const std::string& pid : children_) {
        char state = 0;
        std::string name;
        if (child_state(pid.c_str(), self, &state, &name) && !ended_or_settled(state, name)) return false;
      }
      return true;
    }
    children_.clear();
    bool settled = true;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return true;
    while (const dirent* entry = readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      char state = 0;
      std::string name;
      if (!child_state(entry->d_name, self, &state, &name)) continue;
      children_.emplace_back(entry->d_name);
      if (!ended_or_settled(state, name)) settled = false;
    }
    closedir(proc);
    newest_ = newest;
    return settled;
  }

 private:
  static bool ended_or_settled(char state, const std::string& name) {
    return state == 'Z' || state == 'X' || name == kSettledName;
  }
  std::mutex m_;
  long newest_ = -1;
  std::vector<std::string> children_;
};

// Every wait ends at its deadline, so 30 s, 60 s and 180 s limits pass in
// moments. Time only jumps once the child processes have settled (see
// SettledChildren): a child that still has work to do gets the real time it
// needs, however slow the machine, before any limit can pass.
class JumpClock final : public Clock {
 public:
  SteadyTime steady_now() const override {
    std::lock_guard g(m_);
    return now_;
  }
  std::int64_t wall_now_ms() const override { return 1'700'000'000'000; }
  bool wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, SteadyTime deadline,
                  const std::function<bool()>& pred) const override {
    if (pred()) return true;
    // A child that never settles is a broken fixture; the bound keeps such a
    // run from hanging for good.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!settled_() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard g(m_);
    if (deadline > now_) now_ = deadline;
    return false;
  }
  // Steady time passed since the clock was made.
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_now() - start_);
  }

 private:
  mutable std::mutex m_;
  mutable SettledChildren settled_;
  const SteadyTime start_ = std::chrono::steady_clock::now();
  mutable SteadyTime now_ = start_;
};

}  // namespace qv::test

namespace qv::test {

// Waits up to `limit` for a file to exist with some content.
inline bool wait_for_file(const std::filesystem::path& p,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::file_size(p, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qv::test
