#pragma once
// The lookup diagnostics store: the app's only log. Every registered lookup is
// an attempt with its events; the store is rewritten to
// "lookup-diagnostics.json" in the data folder on every change so that it
// survives restarts.
//
// The store lock is the innermost lock of the app (src/THREADS.md gives the
// order). It guards memory only: a change wakes the store's writer thread,
// which rewrites the file at once (write, fsync, rename) without the store
// lock, and the load reads, checks and moves the file without it too, so no
// caller, and no lock a caller holds, waits behind the disk. Changes made
// while a rewrite runs go into the next one.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"

namespace qv {

inline constexpr std::size_t kMaxDiagnosticsAttempts = 8;
inline constexpr std::size_t kMaxAttemptEvents = 192;
inline constexpr std::uintmax_t kMaxDiagnosticsFileBytes = 262144;
inline constexpr std::string_view kDiagnosticsFileName = "lookup-diagnostics.json";
inline constexpr std::string_view kDiagnosticsTempName = "lookup-diagnostics.tmp";

// 1 to 96 bytes, each an ASCII letter, digit, ".", "_" or "-".
bool is_diagnostics_word(std::string_view word);

// Whole milliseconds since 1970 from the clock's wall time; 0 before 1970.
std::int64_t now_unix_ms(const Clock& clock);

class LookupDiagnostics {
 public:
  explicit LookupDiagnostics(const Clock& clock = system_clock());
  // Writes what is pending, then stops the writer.
  ~LookupDiagnostics();
  LookupDiagnostics(const LookupDiagnostics&) = delete;
  LookupDiagnostics& operator=(const LookupDiagnostics&) = delete;

  // Once, at start: reads "lookup-diagnostics.json" from `data_dir` (nullopt
  // when the data folder cannot be resolved), keeps the valid attempts and
  // rewrites the file at once. A file that exists but cannot be read or
  // parsed is first renamed aside (see recovery words) so no record is lost.
  void load(const std::optional<std::filesystem::path>& data_dir);

  // Opens an attempt for `request_id`, records "search_started"/"admission"
  // and answers the attempt id ("native-<ms>-<generation>").
  std::string begin_attempt(std::string_view request_id, std::string_view carrier,
                            std::string_view generation);

  // Appends {atMs, event, point} to the attempt mapped from `key` (a request
  // id or a site-flow window label); drops it when the point word is invalid
  // or the key has no attempt. Any thread.
  void record_event(std::string_view key, std::string_view event, std::string_view point);

  std::optional<std::string> attempt_id_for(std::string_view key) const;
  // Maps another key (a flow's window label) to an attempt id.
  void map_key(std::string_view key, std::string_view attempt_id);

  // {"appVersion","attempts","persistence","recovery"} as the diagnostics
  // command answers it, once every earlier change has been written (so
  // "persistence" speaks for all of them).
  nlohmann::json answer() const;

  // A copy of the stored attempts, oldest first.
  nlohmann::json attempts() const;
  std::string persistence() const;
  std::string recovery() const;
  std::optional<std::filesystem::path> file_path() const;
  // Where an unreadable previous file was moved at load, if one was.
  std::optional<std::filesystem::path> kept_aside_path() const;

  // Rewrites the file now, on the calling thread (every change is written by
  // the writer thread anyway). Takes the store lock only to copy the attempts.
  void save() const;
  // Waits until every change made before the call has been written (or its
  // write has failed: see persistence()).
  void flush() const;

 private:
  struct Event {
    std::uint64_t at_ms = 0;
    std::string event;
    std::string point;
    bool plain = false;  // both words need no JSON escaping (checked once)
  };
  struct Attempt {
    std::string app_version;
    std::string attempt_id;
    std::string carrier;
    std::vector<Event> events;
    std::uint64_t started_at_ms = 0;
  };
  static nlohmann::json attempt_json(const Attempt& attempt);
  // The valid attempts among the values of a loaded file, each with its valid
  // events.
  static std::vector<Attempt> valid_attempts(const std::vector<nlohmann::json>& values);
  // The file's bytes: the compact array, keys in ascending byte order.
  void serialize_locked(std::string& out) const;
  // A change of the attempts (under the store lock): hands it to the writer.
  void changed_locked();
  void write_loop() const;

  const Clock& clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable written_;  // with mutex_: changes and finished writes
  // One piece of file work at a time (a rewrite, or the load's reading and
  // moving aside), so two never meet on the file; held across that I/O, taken
  // only by the store itself and always outside mutex_.
  mutable std::mutex write_mutex_;
  std::uint64_t changes_ = 0;                // counts changes
  mutable std::uint64_t saved_ = 0;          // the changes the last finished write covered
  mutable std::size_t last_bytes_ = 0;       // the size of the last file, to reserve
  bool stopping_ = false;
  std::thread writer_;                       // started by the first change that needs it
  std::vector<Attempt> attempts_;
  std::optional<std::filesystem::path> file_path_;
  std::optional<std::filesystem::path> kept_aside_;
  std::unordered_map<std::string, std::string> attempt_map_;
  mutable std::string persistence_;
  std::string recovery_;
};

// Writes `bytes` to `temp`, fsyncs it, and renames it over `target`. False on
// any failure (the temporary file may then remain). The temporary name is
// opened without following a link and without blocking, and only a regular
// file is written: anything else found there (a FIFO, a folder, a link) is
// first moved aside by `set_aside` (false when it cannot be), and a missing
// folder is created.
bool replace_file_atomically(const std::filesystem::path& temp, const std::filesystem::path& target,
                             std::string_view bytes,
                             const std::function<bool(const std::filesystem::path&)>& set_aside);

}  // namespace qv
