// The OS layer on Linux.
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/config.hpp"
#include "platform/os.hpp"

extern char** environ;

namespace qv::os {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto h = env("HOME"); h && (*h)[0] == '/') return std::filesystem::path(*h);
  // No usable $HOME: the user's entry in the password database.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

// -1 until keep_new_files_private has run.
std::atomic<int> g_user_umask{-1};

// The umask now, read without changing it (the "Umask:" line of
// /proc/self/status); 022 when it cannot be read.
mode_t current_umask() {
  FILE* f = std::fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (f != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(f);
  }
  return static_cast<mode_t>(mask & 0777);
}

}  // namespace

void keep_new_files_private() {
  const mode_t started_with = ::umask(077);
  g_user_umask = static_cast<int>(started_with);
  ::umask(started_with | 077);
}

mode_t user_umask() {
  const int recorded = g_user_umask;
  return recorded >= 0 ? static_cast<mode_t>(recorded) : current_umask();
}

std::optional<std::filesystem::path> data_root() {
  // A relative $XDG_DATA_HOME is invalid and ignored.
  if (auto x = env("XDG_DATA_HOME"); x && (*x)[0] == '/') return std::filesystem::path(*x);
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() {
  auto base = data_root();
  if (!base) return std::nullopt;
  return *base / std::string(qv::config::kIdentifier);
}

std::optional<std::filesystem::path> executable_path() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    if (buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  // An executable replaced on disk (an update renamed a new file over it)
  // reads as "PATH (deleted)"; the path it was started from is PATH.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
      access(buf.c_str(), F_OK) != 0) {
    buf.resize(buf.size() - kDeleted.size());
  }
  return std::filesystem::path(buf);
}

std::optional<int> spawn(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn (not spawnp): argv[0] is the program's path, never looked up
  // in $PATH, and no shell sees the arguments.
  if (posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ) != 0) return std::nullopt;
  return static_cast<int>(pid);
}

ReadStatus read_descriptor(int fd, std::size_t max_bytes, std::string& out) {
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::failed;
    }
    if (n == 0) return ReadStatus::ok;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return ReadStatus::too_large;
  }
}

}  // namespace qv::os
