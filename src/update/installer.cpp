#include "update/installer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "base/config.hpp"
#include "lookup/lookup_registry.hpp"
#include "net/http_client.hpp"
#include "platform/os.hpp"
#include "update/product_check.hpp"
#include "update/release_check.hpp"
#include "update/staging.hpp"
#include "update/update_state.hpp"
#include "web/unicode_case.hpp"
#include "web/utf8.hpp"

namespace qv::update {

namespace {

using namespace std::chrono_literals;
namespace err = update_error;

constexpr auto kReadyWait = 30s;
constexpr auto kReadyPoll = 50ms;
constexpr auto kBeforeExit = 400ms;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint64_t kWriteBackStep = 8u << 20;

// SHA-256 of a byte stream on a thread of its own, so hashing overlaps the
// download. At most kQueueLimit pieces wait at a time.
class BackgroundSha256 {
 public:
  BackgroundSha256() : worker_([this] { run(); }) {}
  ~BackgroundSha256() { stop(); }
  void update(std::string_view bytes) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return queue_.size() < kQueueLimit; });
    queue_.emplace_back(bytes);
    cv_.notify_all();
  }
  std::optional<std::string> finish() {
    stop();
    return stream_.finish();
  }

 private:
  static constexpr std::size_t kQueueLimit = 256;
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return !queue_.empty() || done_; });
      if (queue_.empty()) return;
      std::string piece = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();
      lock.unlock();
      stream_.update(piece);
      lock.lock();
    }
  }
  void stop() {
    {
      std::lock_guard lock(m_);
      done_ = true;
      cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }
  Sha256Stream stream_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool done_ = false;
  std::thread worker_;
};

// Reopens the lookup intake on every way out.
class IntakeClosed {
 public:
  explicit IntakeClosed(InflightSites& sites) : sites_(sites) {}
  ~IntakeClosed() {
    auto guard = lock_inflight_sites(sites_);
    guard.set_intake_closed(false);
  }

 private:
  InflightSites& sites_;
};

// The download into the staging folder, fed by the HTTP client's callbacks.
struct Staging {
  Staging(UpdateContext& u, const Release& r) : update(u), release(r) {}
  UpdateContext& update;
  const Release& release;
  fs::path updates;
  fs::path executable;
  std::uint64_t generation = 0;

  std::unique_lock<std::mutex> cleanups_lock;
  std::optional<fs::path> folder;  // exists from its creation on
  int installer_fd = -1;
  std::uint64_t written = 0;
  std::uint64_t synced = 0;
  // The digest of exactly the bytes written, taken while they stream in, so
  // the installer is read once; the helper hashes it again from disk.
  BackgroundSha256 digest;
  std::optional<UpdateError> error;

  ~Staging() {
    if (installer_fd >= 0) ::close(installer_fd);
  }

  // Any failure once the folder exists marks it and queues it for removal.
  UpdateError fail(UpdateError e) {
    if (installer_fd >= 0) {
      ::close(installer_fd);
      installer_fd = -1;
    }
    if (folder) {
      write_failure_file(*folder, "verification_failed");
      update.staging.folders.push_back(*folder);
    }
    return e;
  }

  // Failed folders of earlier processes whose app has ended, while no helper
  // holds this installation's lock: they would otherwise count toward the
  // limit for good.
  void remove_dead_failed_folders(const std::vector<std::string>& names) {
    auto lock = os::acquire_lock_file(update_lock_path(executable, updates));
    if (!lock) return;
    for (const std::string& name : names) {
      auto pid = parse_staging_dir_name(name);
      if (!pid || *pid == static_cast<std::uint32_t>(getpid())) continue;
      fs::path dir = updates / name;
      if (!os::check_path_kind(dir / std::string(kFailureName), os::PathKind::file)) continue;
      if (os::check_path_kind(dir / std::string(kCompleteName), os::PathKind::file)) continue;
      if (os::process_state(*pid) != os::ProcessState::ended) continue;
      remove_staging_dir(dir);
    }
    ::close(*lock);
  }

  // Listing names that count toward the limit; an error answers the failure.
  std::variant<std::vector<std::string>, UpdateError> counted_names() {
    DIR* d = ::opendir(updates.c_str());
    if (d == nullptr) return update_error_from_storage_io(errno);
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        int read_error = errno;
        ::closedir(d);
        if (read_error != 0) return update_error_from_storage_io(read_error);
        break;
      }
      std::string name = e->d_name;
      if (web::is_valid_utf8(name) && counts_as_staging_name(name)) names.push_back(name);
    }
    return names;
  }

  // Runs once the 200 head is in: makes the staging folder and opens the
  // installer file in it.
  bool prepare() {
    // Held through the download, the checks and the helper copy until the
    // folder is staged (released with this record): the retried removals, the
    // folder count and the running number stay one step, and one process
    // stages one install at a time. Only the update state is taken under it.
    cleanups_lock = std::unique_lock(update.staging.mutex);
    PendingStagingCleanups& pending = update.staging;
    // Retry due removals, keeping the ones that fail in order.
    std::deque<fs::path> kept;
    for (const fs::path& p : pending.folders) {
      if (!remove_staging_dir(p)) kept.push_back(p);
    }
    pending.folders = std::move(kept);

    auto listed = counted_names();
    if (auto* e = std::get_if<UpdateError>(&listed)) {
      error = *e;
      return false;
    }
    auto names = std::get<std::vector<std::string>>(listed);
    if (names.size() >= kMaxStagingFolders) {
      remove_dead_failed_folders(names);
      listed = counted_names();
      if (auto* e = std::get_if<UpdateError>(&listed)) {
        error = *e;
        return false;
      }
      names = std::get<std::vector<std::string>>(listed);
    }
    if (names.size() >= kMaxStagingFolders) {
      error = err::kStorageFailed;
      return false;
    }

    for (;;) {
      const std::uint64_t n = pending.next_number;
      if (n + 1 == 0) {
        error = err::kInstallationFailed;
        return false;
      }
      pending.next_number = n + 1;
      fs::path dir = updates / (std::string(kStagingPrefix) + std::to_string(static_cast<std::uint32_t>(getpid())) +
                                "-" + std::to_string(n));
      if (::mkdir(dir.c_str(), 0700) == 0) {
        folder = dir;
        break;
      }
      if (errno != EEXIST) {
        error = update_error_from_storage_io(errno);
        return false;
      }
    }
    fs::path installer = *folder / release.filename;
    // The helper runs it once it has checked it again: executable for the user alone.
    installer_fd = ::open(installer.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (installer_fd < 0) {
      error = fail(update_error_from_storage_io(errno));
      return false;
    }
    return true;
  }

  bool write(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(installer_fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = fail(update_error_from_storage_io(errno));
        return false;
      }
      digest.update(std::string_view(p, static_cast<std::size_t>(n)));
      p += n;
      left -= static_cast<std::size_t>(n);
      written += static_cast<std::uint64_t>(n);
      // Start writing back every 8 MiB, so the flush at the end has little left.
      if (written - synced >= kWriteBackStep) {
        ::sync_file_range(installer_fd, static_cast<off_t>(synced), static_cast<off_t>(written - synced),
                          SYNC_FILE_RANGE_WRITE);
        synced = written;
      }
    }
    return true;
  }

  // The steps after the body: size, digest, product checks, helper copy and
  // release.json. Answers the staging folder or the failure.
  std::optional<UpdateError> finish() {
    if (::fsync(installer_fd) != 0) return fail(update_error_from_storage_io(errno));
    advance_phase(update, generation, UpdatePhase::Downloading, UpdatePhase::Verifying);
    if (written != release.bytes) return fail(err::kSizeMismatch);
    ::close(installer_fd);
    installer_fd = -1;
    const fs::path installer = *folder / release.filename;
    auto got = digest.finish();
    if (!got) return fail(err::kVerificationFailed);
    if (release.sha256.size() != 64 || *got != release.sha256) return fail(err::kHashMismatch);
    if (!verify_product_version(executable, config::kVersion, true) ||
        !verify_product_version(installer, release.version, false)) {
      return fail(err::kProductMismatch);
    }
    const Manifest manifest = build_manifest(static_cast<std::uint32_t>(getpid()), executable, release);

    // The helper: a byte copy of the running executable, for the user alone.
    const fs::path helper = *folder / std::string(kHelperExeName);
    int in = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(update_error_from_storage_io(errno));
    int out = ::open(helper.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    int copy_error = out < 0 ? errno : 0;
    if (out >= 0) {
      std::vector<char> buf(kChunk);
      for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          copy_error = errno;
          break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
          ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            copy_error = errno;
            break;
          }
          done += w;
        }
        if (copy_error) break;
      }
      if (!copy_error && (::fchmod(out, 0700) != 0 || ::fsync(out) != 0)) copy_error = errno;
      if (::close(out) != 0 && !copy_error) copy_error = errno;
    }
    ::close(in);
    if (copy_error) return fail(update_error_from_storage_io(copy_error));
    auto exe_digest = sha256_file_at_path(executable);
    if (auto* e = std::get_if<UpdateError>(&exe_digest)) return fail(*e);
    if (auto e = verify_file_sha256(helper, std::get<std::string>(exe_digest))) return fail(*e);

    auto text = serialize_manifest(manifest);
    if (!text) return fail(err::kInstallationFailed);
    if (int e = write_new_file(*folder / std::string(kManifestName), *text)) {
      return fail(update_error_from_storage_io(e));
    }
    return std::nullopt;
  }
};

[[noreturn]] void end_process_now() {
  std::fflush(nullptr);
  ::_exit(0);
}

// Closes the lookup intake: the app is about to be replaced, so no lookup may
// be running or start. False, with the intake left open, while one runs.
bool close_lookup_intake(InflightSites& sites) {
  auto guard = lock_inflight_sites(sites);
  guard.purge_finished_sites();
  if (!guard.empty()) return false;
  guard.set_intake_closed(true);
  return true;
}

// Where the running app lives and where it stages an update, both canonical.
struct AppPlace {
  fs::path executable;
  fs::path updates;
};

// Proves the app's own place before anything is written: it runs as the
// installed "quolvat-desktop.exe" under the local app-data folder, and the
// updates folder reached through the data folder is the one reached through
// the local app-data folder, which is where the helper will look for it.
std::variant<UpdateError, AppPlace> locate_app(const InstallOptions& options) {
  auto exe_raw = options.executable ? options.executable : os::executable_path();
  if (!exe_raw) return err::kInstallationFailed;
  auto exe = canonical_path(*exe_raw);
  auto local = local_app_data_dir();
  if (!exe || !local || !path_starts_with(*exe, *local)) return err::kInstallationFailed;
  const std::string exe_name = exe->filename().string();
  if (!web::is_valid_utf8(exe_name) || exe_name != kAppExeName) return err::kInstallationFailed;
  auto data = os::data_dir();
  if (!data) return err::kInstallationFailed;

  const fs::path updates_raw = *data / "updates";
  std::error_code ec;
  fs::create_directories(updates_raw, ec);
  if (ec) return update_error_from_storage_io(ec.value());
  auto updates = canonical_path(updates_raw);
  auto updates_other = canonical_path(updates_folder(*local));
  if (!updates || !updates_other || !paths_equal(*updates, *updates_other)) return err::kInstallationFailed;
  if (!os::check_path_kind(app_data_folder(*local), os::PathKind::folder) ||
      !os::check_path_kind(updates_folder(*local), os::PathKind::folder)) {
    return err::kInstallationFailed;
  }
  return AppPlace{*exe, *updates};
}

// Downloads the installer into a new staging folder and prepares the folder
// for the helper: the installer checked for size, digest and product stamp, a
// copy of the app as the helper and release.json beside it. Answers the
// staged folder; a failure after the folder exists marks it and queues it for
// removal. The phase moves from downloading to verifying once the body is in.
std::variant<UpdateError, fs::path> stage_download(UpdateContext& update, std::uint64_t generation,
                                                   const Release& release, const AppPlace& place,
                                                   const std::string& origin) {
  http::ClientOptions client_options;  // 10 s connect, 180 s overall
  auto client = http::Client::build(client_options);
  if (!client) return err::kConnectionFailed;
  Staging staging{update, release};
  staging.updates = place.updates;
  staging.executable = place.executable;
  staging.generation = generation;
  http::Request request =
      http::get_request((origin.empty() ? std::string(config::product_origin()) : origin) + release.href);
  request.on_head = [&](const http::ResponseHead& head) -> std::size_t {
    if (head.status != 200 || !staging.prepare()) return 0;
    // One byte more than announced is written, nothing beyond it.
    return static_cast<std::size_t>(release.bytes + 1);
  };
  request.on_body = [&](std::string_view bytes) {
    if (staging.installer_fd < 0) return false;
    return staging.write(bytes);
  };
  http::Result result = client->send(request);
  std::optional<UpdateError> failed;
  if (staging.error) {
    failed = staging.error;
  } else if (!result.ok()) {
    failed = staging.folder ? staging.fail(err::kConnectionFailed) : err::kConnectionFailed;
  } else if (result.response->status == 404 || result.response->status == 410) {
    failed = err::kReleaseExpired;
  } else if (result.response->status != 200) {
    failed = err::kDownloadFailed;
  } else if (!staging.folder) {
    failed = err::kStorageFailed;
  } else {
    failed = staging.finish();
  }
  if (failed) return *failed;
  // The staging lock (taken by prepare) goes with `staging`: the folder is
  // staged.
  return *staging.folder;
}

// A staged folder whose hand-over failed: marked as the helper's fault unless
// already marked, and queued for removal.
UpdateError abandon_staged(UpdateContext& update, const fs::path& staged, UpdateError e) {
  if (!fs::exists(fs::symlink_status(staged / std::string(kFailureName)))) {
    write_failure_file(staged, "helper_start_failed");
  }
  std::lock_guard lock(update.staging.mutex);
  update.staging.folders.push_back(staged);
  return e;
}

// Open handles on the folders from the app-data folder down to the staging
// folder and on the helper, release.json and the installer. They hold what
// was checked in place until the process ends, so nothing can be swapped in
// between this process's checks and the helper's.
struct StagedPins {
  std::vector<os::Pin> pins;
  const os::Pin& helper() const { return pins[3]; }
  const os::Pin& manifest() const { return pins[4]; }
};

std::optional<StagedPins> pin_staged(const fs::path& local, const fs::path& staging_dir, const Release& release) {
  StagedPins staged;
  for (auto [path, kind] : {std::pair{app_data_folder(local), os::PathKind::folder},
                            std::pair{updates_folder(local), os::PathKind::folder},
                            std::pair{staging_dir, os::PathKind::folder},
                            std::pair{staging_dir / std::string(kHelperExeName), os::PathKind::file},
                            std::pair{staging_dir / std::string(kManifestName), os::PathKind::file},
                            std::pair{staging_dir / release.filename, os::PathKind::file}}) {
    auto pin = os::Pin::open(path, kind);
    if (!pin) return std::nullopt;
    staged.pins.push_back(std::move(*pin));
  }
  return staged;
}

// Verifies through the pins that the helper and release.json are still what
// was written: the helper the running executable byte for byte, release.json
// the manifest of this process and release. Answers release.json's digest,
// which the helper is given to check it against.
std::variant<UpdateError, std::string> verify_pinned(const StagedPins& staged, const fs::path& executable,
                                                     const Release& release) {
  auto exe_digest = sha256_file_at_path(executable);
  if (auto* e = std::get_if<UpdateError>(&exe_digest)) return *e;
  if (auto e = verify_fd_sha256(staged.helper().fd(), std::get<std::string>(exe_digest))) return *e;
  auto manifest_text = serialize_manifest(build_manifest(static_cast<std::uint32_t>(getpid()), executable, release));
  if (!manifest_text) return err::kInstallationFailed;
  std::string manifest_digest = sha256_hex(*manifest_text);
  if (auto e = verify_fd_sha256(staged.manifest().fd(), manifest_digest)) return *e;
  return manifest_digest;
}

// Waits until the helper has written "ready" whole while it still runs; false
// when it ends first or the wait runs out.
bool wait_for_helper_ready(os::Child& child, const fs::path& staging_dir, const Clock& clock) {
  const auto deadline = clock.steady_now() + kReadyWait;
  for (;;) {
    if (child.try_wait() != os::Child::State::running) return false;
    if (read_small_file(staging_dir / std::string(kReadyName), 16) == std::optional<std::string>("ready") &&
        child.try_wait() == os::Child::State::running) {
      return true;
    }
    if (clock.steady_now() >= deadline) return false;
    sleep_on(clock, kReadyPoll);
  }
}

// Starts the helper from the staged folder and hands the app over to it once
// it is ready. The helper started is the very file that was checked, run from
// its pin; it then waits for this process to end, so the process ends here
// (only a test's end_process comes back).
InstallResult start_helper_and_hand_over(UpdateContext& update, std::uint64_t generation, const Release& release,
                                         const AppPlace& place, const fs::path& staged, const Clock& clock,
                                         const InstallOptions& options) {
  auto local = local_app_data_dir();
  if (!local) return abandon_staged(update, staged, err::kInstallationFailed);
  auto staging_dir = resolve_staging_dir(staged, *local);
  if (!staging_dir) return abandon_staged(update, staged, err::kInstallationFailed);
  auto pinned = pin_staged(*local, *staging_dir, release);
  if (!pinned) return abandon_staged(update, staged, err::kInstallationFailed);
  auto verified = verify_pinned(*pinned, place.executable, release);
  if (auto* e = std::get_if<UpdateError>(&verified)) return abandon_staged(update, staged, *e);
  const std::string& manifest_digest = std::get<std::string>(verified);

  os::SpawnResult spawned =
      os::spawn_child(helper_command(*staging_dir, release, manifest_digest), *staging_dir, pinned->helper().fd());
  if (!spawned.child) {
    return abandon_staged(update, staged,
                          spawned.error == os::SpawnError::access_denied ? err::kPermissionDenied : err::kHelperFailed);
  }
  os::Child& child = *spawned.child;
  if (!wait_for_helper_ready(child, *staging_dir, clock)) {
    child.kill();
    return abandon_staged(update, staged, err::kHelperFailed);
  }

  child.detach();
  mark_restarting(update, generation);
  sleep_on(clock, kBeforeExit);
  if (options.end_process) {
    options.end_process();
  } else {
    end_process_now();  // the pins are still open here
  }
  return HandedOff{*staging_dir, std::move(pinned->pins)};
}

}  // namespace

fs::path update_lock_path(const fs::path& installed_app, const fs::path& fallback_dir) {
  std::string key(4, '\0');
  const std::uint32_t uid = os::current_uid();
  for (int i = 0; i < 4; ++i) key[static_cast<std::size_t>(i)] = static_cast<char>((uid >> (8 * i)) & 0xff);
  key += web::utf8_to_lower(installed_app.string());
  fs::path dir = os::runtime_dir().value_or(fallback_dir);
  return dir / ("3VEK-update-" + sha256_hex(key));
}

std::vector<std::string> helper_command(const fs::path& staging_dir, const Release& release,
                                        const std::string& manifest_sha256) {
  return {(staging_dir / std::string(kHelperExeName)).string(),
          "--quolvat-update-helper",
          staging_dir.string(),
          release.version,
          std::to_string(release.bytes),
          release.sha256,
          manifest_sha256};
}

InstallResult run_install(UpdateContext& update, std::uint64_t generation, const Release& release,
                          const InstallOptions& options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  auto sites_handle = options.inflight ? options.inflight : std::make_shared<InflightSites>();
  InflightSites& sites = *sites_handle;
  if (!close_lookup_intake(sites)) return err::kExecutionBusy;
  IntakeClosed reopen(sites);

  if (!validate_release(release, config::kVersion)) return err::kInstallationFailed;
  auto place = locate_app(options);
  if (auto* e = std::get_if<UpdateError>(&place)) return *e;
  auto staged = stage_download(update, generation, release, std::get<AppPlace>(place), options.origin);
  if (auto* e = std::get_if<UpdateError>(&staged)) return *e;
  advance_phase(update, generation, UpdatePhase::Verifying, UpdatePhase::Installing);
  return start_helper_and_hand_over(update, generation, release, std::get<AppPlace>(place),
                                    std::get<fs::path>(staged), clock, options);
}

UpdateError install_update(UpdateContext& update, std::uint64_t generation, const Release& release,
                           const InstallOptions& options) {
  InstallResult r = run_install(update, generation, release, options);
  if (auto* e = std::get_if<UpdateError>(&r)) return *e;
  // Only a test's end_process comes back; there is nothing left to do. The
  // hand-off in `r` keeps the pins open until the process has ended.
  end_process_now();
}

}  // namespace qv::update
