#include "update/update_runner.hpp"

#include <mutex>
#include <utility>

#include "update/installer.hpp"
#include "update/release_check.hpp"
#include "update/update_navigation.hpp"

namespace qv {

namespace {

// Sets phase checking and forgets the release, checks again and installs what
// it finds. nullopt when the check found no release (the gate has then been
// opened), else the install's failure.
std::optional<UpdateError> attempt(shell::Shell& shell, UpdateContext& update, const UpdateJob& job,
                                   const UpdateRunnerOptions& options) {
  {
    std::lock_guard<std::mutex> g(update.mutex);
    if (update.state.generation == job.generation) {
      update.state.phase = UpdatePhase::Checking;
      update.state.latest.reset();
    }
  }
  std::optional<Release> release = options.fetch_latest ? options.fetch_latest() : std::nullopt;
  if (!release) {
    if (options.finish_without_update) options.finish_without_update(shell, job.generation);
    return std::nullopt;
  }
  store_release(update, job.generation, *release);
  if (!options.install) return update_error::kInstallationFailed;
  return options.install(shell, job, *release);
}

}  // namespace

UpdateRunnerOptions default_update_runner_options(const std::shared_ptr<UpdateContext>& update) {
  UpdateRunnerOptions o;
  o.fetch_latest = &fetch_latest_release;
  o.finish_without_update = [update](shell::Shell& shell, std::uint64_t generation) {
    finish_without_update(shell, update, generation);
  };
  o.navigate = [update](shell::Shell& shell, std::uint64_t generation, const std::string& target) {
    navigate_main_window(shell, update, generation, target);
  };
  o.install = [update](shell::Shell&, const UpdateJob& job, const Release& release) {
    update::InstallOptions install;
    install.inflight = update->hooks.inflight;
    return update::install_update(*update, job.generation, release, install);
  };
  return o;
}

void run_update_job(shell::Shell& shell, UpdateContext& update, const UpdateJob& job,
                    const UpdateRunnerOptions& options) {
  if (job.navigation_target) {
    if (options.navigate) options.navigate(shell, job.generation, *job.navigation_target);
    return;
  }
  std::optional<UpdateError> failure = attempt(shell, update, job, options);
  if (!failure) return;
  if (*failure == update_error::kReleaseExpired) {
    // The release may have been replaced between the check and the download:
    // one more check, one more download, and whatever that gives is final.
    failure = attempt(shell, update, job, options);
    if (!failure) return;
  }
  std::lock_guard<std::mutex> g(update.mutex);
  if (update.state.generation != job.generation) return;
  update.state.phase = UpdatePhase::Failed;
  update.state.failure = *failure;
}

}  // namespace qv
