#pragma once
// The release check: at every start, once the update page has loaded in phase
// checking, ask the product origin for the latest Windows release and decide
// the update gate (required / failed / ready). Also reads the two switches with
// which a rolled-back update restarts the previous app.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "update/update_state.hpp"

namespace qv {

inline constexpr std::string_view kReleasePath = "/api/app/latest?platform=windows";
inline constexpr std::size_t kReleaseMaxBytes = 16384;
inline constexpr std::uint64_t kReleaseMaxInstallerBytes = 268435456;
inline constexpr std::chrono::milliseconds kReleaseRequestTimeout{5000};
inline constexpr std::string_view kUpdateFailedSwitch = "--quolvat-update-failed";

// What the check needs from the outside world; the defaults are the real ones.
struct UpdateCheckIo {
  std::function<std::optional<Release>()> fetch;         // default: fetch_latest_release
  std::function<bool()> online;                           // default: is_online
  std::function<std::vector<std::string>()> arguments;    // default: the command line the update context was made with
  // Sends window "main" to the gate's target with the update navigation. Not
  // set: the window stays where it is (on the update page).
  std::function<void(shell::Shell&, std::uint64_t generation, const std::string& target)> navigate;
};
// The real ones, for the gate of `update`.
UpdateCheckIo default_update_check_io(const std::shared_ptr<UpdateContext>& update);

// Body of the update-check thread that the update page's load starts (phase
// checking, check not yet started) with the state's generation at that moment.
// Blocks on the network; never call it on the UI thread.
void check_for_update(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update, std::uint64_t generation);
void check_for_update(shell::Shell& shell, UpdateContext& update, std::uint64_t generation, const UpdateCheckIo& io);

// Opens the gate without an update: probes the product host, sets phase ready
// and sends window "main" to the page to return to (or the offline page).
void finish_without_update(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update,
                           std::uint64_t generation);
void finish_without_update(shell::Shell& shell, UpdateContext& update, std::uint64_t generation,
                           const UpdateCheckIo& io);

// Where the open gate sends window "main": the page to return to when the
// product host answered the probe, else the offline page.
std::string gate_target(bool online, const std::string& return_to);

// The latest release when the endpoint answers a valid, newer record.
std::optional<Release> fetch_latest_release();

// The product origin's release URL (always https).
std::string release_url();

// Limits of one release request; the defaults are the shipped ones.
struct ReleaseFetchLimits {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout = kReleaseRequestTimeout;
};

// Fetches and validates the release record at `url` (any http(s) URL).
std::optional<Release> fetch_release_from(const std::string& url, const ReleaseFetchLimits& limits = {});

// Reads a release record body: a JSON object with the six keys (others ignored;
// a missing, repeated or mistyped key refuses it) or an array of the six values.
std::optional<Release> parse_release(std::string_view body);

bool validate_release(const Release& release, std::string_view running_version);

// "major.minor.patch", each part 1 to 5 ASCII digits.
std::optional<std::array<std::uint32_t, 3>> parse_version_triple(std::string_view text);

// Sets phase/latest/failure from a check result; the caller holds the state's
// lock and has compared the generation.
void apply_release_check(UpdateState& state, std::optional<Release> release, bool update_failed);

// The failure a rolled-back update restarted with: the first of the known
// "--quolvat-update-error=" switches in `args`, else installation_failed.
UpdateError failure_from_switches(const std::vector<std::string>& args);
// True when one argument is exactly "--quolvat-update-failed".
bool has_update_failed_switch(const std::vector<std::string>& args);

}  // namespace qv
