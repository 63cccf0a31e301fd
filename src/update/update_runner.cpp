#include "update/update_runner.hpp"

#include <mutex>
#include <utility>

#include "base/config.hpp"
#include "net/http_client.hpp"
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
  o.install = &request_installer;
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

UpdateError request_installer_at(const std::string& url) {
  auto client = http::Client::build(http::ClientOptions{});
  if (!client) return update_error::kConnectionFailed;
  http::Request request = http::get_request(url);
  // Only the status decides here; the body is not kept.
  request.max_body_bytes = 0;
  http::Result result = client->send(request);
  if (!result.ok()) return update_error::kConnectionFailed;
  const int status = result.response->status;
  if (status == 404 || status == 410) return update_error::kReleaseExpired;
  if (status != 200) return update_error::kDownloadFailed;
  return update_error::kInstallationFailed;
}

UpdateError request_installer(shell::Shell&, const UpdateJob&, const Release& release) {
  return request_installer_at(std::string(config::product_origin()) + release.href);
}

}  // namespace qv
