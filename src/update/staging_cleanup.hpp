#pragma once
// The staging clean-up: at every start a detached thread removes the staging
// folders of completed updates that installed the running version into the
// running executable, once their helper process has ended. Folders of failed
// or foreign updates are left alone.
#include <filesystem>
#include <optional>

#include "platform/clock.hpp"

namespace qv::update {

struct CleanupOptions {
  const Clock* clock = nullptr;                          // default: the system clock
  std::optional<std::filesystem::path> executable;       // default: the running executable
  int passes = 15;
};

// The thread body that `run` starts: clean_completed_staging with the defaults.
void cleanup_thread_main();
// `passes` passes, each after a 2 s sleep; every failure is silent.
void clean_completed_staging(const CleanupOptions& options = {});
// One pass without the sleep.
void clean_staging_pass(const std::optional<std::filesystem::path>& executable);

}  // namespace qv::update
