// The product check over the ELF version stamp, the backups, the uninstall
// store and the rollback's restore.
#include "update/product_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/clock.hpp"
#include "update/staging.hpp"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::update;

namespace {

// Creates a unique folder under /tmp and removes it, with all its contents, on destruction.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/qv-pc-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and writes the bytes exactly, embedded NULs included, because the size is passed
// explicitly.
void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian writers at a byte offset, matching the little-endian data byte set in make_elf.
// The string must already be long enough.
void put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put64(std::string& s, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// One ELF note: owner name, type and description bytes.
struct Note {
  std::string name;
  std::uint32_t type;
  std::string desc;
};

// Lays the notes out in ELF note form. Each has a 12-byte header of name size (counting its NUL),
// description size and type, then the name and the description, each padded to a multiple of 4.
// "3VEK" has name size 5 and takes 8 bytes; "GNU" has size 4 and needs no padding.
std::string note_bytes(const std::vector<Note>& notes) {
  std::string out;
  auto pad = [&] {
    while (out.size() % 4) out.push_back('\0');
  };
  for (const Note& n : notes) {
    std::string h(12, '\0');
    put32(h, 0, static_cast<std::uint32_t>(n.name.size() + 1));
    put32(h, 4, static_cast<std::uint32_t>(n.desc.size()));
    put32(h, 8, n.type);
    out += h;
    out += n.name;
    out.push_back('\0');
    pad();
    out += n.desc;
    pad();
  }
  return out;
}

// NUL-terminated key and value texts in the order ProductName, name, ProductVersion, version. For
// 3VEK and 0.2.38 this gives 12 + 5 + 15 + 7 = 39 bytes.
std::string stamp_desc(std::string_view name, std::string_view version) {
  std::string d = "ProductName";
  d.push_back('\0');
  d += name;
  d.push_back('\0');
  d += "ProductVersion";
  d.push_back('\0');
  d += version;
  d.push_back('\0');
  return d;
}

// A minimal ELF file: header, one PT_NOTE program header, the notes.
std::string make_elf(bool is64, std::uint16_t machine, const std::string& notes) {
  // ELF header and program header sizes: 64 and 56 bytes for 64-bit, 52 and 32 for 32-bit. The
  // notes follow directly, at offset 120 in the 64-bit case.
  const std::size_t eh = is64 ? 64 : 52, ph = is64 ? 56 : 32;
  std::string s(eh + ph, '\0');
  // Magic, then the class byte (2 for 64-bit, 1 for 32-bit), little-endian data and version 1.
  s[0] = 0x7f;
  s[1] = 'E';
  s[2] = 'L';
  s[3] = 'F';
  s[4] = is64 ? 2 : 1;
  s[5] = 1;
  s[6] = 1;
  put16(s, 16, 2);  // ET_EXEC
  put16(s, 18, machine);
  // 64-bit layout: program header offset at 32, entry size at 54, count 1 at 56. The program
  // header has type 4 (PT_NOTE), file offset at +8, file size at +32 and alignment 4 at +48.
  if (is64) {
    put64(s, 32, eh);
    put16(s, 54, static_cast<std::uint16_t>(ph));
    put16(s, 56, 1);
    put32(s, eh, 4);
    put64(s, eh + 8, eh + ph);
    put64(s, eh + 32, notes.size());
    put64(s, eh + 48, 4);
  } else {
    put32(s, 28, static_cast<std::uint32_t>(eh));
    put16(s, 42, static_cast<std::uint16_t>(ph));
    put16(s, 44, 1);
    put32(s, eh, 4);
    put32(s, eh + 4, static_cast<std::uint32_t>(eh + ph));
    put32(s, eh + 16, static_cast<std::uint32_t>(notes.size()));
    put32(s, eh + 28, 4);
  }
  return s + notes;
}

// A note of another owner comes ahead of the stamp, so the check has to step over notes that are
// not its own.
std::string good_notes(std::string_view version = "0.2.38") {
  return note_bytes({{"GNU", 3, std::string(20, 'x')}, {"3VEK", 1, stamp_desc("3VEK", version)}});
}

}  // namespace

TEST(ProductCheck, BuiltBinariesCarryTheirBuildVersion) {
  EXPECT_TRUE(verify_product_version(QV_3VEK, "0.2.38", true));
  EXPECT_FALSE(verify_product_version(QV_3VEK, "0.2.39", true));
  EXPECT_TRUE(verify_product_version(QV_FAKE_APP_0_2_39, "0.2.39", true));
  EXPECT_FALSE(verify_product_version(QV_FAKE_APP_OTHER_0_2_38, "0.2.38", false));
  auto stamps = read_elf_stamps(QV_3VEK);
  ASSERT_TRUE(stamps);
  // read_elf_stamps gives every stamp found, here exactly one.
  EXPECT_EQ(stamps->stamps, (std::vector<ProductStamp>{{"3VEK", "0.2.38"}}));
}

TEST(ProductCheck, CraftedFiles) {
  TempDir dir;
  const std::string good = make_elf(true, 62, good_notes());
  // x64 requires a 64-bit file for machine 62, the value the good file uses; match is the expected
  // result for 0.2.38. The version must match byte for byte. No stamp or any stamp for another
  // product fails, while two identical stamps pass. Dropping the final NUL (38 of 39 bytes) or
  // swapping the pairs fails too. The swapped literal is split after each \0, so the next digit is
  // not read into an octal escape, and its length 39 keeps the embedded NULs.
  struct Case {
    const char* what;
    std::string bytes;
    bool x64;
    bool match;
  } cases[] = {
      {"good", good, true, true},
      {"32-bit with x64 required", make_elf(false, 3, good_notes()), true, false},
      {"32-bit without x64", make_elf(false, 3, good_notes()), false, true},
      {"64-bit for another machine", make_elf(true, 183, good_notes()), true, false},
      {"trailing blank in the version", make_elf(true, 62, good_notes("0.2.38 ")), true, false},
      {"no stamp", make_elf(true, 62, note_bytes({{"GNU", 3, "abcd"}})), true, false},
      {"two stamps, another product",
       make_elf(true, 62,
                note_bytes({{"3VEK", 1, stamp_desc("3VEK", "0.2.38")}, {"3VEK", 1, stamp_desc("Other", "0.2.38")}})),
       true, false},
      {"two matching stamps",
       make_elf(true, 62,
                note_bytes({{"3VEK", 1, stamp_desc("3VEK", "0.2.38")}, {"3VEK", 1, stamp_desc("3VEK", "0.2.38")}})),
       true, true},
      {"stamp without its last NUL",
       make_elf(true, 62, note_bytes({{"3VEK", 1, stamp_desc("3VEK", "0.2.38").substr(0, 38)}})), true, false},
      {"entries in another order",
       make_elf(true, 62, note_bytes({{"3VEK", 1, std::string("ProductVersion\0" "0.2.38\0ProductName\0" "3VEK\0", 39)}})),
       true, false},
      {"truncated inside the notes", good.substr(0, good.size() - 10), true, false},
      {"empty file", "", true, false},
      {"not ELF", "MZ" + good.substr(2), true, false},
  };
  for (const Case& c : cases) {
    // Every case overwrites the same file name.
    fs::path p = dir.path() / "f";
    write_all(p, c.bytes);
    EXPECT_EQ(verify_product_version(p, "0.2.38", c.x64), c.match) << c.what;
  }
}

// Each case overwrites one field of the good 64-bit file with an out-of-range value.
TEST(ProductCheck, OffsetsPastTheEndAreRefused) {
  TempDir dir;
  const std::string good = make_elf(true, 62, good_notes());
  // at is the byte offset of the field: 32 is the program header offset, 56 the header count, 72
  // and 96 the note segment's offset and size, and 120 and 124 the first note's name and
  // description sizes. width picks put64, put32 or put16. The ~0ULL values make offset plus size
  // pass 2^64; the expectation is refusal.
  struct Case {
    const char* what;
    std::size_t at;
    int width;
    std::uint64_t value;
  } cases[] = {
      {"program headers past the end", 32, 8, 1u << 20},
      {"program header offset wraps", 32, 8, ~0ULL - 10},
      {"note segment past the end", 64 + 8, 8, 1u << 20},
      {"note segment size past the end", 64 + 32, 8, 1u << 20},
      {"note segment size wraps", 64 + 32, 8, ~0ULL},
      {"huge program header count", 56, 2, 0xfffe},
      {"note name size past the segment", 120, 4, 0x7fffffff},
      {"note description size past the segment", 124, 4, 0xfffffff0},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    if (c.width == 8) put64(bytes, c.at, c.value);
    if (c.width == 4) put32(bytes, c.at, static_cast<std::uint32_t>(c.value));
    if (c.width == 2) put16(bytes, c.at, static_cast<std::uint16_t>(c.value));
    fs::path p = dir.path() / "f";
    write_all(p, bytes);
    EXPECT_FALSE(verify_product_version(p, "0.2.38", true)) << c.what;
  }
}

TEST(Backup, CopiesContentAndModeAndRefusesLinksAndExistingBackups) {
  TempDir dir;
  fs::path target = dir.path() / "quolvat-desktop.exe";
  std::string content(100000, '\0');
  // i * 7 cast to char gives bytes that vary across the 100000-byte file, so a short or shifted
  // copy changes both the hash and the content comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write_all(target, content);
  // The unusual mode 0751 lets the check below show that the permission bits are copied rather
  // than set to a default.
  chmod(target.c_str(), 0751);
  fs::create_directory(dir.path() / "staging");

  auto entry = backup_file(target, dir.path() / "staging");
  ASSERT_TRUE(entry);
  // The backup is named "previous-" plus the target's file name, inside the staging folder.
  EXPECT_EQ(entry->backup, dir.path() / "staging" / "previous-quolvat-desktop.exe");
  EXPECT_EQ(entry->sha256, sha256_hex(content));
  EXPECT_EQ(read_all(entry->backup), content);
  struct stat st {};
  ASSERT_EQ(stat(entry->backup.c_str(), &st), 0);
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  // A second backup of the same file: the backup exists already.
  EXPECT_FALSE(backup_file(target, dir.path() / "staging"));
  // A link in place of the target.
  fs::create_symlink(target, dir.path() / "uninstall.exe");
  EXPECT_FALSE(backup_file(dir.path() / "uninstall.exe", dir.path() / "staging"));
  // A refused link leaves no backup file behind.
  EXPECT_FALSE(fs::exists(dir.path() / "staging" / "previous-uninstall.exe"));
}

TEST(UninstallStore, AbsentKeyAbsentValueDeleteAndWriteBack) {
  TempDir dir;
  fs::path store = dir.path() / "uninstall-3VEK.json";
  // Each stored value pairs a type number with raw bytes; the explicit length 7 keeps the trailing
  // NUL.
  const os::StoredValue v38{1, std::string("0.2.38\0", 7)};
  const os::StoredValue size{4, std::string("\x10\x27\0\0", 4)};

  // No store before the install: both saved absent; the installer creates it;
  // the rollback deletes both values and keeps the store (the key).
  auto saved = save_store_values(store);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->store_existed);
  // The installer writes three values. Publisher was not saved, so the rollback leaves it in
  // place.
  ASSERT_TRUE(os::write_store(store, {{"DisplayVersion", {1, "0.2.39"}}, {"EstimatedSize", size}, {"Publisher", {1, "x"}}}));
  ASSERT_TRUE(restore_store_values(store, *saved));
  auto now = os::read_store(store);
  ASSERT_EQ(now.status, os::StoreStatus::ok);
  EXPECT_EQ(now.values, (os::StoredValues{{"Publisher", {1, "x"}}}));

  // One value present, one absent: written back and deleted.
  ASSERT_TRUE(os::write_store(store, {{"DisplayVersion", v38}}));
  saved = save_store_values(store);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->store_existed);
  ASSERT_TRUE(os::write_store(store, {{"DisplayVersion", {1, "0.2.39"}}, {"EstimatedSize", size}}));
  ASSERT_TRUE(restore_store_values(store, *saved));
  EXPECT_EQ(os::read_store(store).values, (os::StoredValues{{"DisplayVersion", v38}}));
  // The exact file text is checked too, member order included.
  EXPECT_EQ(read_all(store), "{\"DisplayVersion\":{\"data\":\"302e322e333800\",\"type\":1}}");

  // The store gone after the install while a value was saved: failure.
  fs::remove(store);
  EXPECT_FALSE(restore_store_values(store, *saved));

  // A truncated store is not a store.
  write_all(store, "{\"DisplayVersion\":{\"data\":\"302e\",\"type\":1}");
  EXPECT_EQ(os::read_store(store).status, os::StoreStatus::invalid);
  EXPECT_FALSE(save_store_values(store));
  // Also invalid: a top-level array, a data text with an odd digit count or uppercase digits, a
  // negative type, and an extra member.
  for (const char* bad : {"[]", "{\"a\":{\"data\":\"0\",\"type\":1}}", "{\"a\":{\"data\":\"AB\",\"type\":1}}",
                          "{\"a\":{\"data\":\"ab\",\"type\":-1}}", "{\"a\":{\"data\":\"ab\",\"type\":1,\"x\":0}}"}) {
    write_all(store, bad);
    EXPECT_EQ(os::read_store(store).status, os::StoreStatus::invalid) << bad;
  }
}

TEST(FailureSwitch, ByFailureWord) {
  // Known failure words map to their own switch, installed_product_mismatch maps to the shorter
  // product_mismatch, and any other word falls back to installation_failed.
  EXPECT_EQ(failure_switch_for("restart_failed"), "--quolvat-update-error=restart_failed");
  EXPECT_EQ(failure_switch_for("installed_product_mismatch"), "--quolvat-update-error=product_mismatch");
  EXPECT_EQ(failure_switch_for("installation_failed"), "--quolvat-update-error=installation_failed");
  EXPECT_EQ(failure_switch_for("anything"), "--quolvat-update-error=installation_failed");
}

namespace {

// An install folder with a stamped app, an uninstaller and a store, backed up
// into a staging folder the way the helper does before the installer runs.
struct Installed {
  // dir is declared first because members are built in declaration order, and every path below
  // comes from dir.path().
  TempDir dir;
  fs::path folder = dir.path() / "3VEK";
  fs::path app = folder / "quolvat-desktop.exe";
  fs::path uninstaller = folder / "uninstall.exe";
  fs::path staging = dir.path() / "staging";
  fs::path store = dir.path() / "uninstall-3VEK.json";
  std::string app_bytes, uninstaller_bytes;
  // Filled in by the constructor: backups of the app and then the uninstaller, in that order, the
  // saved store values, the store and app paths, and the current version.
  RollbackPlan plan;

  explicit Installed(const char* app_source = QV_FAKE_APP_0_2_38) {
    fs::create_directories(folder);
    fs::create_directories(staging);
    // copy_file keeps the source bytes; the mode is then set to 0755, which the rollback test
    // checks on the restored file.
    fs::copy_file(app_source, app);
    chmod(app.c_str(), 0755);
    write_all(uninstaller, "uninstall me");
    app_bytes = read_all(app);
    uninstaller_bytes = read_all(uninstaller);
    // The store holds the old version before the backups and saved values are taken.
    os::write_store(store, {{"DisplayVersion", {1, "0.2.38"}}});
    plan.backups.push_back(*backup_file(app, staging));
    plan.backups.push_back(*backup_file(uninstaller, staging));
    plan.saved = save_store_values(store);
    plan.store_path = store;
    plan.installed_app = app;
    plan.current_version = "0.2.38";
  }
  // What an installer does: new files, new values.
  void install_over() {
    // copy_file with default options fails when the target exists, so the old app is removed
    // first.
    fs::remove(app);
    fs::copy_file(QV_FAKE_APP_0_2_39, app);
    write_all(uninstaller, "new uninstaller");
    os::write_store(store, {{"DisplayVersion", {1, "0.2.39"}}, {"EstimatedSize", {4, "abcd"}}});
  }
  // The restarted app's arguments, one per line, as found in started.txt in the install folder.
  std::string started_args() const { return read_all(folder / "started.txt"); }
  void stop_started_app() const {
    // atoi gives 0 for an empty or missing file. The pid > 0 check keeps kill away from 0 and
    // negative values, which POSIX treats as process groups.
    int pid = std::atoi(read_all(folder / "pid.txt").c_str());
    if (pid > 0) kill(pid, SIGKILL);
  }
};

}  // namespace

TEST(Rollback, RestoresFilesValuesAndRestartsWithTheSwitches) {
  Installed in;
  in.install_over();
  // installed_product_mismatch should reach the app as the product_mismatch switch, after the
  // update-failed switch.
  ASSERT_TRUE(restore_previous_install(in.plan, "installed_product_mismatch", system_clock()));
  EXPECT_EQ(read_all(in.app), in.app_bytes);
  EXPECT_EQ(read_all(in.uninstaller), in.uninstaller_bytes);
  struct stat st {};
  ASSERT_EQ(stat(in.app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(os::read_store(in.store).values, (os::StoredValues{{"DisplayVersion", {1, "0.2.38"}}}));
  EXPECT_EQ(in.started_args(), "--quolvat-update-failed\n--quolvat-update-error=product_mismatch\n");
  // The restored app keeps running, so the test ends it.
  in.stop_started_app();
}

TEST(Rollback, MissingTargetIsRecreatedAndALinkRefused) {
  Installed in;
  fs::remove(in.app);
  fs::remove(in.uninstaller);
  // A link to a system file stands where the uninstaller was; the rollback must refuse it instead
  // of writing through it.
  fs::create_symlink("/etc/passwd", in.uninstaller);
  EXPECT_FALSE(restore_previous_install(in.plan, "installation_failed", system_clock()));
  // The app came back before the link stopped the rollback.
  EXPECT_EQ(read_all(in.app), in.app_bytes);
  // The link is left exactly as it was.
  EXPECT_TRUE(fs::is_symlink(in.uninstaller));
}

TEST(Rollback, ARestoredAppThatExitsAtOnceFails) {
  Installed in(QV_FAKE_APP_EXITS_0_2_39);
  // current_version follows the app installed for this case.
  in.plan.current_version = "0.2.39";
  EXPECT_FALSE(restore_previous_install(in.plan, "restart_failed", system_clock()));
  // The app was started with both switches, yet the call above still reported failure.
  EXPECT_EQ(in.started_args(), "--quolvat-update-failed\n--quolvat-update-error=restart_failed\n");
}

TEST(Rollback, ABackupChangedSinceItWasMadeStopsTheRollback) {
  Installed in;
  in.install_over();
  // Overwrites the app's backup after its hash was recorded.
  write_all(in.plan.backups[0].backup, "tampered");
  EXPECT_FALSE(restore_previous_install(in.plan, "installation_failed", system_clock()));
  // The new app is still in place, so nothing was copied over it.
  EXPECT_TRUE(verify_product_version(in.app, "0.2.39", true));
}
