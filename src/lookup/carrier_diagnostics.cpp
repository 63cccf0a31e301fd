#include "lookup/carrier_diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/config.hpp"
#include "base/fatal.hpp"
#include "base/json_text.hpp"
#include "platform/os.hpp"

namespace qv {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

bool is_unsigned_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::uint64_t unsigned_value(const json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

bool is_word_value(const json& v) {
  return v.is_string() && is_diagnostics_word(v.get_ref<const std::string&>());
}

// Reads at most kMaxDiagnosticsFileBytes bytes from an open regular file; the
// size is checked on the open file, and again while reading in case it grew.
os::ReadStatus read_capped(int fd, std::string& out) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return os::ReadStatus::failed;
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxDiagnosticsFileBytes) return os::ReadStatus::too_large;
  return os::read_descriptor(fd, kMaxDiagnosticsFileBytes, out);
}

// Moves an entry out of the way, to "lookup-diagnostics-kept-<ms>[-n].json"
// beside it. nullopt when it stays.
std::optional<fs::path> keep_aside(const fs::path& file, std::int64_t now_ms) {
  for (int n = 0; n < 100; ++n) {
    std::string name = "lookup-diagnostics-kept-" + std::to_string(now_ms);
    if (n > 0) name += "-" + std::to_string(n);
    name += ".json";
    fs::path target = file.parent_path() / name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    if (::rename(file.c_str(), target.c_str()) == 0) return target;
    return std::nullopt;
  }
  return std::nullopt;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Opens `temp` for writing as an empty regular file.
int open_regular_for_writing(const fs::path& temp, const std::function<bool(const fs::path&)>& set_aside) {
  bool created_folder = false, moved = false;
  for (;;) {
    // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of
    // waiting for one; a regular file ignores the flag.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (::ftruncate(fd, 0) == 0) return fd;
        ::close(fd);
        return -1;
      }
      ::close(fd);
    } else if (errno == ENOENT && !created_folder) {
      created_folder = true;
      std::error_code ec;
      fs::create_directories(temp.parent_path(), ec);
      if (ec) return -1;
      continue;
    } else if (errno != ELOOP && errno != ENXIO && errno != EISDIR && errno != ETXTBSY) {
      return -1;
    }
    // Something other than a regular file holds the name.
    if (moved || !set_aside || !set_aside(temp)) return -1;
    moved = true;
  }
}

// True when `text` is a JSON string's content as it stands: printable ASCII
// without quote or backslash, as every diagnostics word is.
bool json_plain(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') return false;
  }
  return true;
}

// Appends a JSON string: plain text as it is, anything else through the JSON
// library's escaping.
void append_json_string(std::string& out, std::string_view text, bool plain) {
  if (!plain) {
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

void append_json_string(std::string& out, std::string_view text) { append_json_string(out, text, json_plain(text)); }

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

bool is_diagnostics_word(std::string_view word) {
  if (word.empty() || word.size() > 96) return false;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::int64_t now_unix_ms(const Clock& clock) {
  std::int64_t ms = clock.wall_now_ms();
  return ms < 0 ? 0 : ms;
}

bool replace_file_atomically(const fs::path& temp, const fs::path& target, std::string_view bytes,
                             const std::function<bool(const fs::path&)>& set_aside) {
  int fd = open_regular_for_writing(temp, set_aside);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) return false;
  return ::rename(temp.c_str(), target.c_str()) == 0;
}

LookupDiagnostics::LookupDiagnostics(const Clock& clock) : clock_(clock) {}

LookupDiagnostics::~LookupDiagnostics() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    written_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
}

json LookupDiagnostics::attempt_json(const Attempt& a) {
  json events = json::array();
  for (const auto& e : a.events) events.push_back(json{{"atMs", e.at_ms}, {"event", e.event}, {"point", e.point}});
  return json{{"appVersion", a.app_version},
              {"attemptId", a.attempt_id},
              {"carrier", a.carrier},
              {"events", std::move(events)},
              {"startedAtMs", a.started_at_ms}};
}

void LookupDiagnostics::serialize_locked(std::string& out) const {
  out.push_back('[');
  bool first = true;
  for (const auto& a : attempts_) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"appVersion\":");
    append_json_string(out, a.app_version);
    out.append(",\"attemptId\":");
    append_json_string(out, a.attempt_id);
    out.append(",\"carrier\":");
    append_json_string(out, a.carrier);
    out.append(",\"events\":[");
    for (std::size_t i = 0; i < a.events.size(); ++i) {
      const Event& e = a.events[i];
      out.append(i ? ",{\"atMs\":" : "{\"atMs\":");
      append_number(out, e.at_ms);
      out.append(",\"event\":");
      append_json_string(out, e.event, e.plain);
      out.append(",\"point\":");
      append_json_string(out, e.point, e.plain);
      out.push_back('}');
    }
    out.append("],\"startedAtMs\":");
    append_number(out, a.started_at_ms);
    out.push_back('}');
  }
  out.push_back(']');
}

namespace {

// What a load found on disk: the file to write from now on (none: memory
// only), the recovery word, the valid attempts, and where an unreadable file
// was moved.
struct LoadedFile {
  std::optional<fs::path> path;
  std::string recovery;
  std::vector<json> attempts;
  std::optional<fs::path> kept_aside;
};

// Checked in this order: metadata, size, reading, content. A file that exists
// but is too large or cannot be read or parsed is moved aside before the new
// file is written, so an earlier record is never overwritten.
LoadedFile read_diagnostics_file(const fs::path& data_dir, const Clock& clock) {
  LoadedFile loaded;
  const fs::path path = data_dir / kDiagnosticsFileName;
  loaded.path = path;
  std::string text;
  std::string& word = loaded.recovery;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Metadata that cannot be read counts as no previous file, whatever the cause.
    word = "no_previous_file";
  } else if (static_cast<std::uintmax_t>(st.st_size) > kMaxDiagnosticsFileBytes) {
    word = "too_large";
  } else {
    // Opened without blocking: a FIFO at the name opens at once and is then
    // refused, as is anything else that is not a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      word = "read_failed";
    } else {
      const os::ReadStatus status = read_capped(fd, text);
      ::close(fd);
      word = status == os::ReadStatus::too_large ? "too_large"
             : status == os::ReadStatus::failed  ? "read_failed"
                                                 : "";
    }
  }
  if (word.empty()) {
    auto parsed = read_json_text(text);
    if (!parsed || !parsed->is_array()) {
      word = "invalid_file";
    } else {
      std::size_t first = parsed->size() > kMaxDiagnosticsAttempts ? parsed->size() - kMaxDiagnosticsAttempts : 0;
      for (std::size_t i = first; i < parsed->size(); ++i) loaded.attempts.push_back(std::move((*parsed)[i]));
      word = "loaded";
    }
  }
  if (word == "read_failed" || word == "too_large" || word == "invalid_file") {
    loaded.kept_aside = keep_aside(path, now_unix_ms(clock));
    // When the old file cannot be moved, it is not replaced either: this run
    // keeps its records in memory only.
    if (!loaded.kept_aside) loaded.path.reset();
  }
  if (loaded.path) {
    std::error_code ec;
    fs::create_directories(loaded.path->parent_path(), ec);
  }
  return loaded;
}

}  // namespace

std::vector<LookupDiagnostics::Attempt> LookupDiagnostics::valid_attempts(const std::vector<json>& values) {
  std::vector<Attempt> attempts;
  for (const json& value : values) {
    // A valid attempt: the five keys with valid values; its valid events
    // among the first 192 are kept, every other key is dropped.
    if (!value.is_object()) continue;
    auto id = value.find("attemptId");
    auto version = value.find("appVersion");
    auto carrier = value.find("carrier");
    auto started = value.find("startedAtMs");
    auto events = value.find("events");
    if (id == value.end() || version == value.end() || carrier == value.end() || started == value.end() ||
        events == value.end())
      continue;
    if (!is_word_value(*id) || !is_word_value(*version) || !is_word_value(*carrier) ||
        !is_unsigned_integer(*started) || !events->is_array())
      continue;
    Attempt kept{version->get<std::string>(), id->get<std::string>(), carrier->get<std::string>(), {},
                 unsigned_value(*started)};
    std::size_t examined = 0;
    for (const auto& e : *events) {
      if (examined++ == kMaxAttemptEvents) break;
      if (!e.is_object()) continue;
      auto at = e.find("atMs");
      auto ev = e.find("event");
      auto point = e.find("point");
      if (at == e.end() || ev == e.end() || point == e.end()) continue;
      if (!is_unsigned_integer(*at) || !is_word_value(*ev) || !is_word_value(*point)) continue;
      kept.events.push_back(Event{unsigned_value(*at), ev->get<std::string>(), point->get<std::string>(), true});
    }
    attempts.push_back(std::move(kept));
  }
  return attempts;
}

void LookupDiagnostics::load(const std::optional<fs::path>& data_dir) {
  {
    // The file work (metadata, reading, parsing, moving aside, making the
    // folder) is done without the store lock; the rewrite lock keeps the
    // store's own writes off the file meanwhile.
    std::lock_guard one_write(write_mutex_);
    LoadedFile loaded;
    if (data_dir) {
      loaded = read_diagnostics_file(*data_dir, clock_);
    } else {
      loaded.recovery = "unavailable";
    }
    std::vector<Attempt> attempts = valid_attempts(loaded.attempts);
    std::lock_guard lock(mutex_);
    attempts_ = std::move(attempts);
    file_path_ = std::move(loaded.path);
    kept_aside_ = std::move(loaded.kept_aside);
    recovery_ = std::move(loaded.recovery);
    changed_locked();
  }
  // The file is rewritten at once, before the start goes on.
  flush();
}

void LookupDiagnostics::changed_locked() {
  ++changes_;
  if (!file_path_) {
    persistence_ = "unavailable";
    saved_ = changes_;
    written_.notify_all();
    return;
  }
  if (!writer_.joinable()) {
    try {
      writer_ = std::thread([this] { write_loop(); });
    } catch (const std::system_error&) {
      fatal("failed to spawn thread");
    }
  }
  written_.notify_all();
}

void LookupDiagnostics::write_loop() const {
  std::unique_lock lock(mutex_);
  for (;;) {
    written_.wait(lock, [&] { return stopping_ || changes_ > saved_; });
    if (changes_ <= saved_) return;  // stopping, nothing pending
    lock.unlock();
    save();
    lock.lock();
  }
}

void LookupDiagnostics::save() const {
  std::lock_guard one_write(write_mutex_);
  std::string bytes;
  fs::path path;
  std::uint64_t covers = 0;
  {
    std::lock_guard lock(mutex_);
    covers = changes_;
    if (!file_path_) {
      persistence_ = "unavailable";
      saved_ = std::max(saved_, covers);
      written_.notify_all();
      return;
    }
    path = *file_path_;
    bytes.reserve(last_bytes_ + 4096);
    serialize_locked(bytes);
  }
  const fs::path temp = path.parent_path() / kDiagnosticsTempName;
  auto set_aside = [this](const fs::path& entry) { return keep_aside(entry, now_unix_ms(clock_)).has_value(); };
  const bool ok = replace_file_atomically(temp, path, bytes, set_aside);
  std::lock_guard lock(mutex_);
  last_bytes_ = bytes.size();
  persistence_ = ok ? "saved" : "write_failed";
  saved_ = std::max(saved_, covers);
  written_.notify_all();
}

void LookupDiagnostics::flush() const {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = changes_;
  written_.wait(lock, [&] { return saved_ >= target; });
}

std::string LookupDiagnostics::begin_attempt(std::string_view request_id, std::string_view carrier,
                                             std::string_view generation) {
  std::string attempt_id = "native-" + std::to_string(now_unix_ms(clock_)) + "-" + std::string(generation);
  {
    std::lock_guard lock(mutex_);
    attempts_.push_back(Attempt{std::string(config::kVersion), attempt_id, std::string(carrier), {},
                                static_cast<std::uint64_t>(now_unix_ms(clock_))});
    if (attempts_.size() > kMaxDiagnosticsAttempts) {
      attempts_.erase(attempts_.begin(), attempts_.end() - kMaxDiagnosticsAttempts);
    }
    std::erase_if(attempt_map_, [&](const auto& entry) {
      return std::none_of(attempts_.begin(), attempts_.end(),
                          [&](const Attempt& a) { return a.attempt_id == entry.second; });
    });
    attempt_map_[std::string(request_id)] = attempt_id;
    changed_locked();
  }
  record_event(request_id, "search_started", "admission");
  return attempt_id;
}

void LookupDiagnostics::record_event(std::string_view key, std::string_view event, std::string_view point) {
  if (!is_diagnostics_word(point)) return;
  std::lock_guard lock(mutex_);
  auto mapped = attempt_map_.find(std::string(key));
  if (mapped == attempt_map_.end()) return;
  auto attempt = std::find_if(attempts_.begin(), attempts_.end(),
                              [&](const Attempt& a) { return a.attempt_id == mapped->second; });
  if (attempt == attempts_.end()) {
    changed_locked();  // saved unchanged
    return;
  }
  std::vector<Event>& events = attempt->events;
  auto same = [&](const Event& e) { return e.event == event && e.point == point; };
  if (event == "hlc_collector" && std::any_of(events.begin(), events.end(), same)) return;
  if (!events.empty() && same(events.back())) return;
  if (events.size() >= kMaxAttemptEvents) events.erase(events.begin() + 1);
  // The point is a word already; the event word is taken as the caller gives it.
  events.push_back(Event{static_cast<std::uint64_t>(now_unix_ms(clock_)), std::string(event), std::string(point),
                         json_plain(event)});
  changed_locked();
}

std::optional<std::string> LookupDiagnostics::attempt_id_for(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = attempt_map_.find(std::string(key));
  if (it == attempt_map_.end()) return std::nullopt;
  return it->second;
}

void LookupDiagnostics::map_key(std::string_view key, std::string_view attempt_id) {
  std::lock_guard lock(mutex_);
  attempt_map_[std::string(key)] = std::string(attempt_id);
}

json LookupDiagnostics::answer() const {
  flush();
  std::lock_guard lock(mutex_);
  json attempts = json::array();
  for (const auto& a : attempts_) attempts.push_back(attempt_json(a));
  return json{{"appVersion", std::string(config::kVersion)},
              {"attempts", std::move(attempts)},
              {"persistence", persistence_},
              {"recovery", recovery_}};
}

json LookupDiagnostics::attempts() const {
  std::lock_guard lock(mutex_);
  json attempts = json::array();
  for (const auto& a : attempts_) attempts.push_back(attempt_json(a));
  return attempts;
}

std::string LookupDiagnostics::persistence() const {
  std::lock_guard lock(mutex_);
  return persistence_;
}

std::string LookupDiagnostics::recovery() const {
  std::lock_guard lock(mutex_);
  return recovery_;
}

std::optional<fs::path> LookupDiagnostics::file_path() const {
  std::lock_guard lock(mutex_);
  return file_path_;
}

std::optional<fs::path> LookupDiagnostics::kept_aside_path() const {
  std::lock_guard lock(mutex_);
  return kept_aside_;
}

}  // namespace qv
