#pragma once
// The installer hand-off: turns a validated release into a running update
// helper. Refuses while lookups are in flight and keeps new ones out while it
// works, downloads the installer into a fresh staging folder, verifies it,
// copies the running executable next to it as the helper, writes the
// hand-off record, starts the helper, waits until it is ready and then ends
// the app with exit code 0 so that the helper can replace it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "platform/os.hpp"
#include "update/update_state.hpp"

namespace qv {
struct InflightSites;
}

namespace qv::update {

namespace fs = std::filesystem;

// What the install talks to; the defaults are the real ones.
struct InstallOptions {
  const Clock* clock = nullptr;                 // default: the system clock
  std::string origin;                           // default: the product origin
  std::optional<fs::path> executable;           // default: the running executable
  // The lookup service's in-flight registry; none: no lookup can run.
  std::shared_ptr<InflightSites> inflight;
  // Ends the process once the helper is ready. Default: flush and _exit(0)
  // (never exit(): the UI loop and other threads are still running).
  std::function<void()> end_process;
};

// Answered when the helper is ready and `end_process` returned (only a test's
// end_process returns). Holds the pins of the checked helper, release.json,
// installer and their folders, which stay open until the process ends.
struct HandedOff {
  fs::path staging_dir;
  std::vector<os::Pin> pins;
};
using InstallResult = std::variant<UpdateError, HandedOff>;

// The install step of the update runner for the gate of `update` (its state
// and its pending staging clean-ups). Does not return on success.
UpdateError install_update(UpdateContext& update, std::uint64_t generation, const Release& release,
                           const InstallOptions& options = {});
// The same, answering the hand-off instead of ending the process when the
// options' end_process returns.
InstallResult run_install(UpdateContext& update, std::uint64_t generation, const Release& release,
                          const InstallOptions& options);

// The helper's command line for a staging folder, release and hand-off digest.
std::vector<std::string> helper_command(const fs::path& staging_dir, const Release& release,
                                        const std::string& manifest_sha256);

// The lock file that admits one update helper per installation and user:
// "3VEK-update-" + SHA-256 over the uid (4 bytes, little-endian) and the
// lower-cased canonical app path, in the runtime folder or else `fallback_dir`.
fs::path update_lock_path(const fs::path& installed_app, const fs::path& fallback_dir);

}  // namespace qv::update
