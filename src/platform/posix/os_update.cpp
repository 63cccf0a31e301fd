// The OS layer's rows for the updater on Linux: pidfd process handles, the
// real uid, O_NOFOLLOW pins with device and inode checks, atomic replacement,
// flock lock files, child processes in a new session (started from a path or
// from an open descriptor), and the key-value store.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

// The environment passed to execve and execveat, so a child started by spawn_child gets the app's
// environment.
extern char** environ;

namespace qv::os {

namespace fs = std::filesystem;

namespace {

int pidfd_open(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Resetting fd to -1 makes a second call a no-op. Pin::close followed by the destructor therefore
// closes only once.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads a whole small file of /proc (its first MiB); nullopt on error.
std::optional<std::string> read_proc_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  // A too_large read is not treated as an error: the text read so far, just over 1 MiB, is
  // returned.
  const ReadStatus status = read_descriptor(fd, 1u << 20, out);
  ::close(fd);
  if (status == ReadStatus::failed) return std::nullopt;
  return out;
}

// Retries a write interrupted by a signal and continues after a partial write until every byte is
// out. Size 0 returns true at once.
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

// Combined with the pid, this counter gives each call in the process its own temporary name, even
// when calls run at the same time.
std::atomic<std::uint64_t> temp_counter{0};

// Creates a temporary file beside `target`, lets `fill` write it, flushes it,
// renames it over `target` and flushes the folder.
template <typename Fill>
bool replace_with(const fs::path& target, mode_t mode, Fill fill) {
  // A target without a file name, such as one ending in a slash, is refused.
  if (target.filename().empty()) return false;
  // For example, target /d/s.json with pid 42 and counter 0 gives /d/.s.json.tmp-42-0.
  fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(getpid()) +
                                          "-" + std::to_string(temp_counter.fetch_add(1)));
  // O_EXCL with O_NOFOLLOW means an entry already at the temporary path is never reused or
  // followed.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // fchmod is called because open's mode is reduced by the umask. The steps run in order and stop
  // at the first failure.
  bool ok = ::fchmod(fd, mode) == 0 && fill(fd) && ::fsync(fd) == 0;
  // close runs even after a failure, and a failing close also counts as failure.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  // On any failure before or during the rename, the temporary file is removed, so no trace is
  // left.
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Flushing the folder makes the rename durable. If the folder cannot be opened or flushed, the
  // result stays true.
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// Only lowercase digits are accepted, which is what store_text writes. An empty string passes.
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
    // The handle this object already holds is closed before it takes over the other one's
    // descriptor.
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
  // Ids of 0 or below never reach the syscall, and no_such_process stays false for them.
  if (pid <= 0) return std::nullopt;
  int fd = pidfd_open(pid);
  if (fd < 0) {
    // errno is read directly after the failing syscall, before any other call can change it.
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
  // A pidfd becomes readable once its process ends. A zero-timeout poll that returns 0 therefore
  // means the process is still running.
  pollfd pfd{fd_, POLLIN, 0};
  int r = ::poll(&pfd, 1, 0);
  if (r < 0) return std::nullopt;
  return r == 0;
}

bool Process::wait_ended(std::chrono::milliseconds timeout) const {
  if (fd_ < 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  // The timeout is clamped to the range 0..INT_MAX ms. Each retry after EINTR starts the full
  // timeout again, and false covers both a timeout and an error.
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
  // A result that fills the 4096-byte buffer may be truncated, so it is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  // Read while alive: the id cannot have been reused by another process.
  if (running() != std::optional<bool>(true)) return std::nullopt;
  return fs::path(buf);
}

std::optional<std::uint32_t> Process::real_uid() const {
  auto status = read_proc_file("/proc/" + std::to_string(pid_) + "/status");
  if (!status) return std::nullopt;
  // The match starts at the newline, so it finds the line starting with "Uid:". at+5 skips those 5
  // characters, and the first number after them is the real uid.
  auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  unsigned long uid = 0;
  if (std::sscanf(status->c_str() + at + 5, " %lu", &uid) != 1 || uid > 0xffffffffUL) return std::nullopt;
  if (running() != std::optional<bool>(true)) return std::nullopt;
  return static_cast<std::uint32_t>(uid);
}

ProcessState process_state(std::uint32_t pid) {
  // Ids above INT_MAX cannot be handed to pidfd_open. ESRCH means ended; any other open failure,
  // such as EPERM, stays undetermined.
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
    // The source is marked reaped, so it can no longer wait for or signal the child.
    o.reaped_ = true;
  }
  return *this;
}
Child::~Child() = default;

Child::State Child::try_wait(int* exit_code) {
  // reaped_ is true for a default, moved-from, detached or already reaped Child, and each of these
  // gives error.
  if (reaped_) return State::error;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return State::running;
  if (r != pid_) return State::error;
  reaped_ = true;
  // For example, a child ended by SIGKILL (9) reports 137.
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

// The only way to build a Child with reaped_ false; it reaches the private members as a friend.
struct ChildAccess {
  static Child make(int pid) {
    Child c;
    c.pid_ = pid;
    c.reaped_ = false;
    return c;
  }
};

namespace {

// Closes every descriptor from 3 up except `keep_a` and `keep_b`. Only
// async-signal-safe calls: runs in a forked child.
void close_all_but(int keep_a, int keep_b, int open_max) {
  // For example, keeping 5 and 9 closes 3–4, 6–8 and 10 upwards. When both arguments are the same,
  // the middle span is empty. The loop fallback stops at open_max.
  const int low = keep_a < keep_b ? keep_a : keep_b;
  const int high = keep_a < keep_b ? keep_b : keep_a;
  auto close_span = [open_max](int from, int to) {  // [from, to]
    if (from > to) return;
    if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
    for (int fd = from; fd <= to && fd < open_max; ++fd) ::close(fd);
  };
  close_span(3, low - 1);
  close_span(low + 1, high - 1);
  close_span(high + 1, INT_MAX);
}

[[noreturn]] void child_failed(int report_fd) {
  const int e = errno;
  // The parent's read receives errno. _exit skips the atexit handlers and stdio buffers copied
  // from the app.
  ssize_t ignored = ::write(report_fd, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

SpawnResult spawn_child(const std::vector<std::string>& argv, const fs::path& working_dir, int program_fd) {
  SpawnResult result;
  // For an empty argv, child stays nullopt and error stays other.
  if (argv.empty() || argv[0].empty()) return result;
  // Everything the child needs is made here: after fork it may only make
  // async-signal-safe calls.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string folder = working_dir.string();
  const mode_t child_umask = user_umask();
  const long open_max_value = ::sysconf(_SC_OPEN_MAX);
  const int open_max = open_max_value > 0 && open_max_value < INT_MAX ? static_cast<int>(open_max_value) : 65536;
  // Where the child reports why its exec failed; closed by a successful exec.
  int report[2];
  // Both ends are close-on-exec. A successful exec closes the write end, and the parent's read
  // then sees end of file, which means success.
  if (::pipe2(report, O_CLOEXEC) != 0) return result;

  // No signal handler of the app may run in the child before its signals are
  // back to their defaults.
  sigset_t all, before;
  // Every signal is blocked across fork, so no app handler runs in the child while handlers are
  // being reset below.
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and unused numbers
    }
    // The program and the report pipe move above the standard descriptors.
    int program = -1;
    // F_DUPFD_CLOEXEC with minimum 3 keeps both descriptors clear of 0–2, which the dup2 calls
    // below overwrite.
    if (program_fd >= 0 && (program = ::fcntl(program_fd, F_DUPFD_CLOEXEC, 3)) < 0) child_failed(report[1]);
    int report_fd = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    if (report_fd < 0) child_failed(report[1]);
    // Without O_CLOEXEC: when the app had no standard descriptors, this one
    // is one of them.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) child_failed(report_fd);
    // Without a program descriptor, report_fd is passed twice and only it survives.
    close_all_but(report_fd, program >= 0 ? program : report_fd, open_max);
    // setsid makes the child lead a new session and process group. Child::kill's signal to -pid
    // relies on this.
    if (::setsid() < 0 || ::chdir(folder.c_str()) != 0) child_failed(report_fd);
    ::umask(child_umask);
    // The signal mask is cleared only here, just before exec, after every handler is back at its
    // default.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (program >= 0) {
      ::execveat(program, "", args.data(), environ, AT_EMPTY_PATH);
    } else {
      ::execve(args[0], args.data(), environ);
    }
    child_failed(report_fd);
  }
  // errno is saved before pthread_sigmask and close can change it.
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  int err = pid < 0 ? fork_error : 0;
  if (pid > 0) {
    int reported = 0;
    ssize_t n;
    do {
      // This read blocks until exec closes the pipe (0 bytes) or the child writes its errno.
      n = ::read(report[0], &reported, sizeof reported);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof reported)) {
      // A reported 0 becomes EINVAL, so any report counts as failure. The failed child has exited
      // and is reaped here.
      err = reported != 0 ? reported : EINVAL;
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(report[0]);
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
  // Files are opened with O_NONBLOCK so a FIFO at the path cannot block the open. The flag is
  // removed again once the entry is proved.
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
  // A symbolic link now at the path fails even if it leads to the pinned entry.
  if (::lstat(path_.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return st.st_dev == dev_ && st.st_ino == ino_;
}

bool replace_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode) {
  return replace_with(target, mode, [&](int fd) { return write_all(fd, bytes.data(), bytes.size()); });
}

bool replace_file_with_copy(const fs::path& target, int source_fd, mode_t mode) {
  return replace_with(target, mode, [&](int fd) {
    // Copying starts from offset 0, whatever position the descriptor had. A descriptor that cannot
    // seek, such as a pipe, fails.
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
  // Only a regular file owned by the user is accepted. LOCK_NB returns at once when another
  // descriptor holds the lock.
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
  // lstat means a link named by the variable is refused.
  if (::lstat(v, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return std::nullopt;
  return fs::path(v);
}

// --- Key-value store ------------------------------------------------------------------

std::string store_text(const StoredValues& values) {
  static constexpr char kHex[] = "0123456789abcdef";
  // nlohmann's default object keeps keys sorted, so the same values always give the same text.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : values) {
    std::string hex;
    hex.reserve(value.data.size() * 2);
    for (unsigned char c : value.data) {
      hex.push_back(kHex[c >> 4]);
      // For example, bytes 0x01 0xff become "01ff".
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
    // ENOENT means absent. Any other open error, including ELOOP for a symbolic link, is
    // unreadable.
    r.status = errno == ENOENT ? StoreStatus::absent : StoreStatus::unreadable;
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    ::close(fd);
    // r.status is still its default, unreadable.
    return r;
  }
  std::string text;
  const ReadStatus read = read_descriptor(fd, 1u << 20, text);
  ::close(fd);
  if (read != ReadStatus::ok) return r;
  // From here on, every failure reports invalid.
  r.status = StoreStatus::invalid;
  // Parsing without exceptions: text that does not parse comes back discarded.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return r;
  StoredValues values;
  for (const auto& [name, entry] : doc.items()) {
    // Each entry must be an object with exactly two members. One bad entry rejects the whole
    // store.
    if (!entry.is_object() || entry.size() != 2) return r;
    auto type = entry.find("type");
    auto data = entry.find("data");
    // is_number_unsigned rejects negative and fractional types.
    if (type == entry.end() || data == entry.end() || !type->is_number_unsigned() || !data->is_string()) return r;
    if (type->get<std::uint64_t>() > 0xffffffffULL) return r;
    const std::string& hex = data->get_ref<const std::string&>();
    if (hex.size() % 2 != 0 || !is_lower_hex(hex)) return r;
    StoredValue v;
    v.type = static_cast<std::uint32_t>(type->get<std::uint64_t>());
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      // For example, "a5" gives 10*16+5 = 165.
      v.data.push_back(static_cast<char>(nib(hex[i]) * 16 + nib(hex[i + 1])));
    }
    values.emplace(name, std::move(v));
  }
  // ok is set only after every entry has been checked and decoded.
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
