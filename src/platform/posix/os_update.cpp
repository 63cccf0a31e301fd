// The OS layer's rows for the updater on Linux: pidfd process handles, the
// real uid, O_NOFOLLOW pins with device and inode checks, atomic replacement,
// flock lock files, posix_spawn in a new session, and the key-value store.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/os.hpp"

extern char** environ;

namespace qv::os {

namespace fs = std::filesystem;

namespace {

int pidfd_open(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads a whole small file of /proc; nullopt on error.
std::optional<std::string> read_proc_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return out;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::atomic<std::uint64_t> temp_counter{0};

// Creates a temporary file beside `target`, lets `fill` write it, flushes it,
// renames it over `target` and flushes the folder.
template <typename Fill>
bool replace_with(const fs::path& target, mode_t mode, Fill fill) {
  if (target.filename().empty()) return false;
  fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(getpid()) +
                                          "-" + std::to_string(temp_counter.fetch_add(1)));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0 && fill(fd) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::uint32_t current_uid() { return static_cast<std::uint32_t>(getuid()); }

std::optional<int> parent_pid(int pid) {
  auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "PID (comm) S PPID ...": the command may hold blanks and parentheses.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = stat->c_str() + close + 1;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(p, " %c %d", &state, &ppid) != 2) return std::nullopt;
  return ppid;
}

// --- Process ------------------------------------------------------------------------

Process::Process(Process&& o) noexcept : pid_(o.pid_), fd_(o.fd_) { o.fd_ = -1; }
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    pid_ = o.pid_;
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}
Process::~Process() { close_fd(fd_); }

std::optional<Process> Process::open(int pid, bool* no_such_process) {
  if (no_such_process) *no_such_process = false;
  if (pid <= 0) return std::nullopt;
  int fd = pidfd_open(pid);
  if (fd < 0) {
    if (no_such_process) *no_such_process = errno == ESRCH;
    return std::nullopt;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  Process p;
  p.pid_ = pid;
  p.fd_ = fd;
  return p;
}

std::optional<bool> Process::running() const {
  if (fd_ < 0) return std::nullopt;
  pollfd pfd{fd_, POLLIN, 0};
  int r = ::poll(&pfd, 1, 0);
  if (r < 0) return std::nullopt;
  return r == 0;
}

bool Process::wait_ended(std::chrono::milliseconds timeout) const {
  if (fd_ < 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  int ms = timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(std::max<std::int64_t>(0, timeout.count()));
  for (;;) {
    int r = ::poll(&pfd, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

std::optional<fs::path> Process::image_path() const {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  // Read while alive: the id cannot have been reused by another process.
  if (running() != std::optional<bool>(true)) return std::nullopt;
  return fs::path(buf);
}

std::optional<std::uint32_t> Process::real_uid() const {
  auto status = read_proc_file("/proc/" + std::to_string(pid_) + "/status");
  if (!status) return std::nullopt;
  auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  unsigned long uid = 0;
  if (std::sscanf(status->c_str() + at + 5, " %lu", &uid) != 1 || uid > 0xffffffffUL) return std::nullopt;
  if (running() != std::optional<bool>(true)) return std::nullopt;
  return static_cast<std::uint32_t>(uid);
}

ProcessState process_state(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return ProcessState::undetermined;
  bool missing = false;
  auto p = Process::open(static_cast<int>(pid), &missing);
  if (!p) return missing ? ProcessState::ended : ProcessState::undetermined;
  auto r = p->running();
  if (!r) return ProcessState::undetermined;
  return *r ? ProcessState::running : ProcessState::ended;
}

// --- Child --------------------------------------------------------------------------

Child::Child(Child&& o) noexcept : pid_(o.pid_), reaped_(o.reaped_) { o.reaped_ = true; }
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    pid_ = o.pid_;
    reaped_ = o.reaped_;
    o.reaped_ = true;
  }
  return *this;
}
Child::~Child() = default;

Child::State Child::try_wait(int* exit_code) {
  if (reaped_) return State::error;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return State::running;
  if (r != pid_) return State::error;
  reaped_ = true;
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return State::exited;
}

void Child::kill() {
  if (reaped_) return;
  // The child leads its own session and process group: end what it started too.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void Child::detach() { reaped_ = true; }

struct ChildAccess {
  static Child make(int pid) {
    Child c;
    c.pid_ = pid;
    c.reaped_ = false;
    return c;
  }
};

SpawnResult spawn_child(const std::vector<std::string>& argv, const fs::path& working_dir) {
  SpawnResult result;
  if (argv.empty() || argv[0].empty()) return result;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return result;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return result;
  }
  bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
            posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str()) == 0;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  ok = ok && posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
       posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  pid_t pid = 0;
  int err = ok ? posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ) : EINVAL;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    result.error = (err == EACCES || err == EPERM) ? SpawnError::access_denied : SpawnError::other;
    return result;
  }
  result.child = ChildAccess::make(pid);
  return result;
}

// --- Paths --------------------------------------------------------------------------

bool check_path_kind(const fs::path& path, PathKind kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return kind == PathKind::folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

Pin::Pin(Pin&& o) noexcept : fd_(o.fd_), dev_(o.dev_), ino_(o.ino_), path_(std::move(o.path_)) { o.fd_ = -1; }
Pin& Pin::operator=(Pin&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = o.fd_;
    dev_ = o.dev_;
    ino_ = o.ino_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}
Pin::~Pin() { close_fd(fd_); }
void Pin::close() { close_fd(fd_); }

std::optional<Pin> Pin::open(const fs::path& path, PathKind kind) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return std::nullopt;
  if (kind == PathKind::folder ? !S_ISDIR(before.st_mode) : !S_ISREG(before.st_mode)) return std::nullopt;
  int flags = O_NOFOLLOW | O_CLOEXEC | (kind == PathKind::folder ? (O_PATH | O_DIRECTORY) : (O_RDONLY | O_NONBLOCK));
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::nullopt;
  struct stat after {};
  bool same = ::fstat(fd, &after) == 0 && after.st_dev == before.st_dev && after.st_ino == before.st_ino &&
              (kind == PathKind::folder ? S_ISDIR(after.st_mode) : S_ISREG(after.st_mode));
  if (!same) {
    ::close(fd);
    return std::nullopt;
  }
  if (kind == PathKind::file) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Pin pin;
  pin.fd_ = fd;
  pin.dev_ = after.st_dev;
  pin.ino_ = after.st_ino;
  pin.path_ = path;
  return pin;
}

bool Pin::still_at_path() const {
  if (fd_ < 0) return false;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return st.st_dev == dev_ && st.st_ino == ino_;
}

bool replace_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode) {
  return replace_with(target, mode, [&](int fd) { return write_all(fd, bytes.data(), bytes.size()); });
}

bool replace_file_with_copy(const fs::path& target, int source_fd, mode_t mode) {
  return replace_with(target, mode, [&](int fd) {
    if (::lseek(source_fd, 0, SEEK_SET) != 0) return false;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(source_fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return true;
      if (!write_all(fd, buf, static_cast<std::size_t>(n))) return false;
    }
  });
}

std::optional<int> acquire_lock_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() ||
      ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

std::optional<fs::path> runtime_dir() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (v == nullptr || v[0] != '/') return std::nullopt;
  struct stat st {};
  if (::lstat(v, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return std::nullopt;
  return fs::path(v);
}

// --- Key-value store ------------------------------------------------------------------

std::string store_text(const StoredValues& values) {
  static constexpr char kHex[] = "0123456789abcdef";
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : values) {
    std::string hex;
    hex.reserve(value.data.size() * 2);
    for (unsigned char c : value.data) {
      hex.push_back(kHex[c >> 4]);
      hex.push_back(kHex[c & 15]);
    }
    out[name] = {{"data", hex}, {"type", value.type}};
  }
  return out.dump();
}

StoreRead read_store(const fs::path& path) {
  StoreRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    r.status = errno == ENOENT ? StoreStatus::absent : StoreStatus::unreadable;
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    ::close(fd);
    return r;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > (1u << 20)) {
      ::close(fd);
      return r;
    }
  }
  ::close(fd);
  r.status = StoreStatus::invalid;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return r;
  StoredValues values;
  for (const auto& [name, entry] : doc.items()) {
    if (!entry.is_object() || entry.size() != 2) return r;
    auto type = entry.find("type");
    auto data = entry.find("data");
    if (type == entry.end() || data == entry.end() || !type->is_number_unsigned() || !data->is_string()) return r;
    if (type->get<std::uint64_t>() > 0xffffffffULL) return r;
    const std::string& hex = data->get_ref<const std::string&>();
    if (hex.size() % 2 != 0 || !is_lower_hex(hex)) return r;
    StoredValue v;
    v.type = static_cast<std::uint32_t>(type->get<std::uint64_t>());
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      v.data.push_back(static_cast<char>(nib(hex[i]) * 16 + nib(hex[i + 1])));
    }
    values.emplace(name, std::move(v));
  }
  r.status = StoreStatus::ok;
  r.values = std::move(values);
  return r;
}

bool write_store(const fs::path& path, const StoredValues& values) {
  return replace_file_atomically(path, store_text(values), 0600);
}

std::optional<fs::path> uninstall_store_path() {
  auto d = data_dir();
  if (!d) return std::nullopt;
  return *d / "uninstall-3VEK.json";
}

}  // namespace qv::os
