/*
 * Reads and checks product stamps in executables and undoes a failed update. read_elf_stamps
 * parses a little-endian ELF file's header and program headers with bounds-checked positional
 * reads and collects stamp notes from every PT_NOTE segment. verify_product_version then requires
 * each stamp to name the product and the expected version. backup_file and save_store_values
 * capture the files and the two uninstall values before an update. restore_previous_install
 * replays them in order, re-verifies the installed app and relaunches it with failure switches,
 * and the app must stay alive.
 */
#include "update/product_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "update/staging.hpp"
#include "web/utf8.hpp"

namespace qv::update {

namespace {

constexpr std::uint32_t kPtNote = 4;
constexpr std::uint16_t kEmX8664 = 62;
// Caps the total bytes of all PT_NOTE segments read from one file at 1 MiB, so the segment buffers
// stay bounded.
constexpr std::uint64_t kMaxNoteBytes = 1u << 20;

// Fields are decoded as little-endian whatever the host order; the header check admits only
// little-endian files.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// O_NOFOLLOW refuses a symlink at the path. O_NONBLOCK keeps open from blocking on a FIFO, which
// then fails the regular-file check and keeps size 0.
class FileReader {
 public:
  explicit FileReader(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // An empty file, a non-regular file or a failed open all read as unusable.
  bool ok() const { return fd_ >= 0 && size_ > 0; }
  std::uint64_t size() const { return size_; }
  // Reads exactly `n` bytes at `offset`; false when any of them lies past the end.
  bool read_at(std::uint64_t offset, std::size_t n, unsigned char* out) const {
    // Checking offset first keeps size_ - offset from wrapping, so the bound check cannot
    // overflow.
    if (offset > size_ || n > size_ - offset) return false;
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      // A zero read means the file shrank after fstat. Failing here avoids looping forever.
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Rounds v up to a multiple of a; for example align_up(13, 4) is 16.
std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// The description of a stamp note: NUL-terminated "ProductName", name,
// "ProductVersion", version, and nothing else.
std::optional<ProductStamp> parse_stamp(const unsigned char* desc, std::size_t size) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Each NUL ends a part. Bytes after the last NUL leave start short of size.
  for (std::size_t i = 0; i < size; ++i) {
    if (desc[i] == 0) {
      parts.emplace_back(reinterpret_cast<const char*>(desc + start), i - start);
      start = i + 1;
    }
  }
  // Exactly four NUL-terminated parts with nothing trailing. An empty name or version still
  // passes.
  if (start != size || parts.size() != 4) return std::nullopt;
  if (parts[0] != "ProductName" || parts[2] != "ProductVersion") return std::nullopt;
  if (!web::is_valid_utf8(parts[1]) || !web::is_valid_utf8(parts[3])) return std::nullopt;
  return ProductStamp{parts[1], parts[3]};
}

// Walks the notes of one PT_NOTE segment; false when a stamp note is malformed
// or a note runs past the segment.
bool read_notes(const std::vector<unsigned char>& seg, std::uint64_t align, std::vector<ProductStamp>& out) {
  std::uint64_t pos = 0;
  const std::uint64_t len = seg.size();
  // Each note header takes 12 bytes: name size, description size and type. Fewer remaining bytes
  // end the walk.
  while (len - pos >= 12) {
    std::uint64_t namesz = le32(&seg[pos]);
    std::uint64_t descsz = le32(&seg[pos + 4]);
    std::uint32_t type = le32(&seg[pos + 8]);
    std::uint64_t name_at = pos + 12;
    // Offsets are aligned within the segment (4, or 8 for 8-aligned notes).
    std::uint64_t desc_at = align_up(name_at + namesz, align);
    // desc_at <= len also bounds the name, which ends at or before desc_at. The sums cannot
    // overflow, since both sizes come from 32-bit fields.
    if (namesz > len || desc_at > len || descsz > len - desc_at) return false;
    // A stamp note has exactly the owner name plus its NUL and the stamp type. Every other note is
    // stepped over unread.
    if (namesz == kStampOwner.size() + 1 && std::memcmp(&seg[name_at], kStampOwner.data(), kStampOwner.size()) == 0 &&
        seg[name_at + kStampOwner.size()] == 0 && type == kStampNoteType) {
      auto stamp = parse_stamp(&seg[desc_at], static_cast<std::size_t>(descsz));
      // One malformed stamp note rejects the whole file.
      if (!stamp) return false;
      out.push_back(std::move(*stamp));
    }
    pos = align_up(desc_at + descsz, align);
    // Without this break, len - pos would wrap around as unsigned and the walk would read past the
    // segment.
    if (pos > len) break;  // the last note's padding may lie outside the segment
  }
  return true;
}

}  // namespace

std::optional<ElfStamps> read_elf_stamps(const fs::path& path) {
  FileReader file(path);
  if (!file.ok()) return std::nullopt;
  unsigned char h[64] = {};
  // The 16 identification bytes come first because the class decides whether the header is 52 or
  // 64 bytes.
  if (!file.read_at(0, 16, h)) return std::nullopt;
  if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return std::nullopt;
  const int cls = h[4];
  // Class 1 is 32-bit and 2 is 64-bit. The data encoding must be little-endian and the
  // identification version 1.
  if ((cls != 1 && cls != 2) || h[5] != 1 /* little-endian */ || h[6] != 1) return std::nullopt;
  const bool is64 = cls == 2;
  if (!file.read_at(0, is64 ? 64 : 52, h)) return std::nullopt;
  ElfStamps out;
  out.is_64bit = is64;
  out.machine = le16(h + 18);
  const std::uint64_t phoff = is64 ? le64(h + 32) : le32(h + 28);
  const std::uint64_t phentsize = le16(h + (is64 ? 54 : 42));
  const std::uint64_t phnum = le16(h + (is64 ? 56 : 44));
  // Entries shorter than a standard program header are refused. 0xffff, the extended-count marker,
  // is not followed.
  if (phentsize < (is64 ? 56u : 32u) || phnum == 0 || phnum == 0xffff) return std::nullopt;
  // The whole table must lie inside the file. Both factors are 16-bit, so their product cannot
  // overflow.
  if (phoff > file.size() || phnum * phentsize > file.size() - phoff) return std::nullopt;
  std::uint64_t note_bytes = 0;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    unsigned char ph[56] = {};
    if (!file.read_at(phoff + i * phentsize, is64 ? 56 : 32, ph)) return std::nullopt;
    if (le32(ph) != kPtNote) continue;
    // p_offset, p_filesz and p_align sit at different places in 32-bit and 64-bit headers.
    const std::uint64_t offset = is64 ? le64(ph + 8) : le32(ph + 4);
    const std::uint64_t filesz = is64 ? le64(ph + 32) : le32(ph + 16);
    const std::uint64_t align = is64 ? le64(ph + 48) : le32(ph + 28);
    if (offset > file.size() || filesz > file.size() - offset) return std::nullopt;
    // The cap counts all note segments together; for example, two 600 KiB segments fail on the
    // second.
    note_bytes += filesz;
    if (note_bytes > kMaxNoteBytes) return std::nullopt;
    std::vector<unsigned char> seg(static_cast<std::size_t>(filesz));
    if (filesz > 0 && !file.read_at(offset, seg.size(), seg.data())) return std::nullopt;
    // An alignment of 8 keeps 8-byte padding. Any other value, including 0 or 1, is walked with 4.
    if (!read_notes(seg, align == 8 ? 8 : 4, out.stamps)) return std::nullopt;
  }
  return out;
}

bool verify_product_version(const fs::path& path, std::string_view version, bool x64_required) {
  auto elf = read_elf_stamps(path);
  // A file without any stamp fails.
  if (!elf || elf->stamps.empty()) return false;
  if (x64_required && (!elf->is_64bit || elf->machine != kEmX8664)) return false;
  for (const ProductStamp& s : elf->stamps) {
    // Every stamp, not just one, must match.
    if (s.product_name != kProductName || s.product_version != version) return false;
  }
  return true;
}

// --- Backups ------------------------------------------------------------------------------

std::optional<BackupEntry> backup_file(const fs::path& target, const fs::path& staging_dir) {
  // Only a plain file with a non-empty UTF-8 name is backed up, as "previous-" plus that name in
  // staging_dir.
  if (!os::check_path_kind(target, os::PathKind::file)) return std::nullopt;
  const std::string name = target.filename().string();
  if (name.empty() || !web::is_valid_utf8(name)) return std::nullopt;
  // The digest is taken from the path before copying, and the copy must match it. If the target
  // changes between the two reads, no backup is returned.
  auto digest = sha256_file_at_path(target);
  if (!std::holds_alternative<std::string>(digest)) return std::nullopt;
  BackupEntry entry{target, staging_dir / ("previous-" + name), std::get<std::string>(digest)};

  int in = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return std::nullopt;
  }
  // Carries over permission bits, including setuid, setgid and sticky. fchmod repeats them because
  // the umask can strip bits at open.
  const mode_t mode = st.st_mode & 07777;
  // O_EXCL makes an existing backup of that name fail the call instead of being overwritten.
  int out = ::open(entry.backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return std::nullopt;
  }
  bool ok = ::fchmod(out, mode) == 0;
  char buf[8192];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;  // an interrupted read is retried
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) ok = false;
      else done += w;
    }
  }
  // The copy is flushed to disk before close. A failed close also fails the backup, and the input
  // is closed either way.
  ok = ok && ::fsync(out) == 0;
  ok = ::close(out) == 0 && ok;
  ::close(in);
  // A true result from verify_file_sha256 counts as failure, the same reading restore_backup uses.
  if (!ok || verify_file_sha256(entry.backup, entry.sha256)) return std::nullopt;
  return entry;
}

// --- The uninstall values ---------------------------------------------------------------------

std::optional<SavedValues> save_store_values(const fs::path& store_path) {
  os::StoreRead r = os::read_store(store_path);
  SavedValues saved;
  // An absent store records both values as missing and leaves store_existed false.
  if (r.status == os::StoreStatus::absent) {
    saved.values = {{std::string(kDisplayVersion), std::nullopt}, {std::string(kEstimatedSize), std::nullopt}};
    return saved;
  }
  if (r.status != os::StoreStatus::ok) return std::nullopt;
  saved.store_existed = true;
  for (std::string_view name : {kDisplayVersion, kEstimatedSize}) {
    auto it = r.values.find(std::string(name));
    // A stored value longer than 16384 bytes fails the whole save.
    if (it != r.values.end() && it->second.data.size() > 16384) return std::nullopt;
    saved.values.push_back(
        {std::string(name), it == r.values.end() ? std::nullopt : std::optional<os::StoredValue>(it->second)});
  }
  return saved;
}

bool restore_store_values(const fs::path& store_path, const SavedValues& saved) {
  os::StoreRead now = os::read_store(store_path);
  // When no store exists now, restoring succeeds only if nothing was saved as present, and no
  // store is created.
  if (now.status == os::StoreStatus::absent) {
    for (const SavedValue& v : saved.values) {
      if (v.value) return false;
    }
    return true;
  }
  if (now.status != os::StoreStatus::ok) return false;
  // Saved values are written back and saved-missing ones erased. Any other values stay as they are
  // now.
  for (const SavedValue& v : saved.values) {
    if (v.value) {
      now.values[v.name] = *v.value;
    } else {
      now.values.erase(v.name);
    }
  }
  return os::write_store(store_path, now.values);
}

// --- Children and waits ---------------------------------------------------------------------------

WaitResult wait_for_exit_until(os::Child& child, const Clock& clock, std::chrono::milliseconds limit,
                               int* exit_code) {
  // Polls every 50 ms on the given clock until the child exits, reports an error or the limit
  // passes. exit_code is filled by try_wait.
  const auto deadline = clock.steady_now() + limit;
  for (;;) {
    switch (child.try_wait(exit_code)) {
      case os::Child::State::exited:
        return WaitResult::exited;
      case os::Child::State::error:
        return WaitResult::error;
      case os::Child::State::running:
        break;
    }
    if (clock.steady_now() >= deadline) return WaitResult::running;
    sleep_on(clock, std::chrono::milliseconds(50));
  }
}

bool launch_and_confirm_alive(const fs::path& program, const std::vector<std::string>& args,
                              const fs::path& working_dir, const Clock& clock, std::chrono::milliseconds alive_for) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  os::SpawnResult spawned = os::spawn_child(argv, working_dir);
  if (!spawned.child) return false;
  // The child must still be running once alive_for has passed. An early exit or a wait error kills
  // it and fails; a surviving child is detached.
  if (wait_for_exit_until(*spawned.child, clock, alive_for) != WaitResult::running) {
    spawned.child->kill();
    return false;
  }
  spawned.child->detach();
  return true;
}

// --- Rollback --------------------------------------------------------------------------------------

std::string_view failure_switch_for(std::string_view failure_word) {
  // Any word other than the two named here maps to installation_failed.
  if (failure_word == "restart_failed") return "--quolvat-update-error=restart_failed";
  if (failure_word == "installed_product_mismatch") return "--quolvat-update-error=product_mismatch";
  return "--quolvat-update-error=installation_failed";
}

namespace {

bool restore_backup(const BackupEntry& entry) {
  if (!os::check_path_kind(entry.backup, os::PathKind::file)) return false;
  int in = ::open(entry.backup.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  // The digest is checked through the same descriptor that is then copied, so a file swapped in at
  // the path after the check is not what gets copied.
  bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && !verify_fd_sha256(in, entry.sha256);
  if (ok) {
    struct stat t {};
    // A target that is missing is recreated; one that exists must be a plain file.
    if (::lstat(entry.target.c_str(), &t) == 0) {
      ok = S_ISREG(t.st_mode);
    } else {
      ok = errno == ENOENT;
    }
  }
  ok = ok && os::replace_file_with_copy(entry.target, in, st.st_mode & 07777);
  ::close(in);
  // The target is hashed again after the copy and must match the recorded digest.
  return ok && !verify_file_sha256(entry.target, entry.sha256);
}

}  // namespace

// Stops at the first failure, in this order: every backup, then the saved store values, then a
// check that the installed app carries a 64-bit x86-64 stamp of current_version. Last, the app is
// started from its own folder with --quolvat-update-failed and the switch for failure_word.
bool restore_previous_install(const RollbackPlan& plan, std::string_view failure_word, const Clock& clock) {
  for (const BackupEntry& entry : plan.backups) {
    if (!restore_backup(entry)) return false;
  }
  if (plan.saved && !restore_store_values(plan.store_path, *plan.saved)) return false;
  if (!verify_product_version(plan.installed_app, plan.current_version, true)) return false;
  return launch_and_confirm_alive(plan.installed_app,
                                  {"--quolvat-update-failed", std::string(failure_switch_for(failure_word))},
                                  plan.installed_app.parent_path(), clock);
}

}  // namespace qv::update
