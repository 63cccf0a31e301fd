/*
 * Supplies the file-system side of an update. It finds the per-user app data and updates folders
 * and recognizes staging folders named by a prefix, a pid and a number. It computes SHA-256
 * digests of strings, streams, descriptors and files, and reads and writes the JSON manifest. It
 * also has small-file helpers to write, read and remove. Files are opened with O_NOFOLLOW, so a
 * symbolic link as the last component is refused. read_update_handoff chains several parts:
 * read_small_file, then parse_manifest, then a Release rebuilt from the manifest so
 * validate_release applies the online check's rules.
 */
#include "update/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/config.hpp"
#include "update/release_check.hpp"
#include "web/utf8.hpp"

namespace qv::update {

namespace {

// Empty counts as not all digits, so parse_decimal and counts_as_staging_name refuse empty pieces.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal digits as an unsigned number no larger than `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = static_cast<unsigned>(c - '0');
    // v*10+d stays at or below max exactly when v <= (max-d)/10, checked before multiplying so
    // nothing wraps. With max 0xffffffff, "4294967295" passes and "4294967296" is refused. Leading
    // zeros are accepted.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

int open_read_nofollow(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO. Callers then fstat and refuse anything that
  // is not a regular file.
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

}  // namespace

// --- Folders and paths --------------------------------------------------------

std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<fs::path> local_app_data_dir() {
  auto root = os::data_root();
  if (!root) return std::nullopt;
  return canonical_path(*root);
}

fs::path app_data_folder(const fs::path& local_app_data) { return local_app_data / std::string(config::kIdentifier); }

fs::path updates_folder(const fs::path& local_app_data) {
  return local_app_data / (std::string(config::kIdentifier) + "/updates");
}

// Compares whole components, so /a/bc does not start with /a/b. Empty root components, which come
// from a trailing separator, are skipped, so an empty root matches every path.
bool path_starts_with(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Only empty components are dropped, so "/a/b/" equals "/a/b". "." and ".." are compared as
// written.
bool paths_equal(const fs::path& a, const fs::path& b) {
  std::vector<fs::path> x, y;
  for (const auto& c : a) {
    if (!c.empty()) x.push_back(c);
  }
  for (const auto& c : b) {
    if (!c.empty()) y.push_back(c);
  }
  return x == y;
}

// Walks upward and includes both ends: /r/x/y under /r gives [/r/x/y, /r/x, /r]. The parent == p
// test stops at the filesystem root. A path not under root gives an empty list.
std::vector<fs::path> ancestors_under_root(const fs::path& path, const fs::path& root) {
  std::vector<fs::path> out;
  fs::path p = path;
  while (path_starts_with(p, root)) {
    out.push_back(p);
    if (paths_equal(p, root)) break;
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  return out;
}

// Expects prefix, pid, '-', number. The pid must be non-zero and fit 32 bits; the number may be
// any 64-bit value and is discarded. Example: prefix + "1234-7" gives 1234, while "0-7", "1234"
// and "1234-" are refused.
std::optional<std::uint32_t> parse_staging_dir_name(std::string_view name) {
  if (name.substr(0, kStagingPrefix.size()) != kStagingPrefix) return std::nullopt;
  std::string_view rest = name.substr(kStagingPrefix.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto pid = parse_decimal(rest.substr(0, dash), 0xffffffffULL);
  auto number = parse_decimal(rest.substr(dash + 1), ~0ULL);
  if (!pid || *pid == 0 || !number) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

// Looser than parse_staging_dir_name: digits alone or digits-dash-digits, with no range or zero
// check. So prefix + "0-5" and prefix + "12" count here but do not parse there.
bool counts_as_staging_name(std::string_view name) {
  if (name.size() < kStagingPrefix.size() || name.substr(0, kStagingPrefix.size()) != kStagingPrefix) return false;
  std::string_view rest = name.substr(kStagingPrefix.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return all_digits(rest);
  return all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

// '.' and '..' components are refused before the disk is touched. After canonicalization, the
// parent must be exactly the canonical updates folder and the name must parse as a staging name. A
// link that resolves anywhere else is therefore refused.
std::optional<fs::path> resolve_staging_dir(const fs::path& path, const fs::path& local_app_data) {
  if (!path.is_absolute()) return std::nullopt;
  for (const auto& c : path) {
    if (c == "." || c == "..") return std::nullopt;
  }
  if (!os::check_path_kind(app_data_folder(local_app_data), os::PathKind::folder) ||
      !os::check_path_kind(updates_folder(local_app_data), os::PathKind::folder) ||
      !os::check_path_kind(path, os::PathKind::folder)) {
    return std::nullopt;
  }
  auto canonical = canonical_path(path);
  auto updates = canonical_path(updates_folder(local_app_data));
  if (!canonical || !updates || !paths_equal(canonical->parent_path(), *updates)) return std::nullopt;
  if (!parse_staging_dir_name(canonical->filename().string())) return std::nullopt;
  return canonical;
}

// --- SHA-256 ------------------------------------------------------------------------

std::array<unsigned char, 32> sha256_bytes(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

// Two lowercase characters per byte, high nibble first; byte 0x3f becomes "3f".
std::string hex_digest(const std::array<unsigned char, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (unsigned char c : digest) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

std::string sha256_hex(std::string_view bytes) { return hex_digest(sha256_bytes(bytes)); }

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// If allocation or init fails, ok_ stays false: update does nothing and finish answers nullopt.
// finish clears ok_, so the finalized context is never updated or finalized again.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) == 1;
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Stream::update(std::string_view bytes) {
  if (ok_) ok_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) == 1;
}
std::optional<std::string> Sha256Stream::finish() {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &len) != 1 || len != 32) {
    return std::nullopt;
  }
  ok_ = false;
  return hex_digest(digest);
}

// pread from an explicit offset, in 64 KiB chunks, leaves the descriptor's own position untouched.
// EINTR retries the read. EACCES and EPERM map to permission denied; other errors map to
// verification failed. The caller keeps ownership of fd and closes it.
std::variant<std::string, UpdateError> sha256_fd(int fd) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return update_error::kVerificationFailed;
  }
  std::vector<char> buf(64 * 1024);
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      EVP_MD_CTX_free(ctx);
      return (err == EACCES || err == EPERM) ? update_error::kPermissionDenied : update_error::kVerificationFailed;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &len);
  EVP_MD_CTX_free(ctx);
  return hex_digest(digest);
}

// A final link, a directory or any other non-regular file is refused before hashing. The fd is
// closed on every path.
std::variant<std::string, UpdateError> sha256_file_at_path(const fs::path& path) {
  int fd = open_read_nofollow(path);
  if (fd < 0) {
    return (errno == EACCES || errno == EPERM) ? update_error::kPermissionDenied : update_error::kVerificationFailed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return update_error::kVerificationFailed;
  }
  auto r = sha256_fd(fd);
  ::close(fd);
  return r;
}

namespace {
// A read error passes through unchanged. An expected value that is not 64 characters always
// mismatches, so an empty expected digest never matches.
std::optional<UpdateError> compare_digest(const std::variant<std::string, UpdateError>& got,
                                          std::string_view expected) {
  if (auto* e = std::get_if<UpdateError>(&got)) return *e;
  if (expected.size() != 64 || std::get<std::string>(got) != expected) return update_error::kHashMismatch;
  return std::nullopt;
}
}  // namespace

std::optional<UpdateError> verify_file_sha256(const fs::path& path, std::string_view expected) {
  return compare_digest(sha256_file_at_path(path), expected);
}

std::optional<UpdateError> verify_fd_sha256(int fd, std::string_view expected) {
  return compare_digest(sha256_fd(fd), expected);
}

// Only EACCES and EPERM count as permission problems; every other errno is a storage failure.
UpdateError update_error_from_storage_io(int error_number) {
  return (error_number == EACCES || error_number == EPERM) ? update_error::kPermissionDenied
                                                           : update_error::kStorageFailed;
}

// --- Manifest -------------------------------------------------------------------------

Manifest build_manifest(std::uint32_t parent_pid, const fs::path& current, const Release& release) {
  // current_version is always the running build's version. read_update_handoff later requires the
  // release to be newer than it.
  Manifest m;
  m.parent_pid = parent_pid;
  m.current = current.string();
  m.current_version = std::string(config::kVersion);
  m.filename = release.filename;
  m.version = release.version;
  m.bytes = release.bytes;
  m.sha256 = release.sha256;
  return m;
}

// nlohmann's dump throws on invalid UTF-8 by default, so such strings are refused first. Each
// string value is escaped by dump, and the numbers are written as plain decimals.
std::optional<std::string> serialize_manifest(const Manifest& m) {
  for (const std::string* s : {&m.current, &m.current_version, &m.filename, &m.version, &m.sha256}) {
    if (!web::is_valid_utf8(*s)) return std::nullopt;
  }
  auto text = [](const std::string& s) { return nlohmann::json(s).dump(); };
  std::string out = "{\"parentPid\":" + std::to_string(m.parent_pid);
  out += ",\"current\":" + text(m.current);
  out += ",\"currentVersion\":" + text(m.current_version);
  out += ",\"filename\":" + text(m.filename);
  out += ",\"version\":" + text(m.version);
  out += ",\"bytes\":" + std::to_string(m.bytes);
  out += ",\"sha256\":" + text(m.sha256) + "}";
  return out;
}

std::optional<Manifest> parse_manifest(std::string_view body) {
  // A leading UTF-8 byte order mark refuses the manifest.
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  bool repeated = false;
  std::set<std::string> top_keys;
  // Depth 1 limits the duplicate check to top-level keys, so keys repeated inside nested values
  // pass. Returning true keeps every element.
  auto on_event = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      if (!top_keys.insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  // With allow_exceptions false, a syntax error yields a discarded value instead of throwing.
  // ignore_comments false makes comments syntax errors.
  nlohmann::json v = nlohmann::json::parse(body.begin(), body.end(), on_event, false, false);
  if (v.is_discarded() || repeated) return std::nullopt;
  static constexpr const char* kKeys[7] = {"parentPid", "current", "currentVersion", "filename",
                                           "version",   "bytes",   "sha256"};
  const nlohmann::json* f[7] = {};
  if (v.is_object()) {
    for (int i = 0; i < 7; ++i) {
      auto it = v.find(kKeys[i]);
      if (it == v.end()) return std::nullopt;
      f[i] = &*it;
    }
  } else if (v.is_array() && v.size() == 7) {
    for (std::size_t i = 0; i < 7; ++i) f[i] = &v[i];
  } else {
    return std::nullopt;
  }
  // A negative or fractional value is not number_unsigned. The upper bound keeps the later cast to
  // 32 bits lossless.
  if (!f[0]->is_number_unsigned() || f[0]->get<std::uint64_t>() > 0xffffffffULL) return std::nullopt;
  if (!f[5]->is_number_unsigned()) return std::nullopt;
  for (int i : {1, 2, 3, 4, 6}) {
    if (!f[i]->is_string()) return std::nullopt;
  }
  Manifest m;
  m.parent_pid = static_cast<std::uint32_t>(f[0]->get<std::uint64_t>());
  m.current = f[1]->get<std::string>();
  m.current_version = f[2]->get<std::string>();
  m.filename = f[3]->get<std::string>();
  m.version = f[4]->get<std::string>();
  m.bytes = f[5]->get<std::uint64_t>();
  m.sha256 = f[6]->get<std::string>();
  return m;
}

// parent_pid 0 is refused. The release fields go through validate_release, with the manifest's own
// currentVersion as the running version. So the version must be newer than that, the filename must
// match the release pattern, and the digest must be lowercase hex.
std::optional<Manifest> read_update_handoff(const fs::path& staging_dir) {
  auto text = read_small_file(staging_dir / std::string(kManifestName), kManifestMaxBytes);
  if (!text) return std::nullopt;
  auto m = parse_manifest(*text);
  if (!m || m->parent_pid == 0) return std::nullopt;
  Release r;
  r.ok = true;
  r.version = m->version;
  r.filename = m->filename;
  r.href = "/downloads/" + m->filename;
  r.bytes = m->bytes;
  r.sha256 = m->sha256;
  if (!validate_release(r, m->current_version)) return std::nullopt;
  return m;
}

// --- Files ------------------------------------------------------------------------------

int write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // O_EXCL makes the open fail with EEXIST when anything, a link included, already sits at path.
  // Returns 0, or the errno of the failing step.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // Short writes are resumed until every byte is written, and the data is fsynced before close.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  // A failing close is reported too, since a write error can surface only there.
  return ::close(fd) == 0 ? 0 : errno;
}

void write_failure_file(const fs::path& folder, std::string_view text) {
  os::replace_file_atomically(folder / std::string(kFailureName), text, 0600);
}

std::optional<std::string> read_small_file(const fs::path& path, std::size_t max_bytes) {
  int fd = open_read_nofollow(path);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  // Any status from os::read_descriptor other than ok gives nullopt; the fd is closed either way.
  const os::ReadStatus status = os::read_descriptor(fd, max_bytes, out);
  ::close(fd);
  if (status != os::ReadStatus::ok) return std::nullopt;
  return out;
}

bool remove_staging_dir(const fs::path& path) {
  // remove_all does not follow links inside the folder; the folder itself must
  // be a real folder.
  if (!os::check_path_kind(path, os::PathKind::folder)) return !fs::exists(fs::symlink_status(path));
  std::error_code ec;
  fs::remove_all(path, ec);
  // Success needs both no error and the path gone afterwards.
  return !ec && !fs::exists(fs::symlink_status(path));
}

}  // namespace qv::update
