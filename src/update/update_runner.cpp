#include "update/update_runner.hpp"

#include <mutex>
#include <utility>

#include "update/installer.hpp"
#include "update/update_navigation.hpp"

namespace qv {

namespace {

// Sets phase checking and forgets the release, checks again and installs what
// it finds. nullopt when the check found no release (the gate has then been
// opened), else the install's failure.
std::optional<UpdateError> attempt(shell::Shell& shell, const UpdateJob& job, const UpdateRunnerOptions& options) {
  auto managed = update_state();
  {
    std::lock_guard<std::mutex> g(managed->mutex);
    if (managed->state.generation == job.generation) {
      managed->state.phase = UpdatePhase::Checking;
      managed->state.latest.reset();
    }
  }
  std::optional<Release> release = options.fetch_latest ? options.fetch_latest() : std::nullopt;
  if (!release) {
    if (options.finish_without_update) options.finish_without_update(shell, job.generation);
    return std::nullopt;
  }
  store_release(job.generation, *release);
  if (!options.install) return update_error::kInstallationFailed;
  return options.install(shell, job, *release);
}

}  // namespace

UpdateRunnerOptions default_update_runner_options() {
  UpdateRunnerOptions o;
  o.fetch_latest = &fetch_latest_release;
  o.finish_without_update = [](shell::Shell& shell, std::uint64_t generation) {
    finish_without_update(shell, generation);
  };
  o.navigate = &navigate_main_window;
  o.install = [](shell::Shell&, const UpdateJob& job, const Release& release) {
    update::InstallOptions install;
    install.inflight = update_state()->hooks.inflight;
    return update::install_update(job.generation, release, install);
  };
  return o;
}

void store_release(std::uint64_t generation, Release release) {
  auto managed = update_state();
  std::lock_guard<std::mutex> g(managed->mutex);
  if (managed->state.generation != generation) return;
  managed->state.latest = std::move(release);
  managed->state.phase = UpdatePhase::Downloading;
}

void mark_restarting(std::uint64_t generation) {
  auto managed = update_state();
  std::lock_guard<std::mutex> g(managed->mutex);
  if (managed->state.generation == generation && managed->state.phase == UpdatePhase::Installing) {
    managed->state.phase = UpdatePhase::Restarting;
  }
}

void run_update_job(shell::Shell& shell, const UpdateJob& job, const UpdateRunnerOptions& options) {
  if (job.navigation_target) {
    if (options.navigate) options.navigate(shell, job.generation, *job.navigation_target);
    return;
  }
  std::optional<UpdateError> failure = attempt(shell, job, options);
  if (!failure) return;
  if (*failure == update_error::kReleaseExpired) {
    // The release may have been replaced between the check and the download:
    // one more check, one more download, and whatever that gives is final.
    failure = attempt(shell, job, options);
    if (!failure) return;
  }
  auto managed = update_state();
  std::lock_guard<std::mutex> g(managed->mutex);
  if (managed->state.generation != job.generation) return;
  managed->state.phase = UpdatePhase::Failed;
  managed->state.failure = *failure;
}

}  // namespace qv
