/*
 * Fetches the release record from the product origin and parses it from a JSON object or a
 * six-element array. It checks the record against the running version, then turns the result into
 * the update gate's phase. check_for_update runs off the UI thread: it calls io.fetch without
 * holding the lock, then takes update.mutex and drops its result if the state's generation has
 * moved on since the check began. With no valid newer release it hands off to
 * finish_without_update, which probes connectivity before locking, sets Ready and navigates after
 * unlocking. With a release, the restart switches from a rolled-back update choose between
 * Required and Failed.
 */
#include "update/release_check.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/assets.hpp"
#include "base/config.hpp"
#include "base/json_text.hpp"
#include "net/http_client.hpp"
#include "update/online_probe.hpp"
#include "update/page_urls.hpp"
#include "update/update_navigation.hpp"

namespace qv {

namespace {


std::string product_origin_text() { return std::string(origin_of("product")); }

// An empty string passes; validate_release checks the 64-character length separately.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads the six fields from the object or array form; nullopt on a missing
// field or a value of the wrong type.
std::optional<Release> release_from_json(const nlohmann::json& v) {
  // Both forms fill the same slots in kKeys order, so the array form is positional: [ok, version,
  // filename, href, bytes, sha256]. The pointers point into v and are read only while v is alive.
  const nlohmann::json* f[6] = {};
  static constexpr const char* kKeys[6] = {"ok", "version", "filename", "href", "bytes", "sha256"};
  if (v.is_object()) {
    for (int i = 0; i < 6; ++i) {
      auto it = v.find(kKeys[i]);
      if (it == v.end()) return std::nullopt;
      f[i] = &*it;
    }
  } else if (v.is_array()) {
    // An array of any other length is refused rather than read in part.
    if (v.size() != 6) return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i) f[i] = &v[i];
  } else {
    return std::nullopt;
  }
  if (!f[0]->is_boolean()) return std::nullopt;
  for (int i : {1, 2, 3, 5}) {
    if (!f[i]->is_string()) return std::nullopt;
  }
  // Only a non-negative integer that fits 64 bits parses as number_unsigned.
  if (!f[4]->is_number_unsigned()) return std::nullopt;
  Release r;
  r.ok = f[0]->get<bool>();
  r.version = f[1]->get<std::string>();
  r.filename = f[2]->get<std::string>();
  r.href = f[3]->get<std::string>();
  r.bytes = f[4]->get<std::uint64_t>();
  r.sha256 = f[5]->get<std::string>();
  return r;
}

}  // namespace

bool has_update_failed_switch(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kUpdateFailedSwitch) != args.end();
}

// Arguments are scanned in order and the first one matching any known error switch wins, whatever
// the order of the checks inside. An unknown error value, or no error switch at all, gives
// installation failed.
UpdateError failure_from_switches(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--quolvat-update-error=restart_failed") return update_error::kRestartFailed;
    if (a == "--quolvat-update-error=product_mismatch") return update_error::kProductMismatch;
    if (a == "--quolvat-update-error=permission_denied") return update_error::kPermissionDenied;
  }
  return update_error::kInstallationFailed;
}

// ---------------------------------------------------------------------------
// Release record

std::optional<std::array<std::uint32_t, 3>> parse_version_triple(std::string_view text) {
  std::array<std::uint32_t, 3> out{};
  std::size_t part = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part >= 3 || piece.empty() || piece.size() > 5) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    out[part++] = n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 3) return std::nullopt;
  return out;
}

bool validate_release(const Release& release, std::string_view running_version) {
  const auto latest = parse_version_triple(release.version);
  if (!latest) return false;
  const auto running = parse_version_triple(running_version);
  if (!running) return false;
  if (!release.ok) return false;
  if (!(*latest > *running)) return false;  // lexicographic: major, minor, patch
  // The range is inclusive: 1 up to and including kReleaseMaxInstallerBytes.
  if (release.bytes < 1 || release.bytes > kReleaseMaxInstallerBytes) return false;
  // Filename and href are rebuilt from the record's own version and compared byte for byte. A
  // record can therefore only name the installer for its own version under /downloads/. Example:
  // version 2.0.1 needs filename "<prefix>_2.0.1_x64-setup.exe" and href "/downloads/" plus that
  // filename.
  if (release.filename != "3VEK_" + release.version + "_x64-setup.exe") return false;
  if (release.href != "/downloads/" + release.filename) return false;
  // Uppercase hex digits are refused.
  return release.sha256.size() == 64 && is_lower_hex(release.sha256);
}

std::optional<Release> parse_release(std::string_view body) {
  // The whole body is the record; a repeated key refuses it (the parser
  // would keep the last one).
  auto value = read_json_text(body, RepeatedKeys::RefuseAtTop);
  if (!value) return std::nullopt;
  return release_from_json(*value);
}

// ---------------------------------------------------------------------------
// Fetch

std::string release_url() { return product_origin_text() + std::string(kReleasePath); }

// A new client is built for each call. A transport failure, non-200 status, oversized body,
// unparsable record or invalid record all give nullopt, so callers cannot tell them apart.
std::optional<Release> fetch_release_from(const std::string& url, const ReleaseFetchLimits& limits) {
  http::ClientOptions options;
  options.connect_timeout = limits.connect_timeout;
  auto client = http::Client::build(options);
  if (!client) return std::nullopt;
  http::Request request = http::get_request(url);
  request.timeout = limits.timeout;
  // One byte more than the limit tells a longer body from one at the limit.
  request.max_body_bytes = kReleaseMaxBytes + 1;
  http::Result result = client->send(request);
  if (!result.ok()) return std::nullopt;
  const http::Response& response = *result.response;
  if (response.status != 200 || response.body.size() > kReleaseMaxBytes) return std::nullopt;
  auto release = parse_release(response.body);
  // Checked against the running build's version, so only a strictly newer release comes back.
  if (!release || !validate_release(*release, config::kVersion)) return std::nullopt;
  return release;
}

std::optional<Release> fetch_latest_release() { return fetch_release_from(release_url()); }

// ---------------------------------------------------------------------------
// The check

void apply_release_check(UpdateState& state, std::optional<Release> release, bool update_failed) {
  // No release gives Ready whatever update_failed says. A release with update_failed gives Failed,
  // and a release alone gives Required. failure is set only in the Failed case.
  const bool found = release.has_value();
  state.phase = !found ? UpdatePhase::Ready : (update_failed ? UpdatePhase::Failed : UpdatePhase::Required);
  state.latest = std::move(release);
  if (found && update_failed) {
    state.failure = update_error::kInstallationFailed;
  } else {
    state.failure.reset();
  }
}

std::string gate_target(bool online, const std::string& return_to) {
  return online ? return_to : std::string(kOfflinePageUrl);
}

UpdateCheckIo default_update_check_io(const std::shared_ptr<UpdateContext>& update) {
  UpdateCheckIo io;
  io.fetch = &fetch_latest_release;
  io.online = &is_online;
  // The init-capture copies the argument list when io is built, so later changes to the hooks do
  // not reach it. navigate holds the shared_ptr, so the context lives as long as io does.
  io.arguments = [arguments = update->hooks.arguments] { return arguments; };
  io.navigate = [update](shell::Shell& shell, std::uint64_t generation, const std::string& target) {
    navigate_main_window(shell, update, generation, target);
  };
  return io;
}

void finish_without_update(shell::Shell& shell, UpdateContext& update, std::uint64_t generation,
                           const UpdateCheckIo& io) {
  // The probe runs before the lock is taken, so a slow network never holds update.mutex. A missing
  // probe counts as offline.
  const bool online = io.online ? io.online() : false;
  std::string target;
  {
    std::lock_guard lock(update.mutex);
    UpdateState& state = update.state;
    // A newer check has started since this one. This one then changes nothing and navigates
    // nowhere.
    if (state.generation != generation) return;
    apply_release_check(state, std::nullopt, false);
    target = gate_target(online, state.return_to);
  }
  // Navigation runs after the lock is released; target was read while it was held.
  if (io.navigate) io.navigate(shell, generation, target);
}

void finish_without_update(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update,
                           std::uint64_t generation) {
  finish_without_update(shell, *update, generation, default_update_check_io(update));
}

void check_for_update(shell::Shell& shell, UpdateContext& update, std::uint64_t generation, const UpdateCheckIo& io) {
  // A missing fetch behaves like a failed fetch, so the gate opens without an update.
  std::optional<Release> release = io.fetch ? io.fetch() : std::nullopt;
  if (!release) {
    finish_without_update(shell, update, generation, io);
    return;
  }
  // Unlike the no-update path, nothing is navigated here, so holding the lock to the end is fine.
  std::lock_guard lock(update.mutex);
  UpdateState& state = update.state;
  if (state.generation != generation) return;
  const std::vector<std::string> args = io.arguments ? io.arguments() : std::vector<std::string>{};
  apply_release_check(state, std::move(release), has_update_failed_switch(args));
  // This refines the generic failure that apply_release_check set. Example: arguments with the
  // update-failed switch and the permission_denied error switch give Failed with permission
  // denied.
  if (state.phase == UpdatePhase::Failed) state.failure = failure_from_switches(args);
  // The window stays on the update page, which reads the new phase.
}

void check_for_update(shell::Shell& shell, const std::shared_ptr<UpdateContext>& update, std::uint64_t generation) {
  check_for_update(shell, *update, generation, default_update_check_io(update));
}

}  // namespace qv
