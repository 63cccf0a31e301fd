#include "lookup/carrier_diagnostics.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/config.hpp"

namespace qv {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

bool is_unsigned_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

bool text_equals(const json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

// The text member `key` of an object equals `text`.
bool member_equals(const json& object, const char* key, std::string_view text) {
  auto it = object.find(key);
  return it != object.end() && text_equals(*it, text);
}

bool is_word_value(const json& v) {
  return v.is_string() && is_diagnostics_word(v.get_ref<const std::string&>());
}

// Rebuilds a stored attempt from the file: the five keys with valid values, and
// the valid events among the first 192; nullopt when the attempt is invalid.
std::optional<json> rebuild_attempt(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("attemptId");
  auto version = value.find("appVersion");
  auto carrier = value.find("carrier");
  auto started = value.find("startedAtMs");
  auto events = value.find("events");
  if (id == value.end() || version == value.end() || carrier == value.end() ||
      started == value.end() || events == value.end()) {
    return std::nullopt;
  }
  if (!is_word_value(*id) || !is_word_value(*version) || !is_word_value(*carrier) ||
      !is_unsigned_integer(*started) || !events->is_array()) {
    return std::nullopt;
  }
  json kept = json::array();
  std::size_t examined = 0;
  for (const auto& e : *events) {
    if (examined++ == kMaxAttemptEvents) break;
    if (!e.is_object()) continue;
    auto at = e.find("atMs");
    auto ev = e.find("event");
    auto point = e.find("point");
    if (at == e.end() || ev == e.end() || point == e.end()) continue;
    if (!is_unsigned_integer(*at) || !is_word_value(*ev) || !is_word_value(*point)) continue;
    kept.push_back(json{{"atMs", *at}, {"event", *ev}, {"point", *point}});
  }
  return json{{"appVersion", *version},
              {"attemptId", *id},
              {"carrier", *carrier},
              {"events", std::move(kept)},
              {"startedAtMs", *started}};
}

enum class ReadStatus { Ok, TooLarge, ReadFailed };

// Reads at most kMaxDiagnosticsFileBytes bytes from an open descriptor; the
// size is checked on the open file, and again while reading in case it grew.
ReadStatus read_capped(int fd, std::string& out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return ReadStatus::ReadFailed;
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kMaxDiagnosticsFileBytes) {
    return ReadStatus::TooLarge;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::ReadFailed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxDiagnosticsFileBytes) return ReadStatus::TooLarge;
  }
  return ReadStatus::Ok;
}

// Moves an unreadable previous file out of the way, to
// "lookup-diagnostics-kept-<ms>[-n].json" beside it. False when it stays.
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

bool replace_file_atomically(const fs::path& temp, const fs::path& target, std::string_view bytes) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) return false;
  return ::rename(temp.c_str(), target.c_str()) == 0;
}

LookupDiagnostics::LookupDiagnostics(const Clock& clock) : clock_(clock) {}

void LookupDiagnostics::load(const std::optional<fs::path>& data_dir) {
  std::lock_guard lock(mutex_);
  attempts_.clear();
  kept_aside_.reset();
  if (!data_dir) {
    file_path_.reset();
    recovery_ = "unavailable";
    save_locked();
    return;
  }
  fs::path path = *data_dir / kDiagnosticsFileName;
  file_path_ = path;

  // Checked in this order: metadata, size, reading, content. A file that
  // exists but is too large or cannot be read or parsed is moved aside before
  // the new file is written, so an earlier record is never overwritten.
  std::string text;
  std::string word;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Metadata that cannot be read counts as no previous file, whatever the cause.
    word = "no_previous_file";
  } else if (static_cast<std::uintmax_t>(st.st_size) > kMaxDiagnosticsFileBytes) {
    word = "too_large";
  } else {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      word = "read_failed";
    } else {
      ReadStatus status = read_capped(fd, text);
      ::close(fd);
      word = status == ReadStatus::TooLarge ? "too_large"
             : status == ReadStatus::ReadFailed ? "read_failed"
                                                : "";
    }
  }
  if (word.empty()) {
    // The parser would skip a leading byte-order mark, which is not JSON white
    // space: such a file is not one JSON array.
    const bool bom = text.rfind("\xEF\xBB\xBF", 0) == 0;
    json parsed = bom ? json(json::value_t::discarded) : json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_array()) {
      word = "invalid_file";
    } else {
      std::size_t first = parsed.size() > kMaxDiagnosticsAttempts ? parsed.size() - kMaxDiagnosticsAttempts : 0;
      for (std::size_t i = first; i < parsed.size(); ++i) {
        if (auto attempt = rebuild_attempt(parsed[i])) attempts_.push_back(std::move(*attempt));
      }
      word = "loaded";
    }
  }
  recovery_ = word;
  if (word == "read_failed" || word == "too_large" || word == "invalid_file") {
    kept_aside_ = keep_aside(path, now_unix_ms(clock_));
    // When the old file cannot be moved, it is not replaced either: this run
    // keeps its records in memory only.
    if (!kept_aside_) file_path_.reset();
  }
  save_locked();
}

void LookupDiagnostics::save() {
  std::lock_guard lock(mutex_);
  save_locked();
}

void LookupDiagnostics::save_locked() {
  if (!file_path_) {
    persistence_ = "unavailable";
    return;
  }
  std::error_code ec;
  fs::create_directories(file_path_->parent_path(), ec);
  if (ec) {
    persistence_ = "write_failed";
    return;
  }
  json array = json::array();
  for (const auto& a : attempts_) array.push_back(a);
  std::string bytes = array.dump(-1, ' ', false, json::error_handler_t::replace);
  fs::path temp = file_path_->parent_path() / kDiagnosticsTempName;
  persistence_ = replace_file_atomically(temp, *file_path_, bytes) ? "saved" : "write_failed";
}

std::string LookupDiagnostics::begin_attempt(std::string_view request_id, std::string_view carrier,
                                             std::string_view generation) {
  std::string attempt_id = "native-" + std::to_string(now_unix_ms(clock_)) + "-" + std::string(generation);
  {
    std::lock_guard lock(mutex_);
    attempts_.push_back(json{{"appVersion", std::string(config::kVersion)},
                             {"attemptId", attempt_id},
                             {"carrier", std::string(carrier)},
                             {"events", json::array()},
                             {"startedAtMs", now_unix_ms(clock_)}});
    if (attempts_.size() > kMaxDiagnosticsAttempts) {
      attempts_.erase(attempts_.begin(), attempts_.end() - kMaxDiagnosticsAttempts);
    }
    std::erase_if(attempt_map_, [&](const auto& entry) {
      return std::none_of(attempts_.begin(), attempts_.end(), [&](const json& a) {
        return member_equals(a, "attemptId", entry.second);
      });
    });
    attempt_map_[std::string(request_id)] = attempt_id;
    save_locked();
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
                              [&](const json& a) { return member_equals(a, "attemptId", mapped->second); });
  json* list = nullptr;
  if (attempt != attempts_.end()) {
    auto it = attempt->find("events");
    if (it != attempt->end() && it->is_array()) list = &*it;
  }
  if (!list) {
    save_locked();
    return;
  }
  json& events = *list;
  auto same = [&](const json& e) { return member_equals(e, "event", event) && member_equals(e, "point", point); };
  if (event == "hlc_collector" && std::any_of(events.begin(), events.end(), same)) return;
  if (!events.empty() && same(events.back())) return;
  if (events.size() >= kMaxAttemptEvents) events.erase(events.begin() + 1);
  events.push_back(json{{"atMs", now_unix_ms(clock_)}, {"event", event}, {"point", point}});
  save_locked();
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
  std::lock_guard lock(mutex_);
  json attempts = json::array();
  for (const auto& a : attempts_) attempts.push_back(a);
  return json{{"appVersion", std::string(config::kVersion)},
              {"attempts", std::move(attempts)},
              {"persistence", persistence_},
              {"recovery", recovery_}};
}

json LookupDiagnostics::attempts() const {
  std::lock_guard lock(mutex_);
  json attempts = json::array();
  for (const auto& a : attempts_) attempts.push_back(a);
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

LookupDiagnostics& lookup_diagnostics() {
  // Never destroyed: detached threads may still record while the process ends.
  static LookupDiagnostics* store = new LookupDiagnostics(system_clock());
  return *store;
}

void load_lookup_diagnostics(const std::optional<fs::path>& data_dir) { lookup_diagnostics().load(data_dir); }

void record_lookup_event(std::string_view key, std::string_view event, std::string_view point) {
  lookup_diagnostics().record_event(key, event, point);
}

std::optional<std::string> attempt_id_for_request(std::string_view key) {
  return lookup_diagnostics().attempt_id_for(key);
}

}  // namespace qv
