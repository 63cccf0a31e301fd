#pragma once
// The product check (is an executable this product in a given version, by the
// version stamp the build writes into it as an ELF note) and the rollback:
// backups of the installed files, the saved uninstall values, and putting
// both back with a restart of the previous app.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/os.hpp"

namespace qv::update {

namespace fs = std::filesystem;

inline constexpr std::string_view kStampOwner = "3VEK";
inline constexpr std::uint32_t kStampNoteType = 1;
inline constexpr std::string_view kProductName = "3VEK";

// One stamp entry of an executable: the texts of ProductName and ProductVersion.
struct ProductStamp {
  std::string product_name;
  std::string product_version;
  bool operator==(const ProductStamp&) const = default;
};

// What the ELF reader found: nullopt when the file is not an ELF file this
// reader accepts (little-endian, offsets and sizes inside the file) or a stamp
// note is malformed.
struct ElfStamps {
  bool is_64bit = false;
  std::uint16_t machine = 0;
  std::vector<ProductStamp> stamps;
};
std::optional<ElfStamps> read_elf_stamps(const fs::path& path);

// Match when the file is an ELF executable with at least one stamp and every
// stamp names ProductName "3VEK" and ProductVersion `version` byte for byte;
// with `x64_required`, it must also be ELFCLASS64 for EM_X86_64.
bool verify_product_version(const fs::path& path, std::string_view version, bool x64_required);

// One backed-up file: the target in the install folder, its copy
// "previous-<name>" in the staging folder and the content's SHA-256.
struct BackupEntry {
  fs::path target;
  fs::path backup;
  std::string sha256;
};
// Copies `target` (a plain file, no link) into `staging_dir` as a new file,
// flushed, keeping its mode bits, and checks the copy's digest.
std::optional<BackupEntry> backup_file(const fs::path& target, const fs::path& staging_dir);

// The two uninstall values as they were before the install.
inline constexpr std::string_view kDisplayVersion = "DisplayVersion";
inline constexpr std::string_view kEstimatedSize = "EstimatedSize";
struct SavedValue {
  std::string name;
  std::optional<os::StoredValue> value;  // nullopt: absent
};
struct SavedValues {
  bool store_existed = false;
  std::vector<SavedValue> values;
};
// nullopt when the store cannot be read or is not a whole store.
std::optional<SavedValues> save_store_values(const fs::path& store_path);
// Writes the saved values back (absent ones deleted); false on any error.
bool restore_store_values(const fs::path& store_path, const SavedValues& saved);

// The switch that tells the restarted previous app why the update failed.
std::string_view failure_switch_for(std::string_view failure_word);

// What a rollback puts back and restarts.
struct RollbackPlan {
  std::vector<BackupEntry> backups;  // in the order they were made
  std::optional<SavedValues> saved;
  fs::path store_path;
  fs::path installed_app;
  std::string current_version;
};
// Restores the files and values, checks the restored app against the current
// version and starts it with the failure switches; it must still run 2 s
// later. The first failing step answers false.
bool restore_previous_install(const RollbackPlan& plan, std::string_view failure_word, const Clock& clock);

// Starts `program` with `args` (hidden, no shell) with `working_dir`, and
// requires it to be running after `alive_for`; it is then detached. A child
// that exited or could not be watched is killed and false answered.
bool launch_and_confirm_alive(const fs::path& program, const std::vector<std::string>& args,
                              const fs::path& working_dir, const Clock& clock,
                              std::chrono::milliseconds alive_for = std::chrono::seconds(2));

// Polls the child every 50 ms until it exits or `limit` passes on `clock`.
enum class WaitResult { running, exited, error };
WaitResult wait_for_exit_until(os::Child& child, const Clock& clock, std::chrono::milliseconds limit,
                               int* exit_code = nullptr);

}  // namespace qv::update
