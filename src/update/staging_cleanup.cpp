/*
 * Removes the staging folders of finished updates from the updates folder. clean_completed_staging
 * runs `passes` passes, each after a 2 s sleep on the given clock. Each pass finds the data root
 * and the canonical executable, lists the updates folder and hands every entry to clean_entry.
 * clean_entry removes a folder only when each check passes in turn: a valid staging folder, a
 * small "complete" file, a hand-off for this build's version and this executable, an ended helper
 * process and the executable's product version check. The first check that fails returns silently
 * and leaves the folder.
 */
#include "update/staging_cleanup.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/config.hpp"
#include "platform/os.hpp"
#include "update/product_check.hpp"
#include "update/staging.hpp"
#include "web/utf8.hpp"

namespace qv::update {

namespace {

// Decimal text to a 32-bit value, summed in 64 bits so the limit check runs before anything can
// wrap: "4294967296" reaches 4294967296 at its last digit and is refused. Empty text or any
// non-digit also refuses; "0" gives 0.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

void clean_entry(const fs::path& entry, const fs::path& local, const fs::path& exe) {
  auto staging = resolve_staging_dir(entry, local);
  if (!staging) return;
  const fs::path complete = *staging / std::string(kCompleteName);
  struct stat st {};
  // "complete" must be a plain file of at most 10 bytes, which is room for any 32-bit decimal pid;
  // its size is checked before the hand-off is read.
  if (!os::check_path_kind(complete, os::PathKind::file) || ::lstat(complete.c_str(), &st) != 0 || st.st_size > 10) {
    return;
  }
  auto manifest = read_update_handoff(*staging);
  if (!manifest || manifest->version != config::kVersion) return;
  auto current = canonical_path(manifest->current);
  if (!current || !paths_equal(*current, exe)) return;
  auto text = read_small_file(complete, 10);
  if (!text || !web::is_valid_utf8(*text)) return;
  auto helper_pid = parse_u32(*text);
  if (!helper_pid || os::process_state(*helper_pid) != os::ProcessState::ended) return;
  if (!verify_product_version(exe, manifest->version, true)) return;
  remove_staging_dir(*staging);
}

}  // namespace

void clean_staging_pass(const std::optional<fs::path>& executable) {
  auto local = local_app_data_dir();
  if (!local) return;
  auto exe_raw = executable ? executable : os::executable_path();
  if (!exe_raw) return;
  auto exe = canonical_path(*exe_raw);
  if (!exe) return;
  std::error_code ec;
  fs::directory_iterator it(updates_folder(*local), ec);
  if (ec) return;
  for (const auto& e : it) clean_entry(e.path(), *local, *exe);
}

void clean_completed_staging(const CleanupOptions& options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  for (int pass = 0; pass < options.passes; ++pass) {
    sleep_on(clock, std::chrono::seconds(2));
    clean_staging_pass(options.executable);
  }
}

void cleanup_thread_main() { clean_completed_staging(); }

}  // namespace qv::update
