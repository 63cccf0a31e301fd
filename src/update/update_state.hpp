#pragma once
// The update gate's shared record (`UpdateState`) and the update context that
// holds it with the generation counter and the pending staging clean-ups, with
// the transitions of the state that more than one part of the update makes.
// Every other part of the update (page, release check, navigation, runner,
// installer) works on these, so they stand below all of them.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/shell.hpp"

namespace qv {

struct InflightSites;

// The record the release endpoint answers.
struct Release {
  bool ok = false;
  std::string version;
  std::string filename;
  std::string href;
  std::uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const Release&) const = default;
};

enum class UpdatePhase : std::uint8_t {
  Checking = 0,
  Required = 1,
  Downloading = 2,
  Verifying = 3,
  Installing = 4,
  Restarting = 5,
  Failed = 6,
  Ready = 7,
};

// The word the page understands: "checking", "required", ...
std::string_view update_phase_word(UpdatePhase phase);

// The failure descriptor: stage, code and whether a retry is offered.
struct UpdateError {
  std::string_view stage;
  std::string_view code;
  bool retryable = true;
  bool operator==(const UpdateError&) const = default;
};

// Every failure the updater records is one of these.
namespace update_error {
inline constexpr UpdateError kConnectionFailed{"download", "connection_failed", true};
inline constexpr UpdateError kReleaseExpired{"download", "release_expired", true};
inline constexpr UpdateError kDownloadFailed{"download", "download_failed", true};
inline constexpr UpdateError kSizeMismatch{"verification", "size_mismatch", true};
inline constexpr UpdateError kHashMismatch{"verification", "hash_mismatch", true};
inline constexpr UpdateError kVerificationFailed{"verification", "verification_failed", true};
inline constexpr UpdateError kProductMismatch{"verification", "product_mismatch", true};
inline constexpr UpdateError kInstallationFailed{"installation", "installation_failed", true};
inline constexpr UpdateError kStorageFailed{"installation", "storage_failed", true};
inline constexpr UpdateError kExecutionBusy{"installation", "execution_busy", true};
inline constexpr UpdateError kHelperFailed{"installation", "helper_failed", true};
inline constexpr UpdateError kRestartFailed{"installation", "restart_failed", true};
inline constexpr UpdateError kPermissionDenied{"installation", "permission_denied", false};
inline constexpr UpdateError kNavigationFailed{"navigation", "navigation_failed", true};
}  // namespace update_error

// One navigation of window "main" started by the update flow.
struct PendingNavigation {
  std::string target;  // serialised URL "main" was sent to
  Clock::SteadyTime started_at{};
  std::optional<std::string> loaded_url;  // the matching page-load start's URL
  std::uint64_t document = 0;
  bool load_finished = false;
  bool check_sent = false;
};

// The update gate's state. Always read and written under
// UpdateContext::mutex.
struct UpdateState {
  std::string return_to;  // serialised URL of the page to return to
  std::optional<Release> latest;
  std::optional<PendingNavigation> pending_navigation;
  std::optional<UpdateError> failure;
  std::uint64_t generation = 0;
  bool started = false;  // the release check of this state has been started
  UpdatePhase phase = UpdatePhase::Checking;
};

// Starts the release check of `generation` (the real one runs it on a thread
// of its own).
using UpdateCheckStarter = std::function<void(shell::Shell&, std::uint64_t generation)>;
// Starts the update runner for start_update (target: a navigation retry).
using UpdateRunnerStarter =
    std::function<void(shell::Shell&, std::optional<std::string> target, std::uint64_t generation)>;

// How the update gate reaches the rest of the process, fixed when its context
// is made. An empty starter means the real thread.
struct UpdateHooks {
  UpdateCheckStarter start_check;
  UpdateRunnerStarter start_runner;
  std::vector<std::string> arguments;  // the process's command line
  // The lookup service's in-flight registry, whose intake an install closes
  // (the app's, handed down by `run`).
  std::shared_ptr<InflightSites> inflight;
};

namespace update {
// Staging folders of this process whose removal is still due, and the running
// number for new staging folder names.
struct PendingStagingCleanups {
  std::mutex mutex;
  std::deque<std::filesystem::path> folders;
  std::uint64_t next_number = 0;
};
}  // namespace update

// The update side of the app, made once by `run` (in the app context) and
// handed down to the command router, the setup hook, the update page, the
// runner and the installer; tests make their own. Every update thread holds it
// (and the shell) for as long as it runs.
struct UpdateContext {
  UpdateContext(std::weak_ptr<shell::Shell> shell, UpdateHooks hooks);
  UpdateContext(const UpdateContext&) = delete;
  UpdateContext& operator=(const UpdateContext&) = delete;

  // Takes the next number of the generation counter (starts at 1): the value
  // before an atomic increment. Also yields document ids.
  std::uint64_t take_generation();

  // The shell the update threads run on. Held weakly: the shell's command
  // handler and window hooks hold this context. A thread takes it when it
  // starts and keeps it until it ends.
  const std::weak_ptr<shell::Shell> shell;
  const UpdateHooks hooks;  // read without the lock
  std::mutex mutex;
  UpdateState state;  // under `mutex`
  // Has its own lock (see the installer for the one nesting).
  update::PendingStagingCleanups staging;

 private:
  std::atomic<std::uint64_t> next_generation_{1};
};

// A context whose state is fresh (see start_update_state) for `return_to`.
std::shared_ptr<UpdateContext> make_update_context(std::weak_ptr<shell::Shell> shell, UpdateHooks hooks = {},
                                                   std::string return_to = {});

// Replaces the state with a fresh one under the lock: phase checking, check
// not started, a new generation, `return_to`.
void start_update_state(UpdateContext& update, std::string return_to);

// When the generation still matches: latest = the release, phase downloading.
void store_release(UpdateContext& update, std::uint64_t generation, Release release);
// When the generation still matches and the phase is `from`: phase `to`. An
// install moves on this way, so a newer generation's state is never touched.
void advance_phase(UpdateContext& update, std::uint64_t generation, UpdatePhase from, UpdatePhase to);
// When the generation still matches and the phase is installing: restarting.
void mark_restarting(UpdateContext& update, std::uint64_t generation);

}  // namespace qv
