#pragma once
// The update runner: the worker that start_update starts on its own thread.
// In phase required or failed it checks the release again, records it and
// hands it to the install step; a release that expired between the check and
// the download gets exactly one more attempt. After a failed navigation it
// only repeats the update navigation of window "main".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.hpp"
#include "update/update_state.hpp"

namespace qv {

// What start_update hands over: a navigation target when the command repeats
// a failed navigation, and the generation the command took.
struct UpdateJob {
  std::optional<std::string> navigation_target;
  std::uint64_t generation = 0;
};

// The install step: turns a validated release into a running update helper.
// It does not come back when it succeeds (the process ends); otherwise it
// answers the failure to record.
using InstallUpdate = std::function<UpdateError(shell::Shell&, const UpdateJob&, const Release&)>;

// The runner's collaborators; default_update_runner_options() gives the real
// ones for a context.
struct UpdateRunnerOptions {
  std::function<std::optional<Release>()> fetch_latest;
  std::function<void(shell::Shell&, std::uint64_t generation)> finish_without_update;
  std::function<void(shell::Shell&, std::uint64_t generation, const std::string& target)> navigate;
  InstallUpdate install;
};
UpdateRunnerOptions default_update_runner_options(const std::shared_ptr<UpdateContext>& update);

// Thread body; returns when the job has ended (an install that succeeds ends
// the process instead).
void run_update_job(shell::Shell& shell, UpdateContext& update, const UpdateJob& job,
                    const UpdateRunnerOptions& options);

}  // namespace qv
