#pragma once
// What the app's installer hand-off, the update helper and the staging
// clean-up share: the update folders and staging folder names, path checks,
// SHA-256 helpers, the hand-off record release.json (`Manifest`) and the
// failure file. The list of staging folders awaiting removal
// (`PendingStagingCleanups`) lives in the update context (update_page.hpp).
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/os.hpp"
#include "update/update_state.hpp"

namespace qv::update {

namespace fs = std::filesystem;

inline constexpr std::string_view kStagingPrefix = ".3vek-update-";
inline constexpr std::string_view kHelperExeName = "quolvat-update-helper.exe";
inline constexpr std::string_view kAppExeName = "quolvat-desktop.exe";
inline constexpr std::string_view kManifestName = "release.json";
inline constexpr std::string_view kFailureName = "failure.txt";
inline constexpr std::string_view kReadyName = "ready";
inline constexpr std::string_view kCompleteName = "complete";
inline constexpr std::string_view kInstallerExitName = "installer-exit.txt";
inline constexpr std::size_t kManifestMaxBytes = 16384;
inline constexpr std::size_t kMaxStagingFolders = 8;

// The user's data root (LocalAppData's place), canonicalised; nullopt when it
// cannot be determined or does not exist.
std::optional<fs::path> local_app_data_dir();
// LocalAppData joined with the identifier, and with "<identifier>/updates".
fs::path app_data_folder(const fs::path& local_app_data);
fs::path updates_folder(const fs::path& local_app_data);

// Component-wise path comparisons.
bool path_starts_with(const fs::path& path, const fs::path& root);
bool paths_equal(const fs::path& a, const fs::path& b);
// The path, then each parent in turn, while it starts with `root`; `root`
// itself is the last one yielded. Empty when `path` is not under `root`.
std::vector<fs::path> ancestors_under_root(const fs::path& path, const fs::path& root);
// fs::canonical without exceptions.
std::optional<fs::path> canonical_path(const fs::path& path);

// ".3vek-update-" + decimal pid (non-zero, 32-bit) + "-" + decimal number
// (64-bit): the pid; nullopt for any other name.
std::optional<std::uint32_t> parse_staging_dir_name(std::string_view name);
// A name that counts toward the limit of staging folders: the prefix and one
// or two non-empty digit groups joined by one "-".
bool counts_as_staging_name(std::string_view name);
// The canonical staging folder for `path` when it is an absolute path without
// "." or ".." components, the app data folder, the updates folder and the path
// are real folders (no links), and the canonical parent is the canonical
// updates folder with a staging folder name. nullopt otherwise.
std::optional<fs::path> resolve_staging_dir(const fs::path& path, const fs::path& local_app_data);

// SHA-256.
std::array<unsigned char, 32> sha256_bytes(std::string_view bytes);
std::string hex_digest(const std::array<unsigned char, 32>& digest);
std::string sha256_hex(std::string_view bytes);
bool is_lower_hex_digest(std::string_view text);
// The digest of a file read from its start in 64 KiB pieces (the descriptor
// form reads from offset 0 without moving others' view of the file).
std::variant<std::string, UpdateError> sha256_file_at_path(const fs::path& path);
std::variant<std::string, UpdateError> sha256_fd(int fd);
// hash_mismatch unless the file's digest equals `expected` byte for byte.
std::optional<UpdateError> verify_file_sha256(const fs::path& path, std::string_view expected);
std::optional<UpdateError> verify_fd_sha256(int fd, std::string_view expected);

// SHA-256 fed in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // The digest as 64 lower-case hex digits; nullopt when the library failed.
  std::optional<std::string> finish();

 private:
  void* ctx_;
  bool ok_;
};

// The failure of a storage step: permission_denied for an access error,
// storage_failed for any other.
UpdateError update_error_from_storage_io(int error_number);

// The hand-off record the app writes into the staging folder as release.json.
struct Manifest {
  std::uint32_t parent_pid = 0;
  std::string current;
  std::string current_version;
  std::string filename;
  std::string version;
  std::uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const Manifest&) const = default;
};
Manifest build_manifest(std::uint32_t parent_pid, const fs::path& current, const Release& release);
// Compact JSON in the fixed key order parentPid, current, currentVersion,
// filename, version, bytes, sha256. nullopt when a text is not valid UTF-8.
std::optional<std::string> serialize_manifest(const Manifest& manifest);
// Reads an object with the seven keys (any order, others ignored) or an array
// of the seven values; a missing, repeated or mistyped key refuses it.
std::optional<Manifest> parse_manifest(std::string_view text);
// release.json of a staging folder: at most 16384 bytes, parsed, parentPid not
// 0, and the release it names valid against its currentVersion.
std::optional<Manifest> read_update_handoff(const fs::path& staging_dir);

// Writes `text` (no line end) to the folder's failure.txt, replacing it;
// errors are ignored.
void write_failure_file(const fs::path& folder, std::string_view text);
// Creates `folder/name` as a new file (never through a link) holding `bytes`,
// flushed to disk; an existing file makes it fail. Answers 0 or an errno.
int write_new_file(const fs::path& path, std::string_view bytes, mode_t mode = 0600);
// Reads a whole file of at most `max_bytes` without following a link.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t max_bytes);

// Removes a folder with all its contents, never following a link inside it;
// true when it is gone.
bool remove_staging_dir(const fs::path& path);

}  // namespace qv::update
