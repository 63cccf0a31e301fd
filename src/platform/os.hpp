#pragma once
// The operating-system layer: what the app needs from the OS, behind plain
// functions with a Linux implementation in platform/posix.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::os {

// The app's data folder: $XDG_DATA_HOME (else ~/.local/share) joined with the
// identifier "kr.quolvat.desktop". nullopt when neither can be determined.
std::optional<std::filesystem::path> data_dir();

// Makes every file and folder the process creates from now on private to the
// user, whatever the umask it was started with: adds 077 to the umask (the
// webview's own processes inherit it). Called once at start, before any thread.
void keep_new_files_private();
// The umask the process was started with (before keep_new_files_private):
// programs the app starts for the user get it back.
mode_t user_umask();

// Full path of the running executable (readlink /proc/self/exe).
std::optional<std::filesystem::path> executable_path();

// Starts `argv[0]` with the argument vector `argv` (no shell). Returns the
// child's pid, or nullopt when it could not be started.
std::optional<int> spawn(const std::vector<std::string>& argv);

enum class ReadStatus { ok, too_large, failed };
// Reads the open descriptor `fd` from where it stands to its end into `out`
// (what `out` held is replaced), reading again when a signal interrupts a
// read. too_large as soon as more than `max_bytes` have arrived (`out` then
// holds what was read so far); failed on a read error.
ReadStatus read_descriptor(int fd, std::size_t max_bytes, std::string& out);

}  // namespace qv::os

// ---------------------------------------------------------------------------
// What the updater needs from the OS: processes, the user, file pins, a lock
// file, atomic replacement and the per-user key-value store.

namespace qv::os {

// $XDG_DATA_HOME (a relative one is ignored), else ~/.local/share: the folder
// that data_dir() joins with the identifier. nullopt when neither is known.
std::optional<std::filesystem::path> data_root();

// The real uid of the own process.
std::uint32_t current_uid();

// The parent process id of `pid` (/proc/PID/stat); nullopt when unknown.
std::optional<int> parent_pid(int pid);

// A process known by a pidfd: its id cannot be taken over by another process
// while this handle is open and the process has not ended.
class Process {
 public:
  Process() = default;
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Opens `pid`. nullopt when no such process exists (errno ESRCH) or it cannot
  // be opened; `no_such_process` tells the two apart.
  static std::optional<Process> open(int pid, bool* no_such_process = nullptr);

  int pid() const { return pid_; }
  int fd() const { return fd_; }
  // True while the process has not ended (a zero-time wait on the pidfd).
  // nullopt when the wait itself fails.
  std::optional<bool> running() const;
  // Waits up to `timeout` for the process to end; true when it has.
  bool wait_ended(std::chrono::milliseconds timeout) const;
  // The canonical path of the process's image (/proc/PID/exe), read while the
  // process is known to be alive. nullopt when it cannot be read or the
  // process ended meanwhile.
  std::optional<std::filesystem::path> image_path() const;
  // The real uid of the process (/proc/PID/status), read while it is alive.
  std::optional<std::uint32_t> real_uid() const;

 private:
  int pid_ = 0;
  int fd_ = -1;
};

enum class ProcessState { running, ended, undetermined };
// Whether the process with this id still runs: 0 and unreadable ids are
// undetermined, a missing process has ended.
ProcessState process_state(std::uint32_t pid);

// A child process started by spawn_child. Its handle is released by detach()
// or when it is destroyed (the child then keeps running).
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }
  enum class State { running, exited, error };
  // Non-blocking: running, or exited (reaped) with its exit code (128 + signal
  // for a child ended by a signal), or error.
  State try_wait(int* exit_code = nullptr);
  // Ends the child's process group with SIGKILL and reaps the child.
  void kill();
  // Forgets the child without ending it.
  void detach();

 private:
  friend struct ChildAccess;
  int pid_ = 0;
  bool reaped_ = true;
};

enum class SpawnError { access_denied, other };
struct SpawnResult {
  std::optional<Child> child;
  SpawnError error = SpawnError::other;
};
// Starts a program with the argument vector `argv` and the app's environment,
// in a session of its own, with standard input, output and error on
// /dev/null, no other inherited descriptor, no blocked or handled signal, the
// user's own umask (user_umask) and `working_dir` as its working folder. No
// shell sees any argument. The program is the file open at `program_fd`
// (execveat), so a file renamed over its path meanwhile is never run; without
// one (-1) it is `argv[0]`, a path never looked up in $PATH.
SpawnResult spawn_child(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                        int program_fd = -1);

// --- Paths ----------------------------------------------------------------------

enum class PathKind { folder, file };
// The path's own entry (not following a link) exists and is of that kind; a
// symbolic link is neither.
bool check_path_kind(const std::filesystem::path& path, PathKind kind);

// An open handle on a proved path: a folder is held with O_PATH, a file open
// for reading, both opened with O_NOFOLLOW after an lstat, and the device and
// inode compared so that an entry swapped in between is refused.
class Pin {
 public:
  Pin() = default;
  Pin(Pin&&) noexcept;
  Pin& operator=(Pin&&) noexcept;
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  ~Pin();

  static std::optional<Pin> open(const std::filesystem::path& path, PathKind kind);
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // The path still names the pinned entry (same device and inode, no link).
  bool still_at_path() const;
  void close();

 private:
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::filesystem::path path_;
};

// Writes `bytes` to a new temporary file beside `target` with `mode`, flushes
// it to disk, renames it over `target` and flushes the folder. False (and no
// trace left) on any error.
bool replace_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode);
// The same with the content of `source_fd`, read from its start in 8 KiB pieces.
bool replace_file_with_copy(const std::filesystem::path& target, int source_fd, mode_t mode);

// An exclusive flock on `path` (created 0600, never through a link), held
// until the returned descriptor is closed. nullopt when another holder has it
// or the file cannot be opened.
std::optional<int> acquire_lock_file(const std::filesystem::path& path);

// The folder for per-user lock files: $XDG_RUNTIME_DIR when it is an absolute
// folder owned by the user, else nullopt.
std::optional<std::filesystem::path> runtime_dir();

// --- Per-user key-value store ------------------------------------------------
// The uninstall values of the product, kept in one small JSON file that is
// always replaced whole: {"<name>":{"type":<u32>,"data":"<hex bytes>"},...}.

struct StoredValue {
  std::uint32_t type = 0;
  std::string data;  // raw bytes
  bool operator==(const StoredValue&) const = default;
};
using StoredValues = std::map<std::string, StoredValue>;

enum class StoreStatus { ok, absent, invalid, unreadable };
struct StoreRead {
  StoreStatus status = StoreStatus::unreadable;
  StoredValues values;
};
// Reads the store. absent: no store file (the key does not exist); invalid: a
// file that is not a whole store (truncated, wrong shape); unreadable: an I/O
// error or a file larger than 1 MiB.
StoreRead read_store(const std::filesystem::path& path);
// Replaces the store with `values` atomically (mode 0600).
bool write_store(const std::filesystem::path& path, const StoredValues& values);
// The store's text for `values` (keys in ascending order).
std::string store_text(const StoredValues& values);

// The product's uninstall store: the data folder's "uninstall-3VEK.json".
std::optional<std::filesystem::path> uninstall_store_path();

}  // namespace qv::os
