#include "update/helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/config.hpp"
#include "platform/os.hpp"
#include "update/installer.hpp"
#include "update/product_check.hpp"
#include "update/release_check.hpp"
#include "update/staging.hpp"
#include "web/utf8.hpp"

namespace qv::update {

namespace {

using namespace std::chrono_literals;

constexpr auto kParentWait = 60s;
constexpr auto kInstallerLimit = 180s;

std::optional<std::uint64_t> parse_size(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (~0ULL - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A descriptor closed with its owner.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  OwnedFd(OwnedFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Everything the helper holds from its start checks to its end.
struct Session {
  fs::path staging;
  Manifest manifest;
  std::vector<os::Pin> pins;
  std::optional<os::Process> parent;
  std::optional<os::Pin> app_pin;  // released once the app has exited
  OwnedFd lock;  // the update lock of this installation
  fs::path installed_app;
  fs::path installer;
  RollbackPlan rollback;
};

// Reads the pinned release.json from its start, at most `max` + 1 bytes.
std::optional<std::string> read_pinned(const os::Pin& pin, std::size_t max) {
  std::string out(max + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(pin.fd(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max) return std::nullopt;
  out.resize(got);
  return out;
}

bool pin_into(std::vector<os::Pin>& pins, const fs::path& path, os::PathKind kind) {
  auto pin = os::Pin::open(path, kind);
  if (!pin) return false;
  pins.push_back(std::move(*pin));
  return true;
}

// What the start checks learn about the process and its places on the way.
struct StartFacts {
  fs::path own_exe;
  int parent_pid = 0;
  fs::path local;    // the local app-data folder
  fs::path updates;  // its updates folder
  std::size_t helper_pin = 0;
  std::vector<fs::path> ancestors;  // the install folder and its parents below `local`
};

// Who runs: this process's executable and its parent, the app that started it.
bool find_process(StartFacts& facts) {
  auto own_exe = os::executable_path();
  if (!own_exe) return false;
  auto parent_pid = os::parent_pid(static_cast<int>(getpid()));
  if (!parent_pid || *parent_pid <= 0) return false;
  facts.own_exe = *own_exe;
  facts.parent_pid = *parent_pid;
  return true;
}

// The staging folder named on the command line must resolve to a folder in
// the updates folder of the local app-data folder. The folders down to it and
// its release.json are pinned, so the record read next is the one checked.
bool pin_staging(Session& s, StartFacts& facts, const HelperArgs& args) {
  auto local = local_app_data_dir();
  if (!local) return false;
  auto staging = resolve_staging_dir(args.staging_dir, *local);
  if (!staging) return false;
  s.staging = *staging;
  facts.local = *local;
  facts.updates = updates_folder(*local);
  return pin_into(s.pins, app_data_folder(*local), os::PathKind::folder) &&
         pin_into(s.pins, facts.updates, os::PathKind::folder) && pin_into(s.pins, s.staging, os::PathKind::folder) &&
         pin_into(s.pins, s.staging / std::string(kManifestName), os::PathKind::file);
}

// The hand-off record: the bytes whose digest the app passed are the bytes
// parsed; it names a valid release newer than the app, this build as the
// current version, and the release the arguments name.
bool read_manifest(Session& s, const HelperArgs& args) {
  auto text = read_pinned(s.pins.back(), kManifestMaxBytes);
  if (!text || sha256_hex(*text) != args.manifest_sha256) return false;
  auto manifest = parse_manifest(*text);
  if (!manifest || manifest->parent_pid == 0) return false;
  const Release release{true,
                        manifest->version,
                        manifest->filename,
                        "/downloads/" + manifest->filename,
                        manifest->bytes,
                        manifest->sha256};
  if (!validate_release(release, manifest->current_version)) return false;
  s.manifest = *manifest;
  return manifest->current_version == config::kVersion && manifest->version == args.version &&
         manifest->bytes == args.bytes && manifest->sha256 == args.sha256;
}

// The staging folder was made by the process that wrote the record, and that
// process is this one's parent (never this process itself).
bool check_staging_owner(const Session& s, const StartFacts& facts) {
  auto name_pid = parse_staging_dir_name(s.staging.filename().string());
  return name_pid && *name_pid == s.manifest.parent_pid && static_cast<int>(*name_pid) == facts.parent_pid &&
         *name_pid != static_cast<std::uint32_t>(getpid());
}

// This process runs the helper copy of the staging folder, which is pinned.
bool check_helper_is_self(Session& s, StartFacts& facts) {
  const fs::path helper = s.staging / std::string(kHelperExeName);
  if (!pin_into(s.pins, helper, os::PathKind::file)) return false;
  facts.helper_pin = s.pins.size() - 1;
  auto own = canonical_path(facts.own_exe);
  return own && paths_equal(*own, helper);
}

// The app the record names is "quolvat-desktop.exe" under the local app-data
// folder, outside the updates folder, and every folder above it up to there
// is a real folder (no link leads the installer elsewhere).
bool locate_installed_app(Session& s, StartFacts& facts) {
  auto installed = canonical_path(s.manifest.current);
  if (!installed || !path_starts_with(*installed, facts.local) || path_starts_with(*installed, facts.updates) ||
      installed->filename() != kAppExeName) {
    return false;
  }
  s.installed_app = *installed;
  facts.ancestors = ancestors_under_root(installed->parent_path(), facts.local);
  if (facts.ancestors.empty()) return false;
  for (const fs::path& a : facts.ancestors) {
    if (!os::check_path_kind(a, os::PathKind::folder)) return false;
  }
  return true;
}

// The parent still runs, runs that app and belongs to this user: the helper
// replaces only the app that asked for it.
bool check_parent_is_app(Session& s, const StartFacts& facts) {
  s.parent = os::Process::open(facts.parent_pid);
  if (!s.parent || s.parent->running() != std::optional<bool>(true)) return false;
  auto image = s.parent->image_path();
  auto uid = s.parent->real_uid();
  return image && paths_equal(*image, s.installed_app) && uid == os::current_uid();
}

// The lock of this installation: one helper at a time replaces an app.
bool take_update_lock(Session& s, const StartFacts& facts) {
  auto lock = os::acquire_lock_file(update_lock_path(s.installed_app, facts.updates));
  if (!lock) return false;
  s.lock.fd = *lock;
  return true;
}

// Pins the install folders, the app (until it has exited) and the installer,
// so the files checked next are the ones the install uses.
bool pin_install(Session& s, const StartFacts& facts) {
  for (const fs::path& a : facts.ancestors) {
    if (!pin_into(s.pins, a, os::PathKind::folder)) return false;
  }
  s.app_pin = os::Pin::open(s.installed_app, os::PathKind::file);
  if (!s.app_pin) return false;
  s.installer = s.staging / s.manifest.filename;
  return pin_into(s.pins, s.installer, os::PathKind::file);
}

// The pinned files are what the app announced: the installer has the release's
// size and digest and the new version's stamp, the app the current version's
// stamp, and the helper is a byte copy of the app.
bool verify_pinned_files(const Session& s, const StartFacts& facts, const HelperArgs& args) {
  const os::Pin& installer_pin = s.pins.back();
  struct stat st {};
  if (::fstat(installer_pin.fd(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != args.bytes) return false;
  if (verify_fd_sha256(installer_pin.fd(), args.sha256)) return false;
  if (!verify_product_version(s.installer, s.manifest.version, false) ||
      !verify_product_version(s.installed_app, s.manifest.current_version, true)) {
    return false;
  }
  auto app_digest = sha256_fd(s.app_pin->fd());
  return std::holds_alternative<std::string>(app_digest) &&
         !verify_fd_sha256(s.pins[facts.helper_pin].fd(), std::get<std::string>(app_digest));
}

// The checks before the helper does anything: they prove where it runs, who
// started it and what it was given, in this order (later checks rely on what
// earlier ones proved and pinned). nullopt refuses the start; nothing is
// written then.
std::optional<Session> start_checks(const HelperArgs& args) {
  Session s;
  StartFacts facts;
  if (!find_process(facts) || !pin_staging(s, facts, args) || !read_manifest(s, args) ||
      !check_staging_owner(s, facts) || !check_helper_is_self(s, facts) || !locate_installed_app(s, facts) ||
      !check_parent_is_app(s, facts) || !take_update_lock(s, facts) || !pin_install(s, facts) ||
      !verify_pinned_files(s, facts, args)) {
    return std::nullopt;
  }
  return s;
}

// Creates "ready" whole: a temporary file, flushed, renamed to "ready" only
// when no "ready" exists yet.
bool write_ready(const fs::path& staging) {
  const fs::path temp = staging / ".ready.tmp";
  if (write_new_file(temp, "ready") != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  const fs::path ready = staging / std::string(kReadyName);
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, ready.c_str(), RENAME_NOREPLACE) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// The termination signal that came while held; 0 when none did.
volatile sig_atomic_t g_held_signal = 0;

extern "C" void hold_termination_signal(int sig) {
  if (g_held_signal == 0) g_held_signal = sig;
}

// Holds SIGTERM and SIGHUP back while it lives. From "ready" on the app ends
// and the install goes ahead: a logout or a kill in the middle must not skip
// the rollback. A signal that comes meanwhile is noted (by a handler, which
// works whichever thread of the process takes it) and raised again once the
// holder ends and the earlier handling is back.
class TerminationHeld {
 public:
  TerminationHeld() {
    struct sigaction note {};
    note.sa_handler = hold_termination_signal;
    sigemptyset(&note.sa_mask);
    note.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &note, &term_before_);
    ::sigaction(SIGHUP, &note, &hup_before_);
  }
  ~TerminationHeld() {
    ::sigaction(SIGTERM, &term_before_, nullptr);
    ::sigaction(SIGHUP, &hup_before_, nullptr);
    if (const int sig = g_held_signal) {
      g_held_signal = 0;
      ::raise(sig);
    }
  }
  TerminationHeld(const TerminationHeld&) = delete;
  TerminationHeld& operator=(const TerminationHeld&) = delete;

 private:
  struct sigaction term_before_ {};
  struct sigaction hup_before_ {};
};

int roll_back(Session& s, std::string_view word, const Clock& clock) {
  const bool restored = restore_previous_install(s.rollback, word, clock);
  write_failure_file(s.staging, restored ? std::string(word) : std::string(word) + "\nprevious_app_restart_failed");
  return 1;
}

// Saves what a rollback puts back: copies of the app and its uninstaller
// (what the installer may overwrite) and the uninstall values.
bool prepare_rollback(Session& s) {
  auto app_backup = backup_file(s.installed_app, s.staging);
  if (!app_backup) return false;
  s.rollback.backups.push_back(*app_backup);
  const fs::path uninstaller = s.installed_app.parent_path() / "uninstall.exe";
  struct stat st {};
  if (::lstat(uninstaller.c_str(), &st) == 0) {
    auto b = backup_file(uninstaller, s.staging);
    if (!b) return false;
    s.rollback.backups.push_back(*b);
  }
  auto store = os::uninstall_store_path();
  if (!store) return false;
  s.rollback.store_path = *store;
  s.rollback.saved = save_store_values(*store);
  if (!s.rollback.saved) return false;
  s.rollback.installed_app = s.installed_app;
  s.rollback.current_version = s.manifest.current_version;
  return true;
}

// Tells the app the helper is ready and waits for it to exit. Termination
// signals are held from before "ready" can be seen until the helper has done
// all it will do: once the app ends, the install or its rollback must finish.
bool take_over_from_app(Session& s, const Clock& clock, std::optional<TerminationHeld>& held) {
  held.emplace();
  if (!write_ready(s.staging) || !wait_for_parent_exit(*s.parent, clock)) return false;
  s.app_pin.reset();
  return true;
}

// Runs the checked installer from its pin, checks the installed product and
// starts it; any failure rolls back to the previous app. Answers the exit code.
int install_and_restart(Session& s, const Clock& clock) {
  if (!run_installer(s.installer, s.pins.back().fd(), s.installed_app.parent_path(), s.staging, clock)) {
    return roll_back(s, "installation_failed", clock);
  }
  if (!os::check_path_kind(s.installed_app, os::PathKind::file) ||
      !verify_product_version(s.installed_app, s.manifest.version, true)) {
    return roll_back(s, "installed_product_mismatch", clock);
  }
  if (!launch_and_confirm_alive(s.installed_app, {}, s.installed_app.parent_path(), clock)) {
    return roll_back(s, "restart_failed", clock);
  }
  return 0;
}

// The helper's work once its start checks passed. Answers the exit code: 0
// only once "complete" (this helper's pid) marks the staging folder as done.
int run_session(Session& s, const Clock& clock, std::optional<TerminationHeld>& held) {
  if (!prepare_rollback(s)) return 1;
  if (!take_over_from_app(s, clock, held)) {
    write_failure_file(s.staging, "parent_exit_failed");
    return 1;
  }
  if (const int code = install_and_restart(s, clock); code != 0) return code;
  if (write_new_file(s.staging / std::string(kCompleteName), std::to_string(getpid())) != 0) {
    write_failure_file(s.staging, "cleanup_failed");
    return 1;
  }
  return 0;
}

}  // namespace

bool wait_for_parent_exit(const os::Process& parent, const Clock& clock) {
  const auto deadline = clock.steady_now() + kParentWait;
  for (;;) {
    auto running = parent.running();
    if (!running) return false;
    if (!*running) return true;
    if (clock.steady_now() >= deadline) return false;
    sleep_on(clock, 50ms);
  }
}

bool run_installer(const fs::path& installer, int installer_fd, const fs::path& install_folder,
                   const fs::path& staging, const Clock& clock) {
  std::string folder = install_folder.string();
  if (folder.rfind("\\\\?\\", 0) == 0) folder.erase(0, 4);
  // The folder goes into one argument verbatim; an installer that reads its
  // command line as one text would split it at these characters.
  if (folder.find_first_of("\"\r\n") != std::string::npos) return false;
  os::SpawnResult spawned =
      os::spawn_child({installer.string(), "/S", "/UPDATE", "/NS", "/D=" + folder}, staging, installer_fd);
  if (!spawned.child) return false;
  int code = 0;
  WaitResult waited = wait_for_exit_until(*spawned.child, clock, kInstallerLimit, &code);
  bool ok = false;
  if (waited == WaitResult::exited) {
    ok = os::replace_file_atomically(staging / std::string(kInstallerExitName), std::to_string(code), 0600) &&
         code == 0;
  }
  spawned.child->kill();  // a no-op once reaped
  return ok;
}

std::optional<HelperArgs> parse_helper_args(const std::vector<std::string>& args) {
  if (args.size() != 6 || args[0] != "--quolvat-update-helper") return std::nullopt;
  if (args[1].empty()) return std::nullopt;
  if (!web::is_valid_utf8(args[2])) return std::nullopt;
  if (!web::is_valid_utf8(args[3])) return std::nullopt;
  auto size = parse_size(args[3]);
  if (!size) return std::nullopt;
  if (!web::is_valid_utf8(args[4]) || !web::is_valid_utf8(args[5])) return std::nullopt;
  if (!parse_version_triple(args[2])) return std::nullopt;
  if (*size < 1 || *size > kReleaseMaxInstallerBytes) return std::nullopt;
  if (!is_lower_hex_digest(args[4]) || !is_lower_hex_digest(args[5])) return std::nullopt;
  return HelperArgs{args[1], args[2], *size, args[4], args[5]};
}

int run_update_helper(const std::vector<std::string>& args, const HelperOptions& options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  auto parsed = parse_helper_args(args);
  if (!parsed) return 1;
  fs::path staging;
  int code = 1;
  std::optional<TerminationHeld> held;
  {
    auto session = start_checks(*parsed);
    if (!session) return 1;
    staging = session->staging;
    code = run_session(*session, clock, held);
  }  // the session ends: handles, pins and the lock are released
  if (code != 0 && !fs::exists(fs::symlink_status(staging / std::string(kFailureName)))) {
    write_failure_file(staging, "verification_failed");
  }
  return code;
}

}  // namespace qv::update
