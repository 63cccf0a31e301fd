#pragma once
// The update gate's shared record (`UpdateState`), the update context that
// holds it with the generation counter and the pending staging clean-ups, the
// update page (its URLs and the scheme handler that serves it) and the
// page-load hook of window "main".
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

#include "update/release_check.hpp"
#include "platform/clock.hpp"
#include "platform/shell.hpp"

namespace qv {

struct InflightSites;
struct UpdateContext;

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

// The update page's URL forms. Both are recognised; this shell serves the page
// under its own scheme only, so windows are sent to the scheme form.
inline constexpr std::string_view kUpdatePageUrl = "http://quolvat-update.localhost/";
inline constexpr std::string_view kUpdatePageSchemeUrl = "quolvat-update://localhost/";
inline constexpr std::string_view kUpdateScheme = "quolvat-update";
// The offline page's URL forms.
inline constexpr std::string_view kOfflinePageUrl = "quolvat-offline://localhost/";
inline constexpr std::string_view kOfflinePageHttpUrl = "http://quolvat-offline.localhost/";
inline constexpr std::string_view kOfflineScheme = "quolvat-offline";

// The update page URL that window "main" is sent to: the scheme form, parsed
// and serialised.
const std::string& update_page_url();
// Exactly the two update page texts; no other path, query, fragment or case.
bool is_update_page_url(std::string_view url);
// Exactly the two offline page texts.
bool is_offline_page_url(std::string_view url);

// Same URL once the fragments of both are removed, or both offline pages.
bool same_url_without_fragment(std::string_view a, std::string_view b);
// `first` is an offline page and `second` too; otherwise equal tuple origins
// (an opaque origin matches nothing).
bool same_origin_or_offline(std::string_view first, std::string_view second);

// The content security policy the update page is served with.
inline constexpr std::string_view kUpdatePageCsp =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src ipc: "
    "http://ipc.localhost; frame-ancestors 'none'";

// The page-load hook of window "main": tracks the loads of the update flow's
// pending navigation and starts the release check once the update page has
// loaded in phase checking. Runs on the UI thread.
void on_main_page_load(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update, const std::string& url,
                       shell::PageLoadEvent event);

// Starts the update-check thread with the state's generation: the hooks'
// starter, else a detached thread running check_for_update that holds the
// shell and the context (nothing starts once the shell is gone).
void start_update_check(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update, std::uint64_t generation);

// Handler of the "quolvat-update" scheme.
shell::SchemeResponse serve_update_page(const shell::SchemeRequest& request);

}  // namespace qv
