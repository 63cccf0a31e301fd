#pragma once
// Shared pieces of the updater's tests: a private data root, a clock whose
// waits jump to their deadline, and small file helpers.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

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

// Every wait ends at its deadline after a short real pause, so 30 s, 60 s and
// 180 s limits pass in moments while child processes still get real time.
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
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
