// The lookup diagnostics store: attempts and events with their limits, the
// file rewritten on every change, and the load at start with its recovery
// words, including keeping an unreadable previous file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "lookup_support.hpp"
#include "support/fake_shell.hpp"

namespace qv {
namespace {

using nlohmann::json;
using qv::testing::read_text;
using qv::testing::TempDir;
using qv::testing::write_text;
namespace fs = std::filesystem;

struct Store {
  TempDir dir;
  shell::ManualClock clock;
  LookupDiagnostics store{clock};
  fs::path file() const { return dir.path() / kDiagnosticsFileName; }
  // The file once every change so far is written.
  json on_disk() const {
    store.flush();
    return json::parse(read_text(file()));
  }
  json events(std::size_t attempt = 0) const { return store.attempts()[attempt]["events"]; }
};

json event_pairs(const json& events) {
  json out = json::array();
  for (const auto& e : events) out.push_back(json::array({e["event"], e["point"]}));
  return out;
}

json attempt(std::string id, json events = json::array(), std::string carrier = "HLC") {
  return json{{"appVersion", "0.2.38"}, {"attemptId", id}, {"carrier", carrier}, {"events", events},
              {"startedAtMs", 1}};
}

TEST(DiagnosticsWords, Rule) {
  EXPECT_TRUE(is_diagnostics_word(std::string(96, 'a')));
  EXPECT_TRUE(is_diagnostics_word("a.B_9-z"));
  EXPECT_FALSE(is_diagnostics_word(std::string(97, 'a')));
  EXPECT_FALSE(is_diagnostics_word(""));
  EXPECT_FALSE(is_diagnostics_word("a b"));
  EXPECT_FALSE(is_diagnostics_word("a/b"));
  EXPECT_FALSE(is_diagnostics_word("caf\xC3\xA9"));
}

TEST(DiagnosticsStore, AttemptIdAndFirstEventAndFileOnEveryChange) {
  Store s;
  s.store.load(s.dir.path());
  EXPECT_EQ(s.store.recovery(), "no_previous_file");
  EXPECT_EQ(s.store.persistence(), "saved");
  EXPECT_EQ(read_text(s.file()), "[]");

  std::string id = s.store.begin_attempt("req-1", "HLC", "7");
  EXPECT_EQ(id, "native-1700000000000-7");
  EXPECT_EQ(s.store.attempt_id_for("req-1"), id);
  json a = s.store.attempts()[0];
  EXPECT_EQ(a, json({{"appVersion", "0.2.38"},
                     {"attemptId", id},
                     {"carrier", "HLC"},
                     {"events", json::array({json{{"atMs", 1700000000000}, {"event", "search_started"},
                                                  {"point", "admission"}}})},
                     {"startedAtMs", 1700000000000}}));
  EXPECT_EQ(s.on_disk(), s.store.attempts());

  s.clock.advance(std::chrono::milliseconds(5));
  s.store.record_event("req-1", "cancel_received", "main_ipc");
  EXPECT_EQ(s.on_disk(), s.store.attempts());
  EXPECT_EQ(s.events()[1]["atMs"], 1700000000005);
  // The file is exactly the compact array, keys sorted; no temporary left behind.
  EXPECT_EQ(read_text(s.file()), s.store.attempts().dump());
  EXPECT_FALSE(fs::exists(s.dir.path() / kDiagnosticsTempName));
}

TEST(DiagnosticsStore, EventRules) {
  Store s;
  s.store.load(s.dir.path());
  s.store.begin_attempt("r", "HLC", "1");
  s.store.record_event("r", "e", std::string(96, 'p'));   // recorded
  s.store.record_event("r", "e", std::string(97, 'p'));   // dropped
  s.store.record_event("r", "e", "");                     // dropped
  s.store.record_event("r", "e", "with blank");           // dropped
  s.store.record_event("r", "e", "a/b");                  // dropped
  s.store.record_event("r", "x", "p");
  s.store.record_event("r", "x", "p");                    // repeat in a row: once
  s.store.record_event("r", "y", "p");
  s.store.record_event("r", "x", "p");                    // not in a row: again
  s.store.record_event("r", "hlc_collector", "one");
  s.store.record_event("r", "y", "q");
  s.store.record_event("r", "hlc_collector", "one");      // present anywhere: not again
  s.store.record_event("r", "hlc_collector", "two");
  s.store.record_event("unknown-key", "x", "p");          // no attempt: dropped
  EXPECT_EQ(event_pairs(s.events()),
            json::parse(R"([["search_started","admission"],["e",")" + std::string(96, 'p') +
                        R"("],["x","p"],["y","p"],["x","p"],["hlc_collector","one"],["y","q"],)"
                        R"(["hlc_collector","two"]])"));
  EXPECT_EQ(s.on_disk(), s.store.attempts());
}

TEST(DiagnosticsStore, EventLimitKeepsTheFirstEvent) {
  Store s;
  s.store.load(s.dir.path());
  s.store.begin_attempt("r", "HLC", "1");
  for (int i = 1; i < 192; ++i) s.store.record_event("r", "ev", "p" + std::to_string(i));
  ASSERT_EQ(s.events().size(), 192u);
  s.store.record_event("r", "ev", "p192");  // the 193rd removes the second
  json events = s.events();
  ASSERT_EQ(events.size(), 192u);
  EXPECT_EQ(events[0]["event"], "search_started");
  EXPECT_EQ(events[1]["point"], "p2");
  EXPECT_EQ(events[191]["point"], "p192");
}

TEST(DiagnosticsStore, NinthAttemptDropsTheOldestAndItsKey) {
  Store s;
  s.store.load(s.dir.path());
  for (int i = 1; i <= 9; ++i) s.store.begin_attempt("r" + std::to_string(i), "HLC", std::to_string(i));
  json attempts = s.store.attempts();
  ASSERT_EQ(attempts.size(), 8u);
  EXPECT_EQ(attempts[0]["attemptId"], "native-1700000000000-2");
  EXPECT_FALSE(s.store.attempt_id_for("r1"));
  s.store.record_event("r1", "late", "p");  // its attempt has left: dropped
  for (const auto& a : s.store.attempts()) {
    for (const auto& e : a["events"]) EXPECT_NE(e["event"], "late");
  }
  // A window label mapped to an attempt records into it.
  s.store.map_key("carrier-hlc-0", *s.store.attempt_id_for("r9"));
  s.store.record_event("carrier-hlc-0", "page_load", "started");
  EXPECT_EQ(s.store.attempts()[7]["events"].back()["event"], "page_load");
}

TEST(DiagnosticsStore, WithoutDataFolder) {
  Store s;
  s.store.load(std::nullopt);
  json answer = s.store.answer();
  EXPECT_EQ(answer, json({{"appVersion", "0.2.38"},
                          {"attempts", json::array()},
                          {"persistence", "unavailable"},
                          {"recovery", "unavailable"}}));
  s.store.begin_attempt("r", "HLC", "1");
  EXPECT_EQ(s.store.persistence(), "unavailable");
  EXPECT_EQ(s.store.attempts().size(), 1u);
}

TEST(DiagnosticsStore, WriteFailureIsReportedNotRaised) {
  Store s;
  fs::path blocked = s.dir.path() / "blocked";
  write_text(blocked, "a file where the folder should be");
  s.store.load(blocked / "sub");
  EXPECT_EQ(s.store.persistence(), "write_failed");
  s.store.begin_attempt("r", "HLC", "1");
  s.store.flush();
  EXPECT_EQ(s.store.persistence(), "write_failed");
  EXPECT_EQ(read_text(blocked), "a file where the folder should be");
}

TEST(DiagnosticsLoad, KeepsTheLastEightValidAttempts) {
  Store s;
  json file = json::array();
  for (int i = 1; i <= 12; ++i) file.push_back(attempt("a" + std::to_string(i)));
  file[9]["carrier"] = "H LC";  // one of the last eight is invalid
  write_text(s.file(), "  \n" + file.dump() + "\n\t");
  s.store.load(s.dir.path());
  EXPECT_EQ(s.store.recovery(), "loaded");
  json ids = json::array();
  for (const auto& a : s.store.attempts()) ids.push_back(a["attemptId"]);
  EXPECT_EQ(ids, json::parse(R"(["a5","a6","a7","a8","a9","a11","a12"])"));
  EXPECT_EQ(s.on_disk(), s.store.attempts());
  EXPECT_FALSE(s.store.kept_aside_path());
}

TEST(DiagnosticsLoad, AttemptAndEventValidation) {
  Store s;
  json good_event{{"atMs", 5}, {"event", "e"}, {"point", "p"}, {"extra", 1}};
  json events = json::array({good_event,
                             json{{"atMs", -1}, {"event", "e"}, {"point", "p"}},
                             json{{"atMs", 1.5}, {"event", "e"}, {"point", "p"}},
                             json{{"atMs", 1}, {"event", "e e"}, {"point", "p"}},
                             json{{"atMs", 1}, {"event", "e"}},
                             json("not an object")});
  json extra = attempt("ok-extra", events);
  extra["unknown"] = json::object({{"deep", json::array({1, 2})}});
  json fraction = attempt("fraction");
  fraction["startedAtMs"] = 1.5;
  json negative = attempt("negative");
  negative["startedAtMs"] = -3;
  json no_events = attempt("no-events");
  no_events["events"] = json::object();
  json long_events = attempt("long");
  for (int i = 0; i < 200; ++i) {
    long_events["events"].push_back(json{{"atMs", i}, {"event", "e"}, {"point", "p" + std::to_string(i)}});
  }
  write_text(s.file(), json::array({extra, fraction, negative, no_events, long_events, 7}).dump());
  s.store.load(s.dir.path());
  json attempts = s.store.attempts();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0], attempt("ok-extra", json::array({json{{"atMs", 5}, {"event", "e"}, {"point", "p"}}})));
  EXPECT_EQ(attempts[1]["events"].size(), 192u);
  EXPECT_EQ(attempts[1]["events"][191]["point"], "p191");
  // Earlier attempts can no longer be recorded into.
  EXPECT_FALSE(s.store.attempt_id_for("ok-extra"));
}

TEST(DiagnosticsLoad, SizeLimitAndUnreadableFilesAreKeptAside) {
  struct Case {
    std::string content;
    std::string recovery;
    bool kept;
  };
  std::string exact = json::array({attempt("x")}).dump();
  exact += std::string(kMaxDiagnosticsFileBytes - exact.size(), ' ');
  std::string over = exact + " ";
  const Case cases[] = {
      {exact, "loaded", false},
      {over, "too_large", true},
      {R"({"attempts":[]})", "invalid_file", true},
      {"", "invalid_file", true},
      {"[] x", "invalid_file", true},
      {"[\"\xFF\"]", "invalid_file", true},
      {"\xEF\xBB\xBF[]", "invalid_file", true},  // a byte-order mark is not white space
      {std::string(100000, '[') + std::string(100000, ']'), "loaded", false},
  };
  for (const auto& c : cases) {
    Store s;
    write_text(s.file(), c.content);
    s.store.load(s.dir.path());
    EXPECT_EQ(s.store.recovery(), c.recovery) << c.content.substr(0, 40);
    EXPECT_EQ(s.store.persistence(), "saved");
    EXPECT_EQ(s.on_disk(), s.store.attempts());
    if (c.kept) {
      // The earlier file is not lost: it sits beside the new one, unchanged.
      auto kept = s.store.kept_aside_path();
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->parent_path(), s.dir.path());
      EXPECT_EQ(kept->filename(), "lookup-diagnostics-kept-1700000000000.json");
      EXPECT_EQ(read_text(*kept), c.content);
      EXPECT_EQ(read_text(s.file()), "[]");
    } else {
      EXPECT_FALSE(s.store.kept_aside_path());
    }
  }
}

TEST(DiagnosticsLoad, ReadFailureKeepsTheOldEntryAside) {
  Store s;
  // A folder where the file should be: it exists but cannot be read as a file.
  fs::create_directory(s.file());
  write_text(s.file() / "inside", "x");
  s.store.load(s.dir.path());
  EXPECT_EQ(s.store.recovery(), "read_failed");
  auto kept = s.store.kept_aside_path();
  ASSERT_TRUE(kept);
  EXPECT_EQ(read_text(*kept / "inside"), "x");
  EXPECT_EQ(s.store.persistence(), "saved");
  EXPECT_EQ(read_text(s.file()), "[]");

  // A second start in the same millisecond picks another name.
  Store again;
  write_text(again.file(), "{");
  fs::path taken = again.dir.path() / "lookup-diagnostics-kept-1700000000000.json";
  write_text(taken, "older");
  again.store.load(again.dir.path());
  EXPECT_EQ(again.store.kept_aside_path(), again.dir.path() / "lookup-diagnostics-kept-1700000000000-1.json");
  EXPECT_EQ(read_text(taken), "older");
}

TEST(DiagnosticsLoad, MetadataIsCheckedBeforeTheFileIsOpened) {
  {
    // Metadata that cannot be read (a link that points at itself) counts as no
    // previous file; the new file takes the link's place.
    Store s;
    fs::create_symlink(s.file().filename(), s.file());
    s.store.load(s.dir.path());
    EXPECT_EQ(s.store.recovery(), "no_previous_file");
    EXPECT_EQ(s.store.persistence(), "saved");
    EXPECT_FALSE(s.store.kept_aside_path());
    EXPECT_EQ(read_text(s.file()), "[]");
  }
  // The size comes from the metadata before anything is opened or read: an
  // entry over the limit that cannot be read as a file is too large, not
  // unreadable. A folder with many long names grows past the limit.
  Store s;
  fs::create_directory(s.file());
  auto size = [&] {
    struct stat st {};
    return ::stat(s.file().c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  };
  for (int i = 0; i < 20000 && size() <= kMaxDiagnosticsFileBytes; i += 50) {
    for (int j = i; j < i + 50; ++j) write_text(s.file() / (std::string(200, 'n') + std::to_string(j)), "");
  }
  if (size() <= kMaxDiagnosticsFileBytes) GTEST_SKIP() << "folder sizes on this file system stay small";
  s.store.load(s.dir.path());
  EXPECT_EQ(s.store.recovery(), "too_large");
  auto kept = s.store.kept_aside_path();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(fs::is_directory(*kept));
  EXPECT_EQ(read_text(s.file()), "[]");
}

TEST(DiagnosticsLoad, OnlyARegularFileIsReadAndOnlyWholeJsonIsTaken) {
  {
    // A FIFO at the file's name would block an open for reading until a
    // writer came: it is refused at once and kept aside.
    Store s;
    ASSERT_EQ(::mkfifo(s.file().c_str(), 0600), 0);
    s.store.load(s.dir.path());
    EXPECT_EQ(s.store.recovery(), "read_failed");
    auto kept = s.store.kept_aside_path();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(fs::is_fifo(*kept));
    EXPECT_EQ(s.store.persistence(), "saved");
    EXPECT_EQ(read_text(s.file()), "[]");
  }
  {
    // A NUL after the array is not the end of the text: the file is invalid,
    // kept aside byte for byte.
    Store s;
    const std::string content = json::array({attempt("x")}).dump() + std::string("\0garbage{", 9);
    write_text(s.file(), content);
    s.store.load(s.dir.path());
    EXPECT_EQ(s.store.recovery(), "invalid_file");
    EXPECT_TRUE(s.store.attempts().empty());
    ASSERT_TRUE(s.store.kept_aside_path());
    EXPECT_EQ(read_text(*s.store.kept_aside_path()), content);
    EXPECT_EQ(read_text(s.file()), "[]");
  }
}

TEST(DiagnosticsStore, TheTemporaryNameTakesOnlyARegularFile) {
  Store s;
  const fs::path temp = s.dir.path() / kDiagnosticsTempName;
  // A FIFO there would block every save; a link would send the bytes to
  // another file.
  ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
  s.store.load(s.dir.path());
  EXPECT_EQ(s.store.persistence(), "saved");
  EXPECT_EQ(read_text(s.file()), "[]");
  const fs::path kept = s.dir.path() / "lookup-diagnostics-kept-1700000000000.json";
  EXPECT_TRUE(fs::is_fifo(kept));

  const fs::path elsewhere = s.dir.path() / "elsewhere.txt";
  write_text(elsewhere, "untouched");
  fs::create_symlink(elsewhere, temp);
  s.store.begin_attempt("r", "HLC", "1");
  EXPECT_EQ(s.on_disk(), s.store.attempts());
  EXPECT_EQ(s.store.persistence(), "saved");
  EXPECT_EQ(read_text(elsewhere), "untouched");
  EXPECT_TRUE(fs::is_symlink(s.dir.path() / "lookup-diagnostics-kept-1700000000000-1.json"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

TEST(DiagnosticsStore, TheFileIsTheCompactArrayWhateverTheWords) {
  // Event words are not checked as point words are; one that needs escaping
  // is written as JSON would write it.
  Store s;
  s.store.load(s.dir.path());
  s.store.begin_attempt("r", "HLC", "1");
  s.store.record_event("r", "quote\"back\\slash\ttab caf\xC3\xA9", "p");
  s.store.flush();
  EXPECT_EQ(read_text(s.file()), s.store.attempts().dump());
  EXPECT_EQ(s.store.attempts()[0]["events"][1]["event"], "quote\"back\\slash\ttab caf\xC3\xA9");
}

TEST(DiagnosticsStore, TheFileIsCompleteAfterAKillAtAnyMoment) {
  // A child process records events without pause, so that the writer is
  // always in the middle of a rewrite, and is killed after a varying time.
  // Each next child loads what the last one left.
  TempDir dir;
  const fs::path file = dir.path() / kDiagnosticsFileName;
  write_text(file, "[]");
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      LookupDiagnostics store(system_clock());
      store.load(dir.path());
      const std::string id = "r" + std::to_string(round);
      store.begin_attempt(id, "HLC", std::to_string(round + 1));
      for (unsigned i = 0;; ++i) store.record_event(id, "stage", "p" + std::to_string(i % 7));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto value = read_json_text(read_text(file));
    ASSERT_TRUE(value && value->is_array()) << "round " << round;
  }
  LookupDiagnostics last{system_clock()};
  last.load(dir.path());
  EXPECT_EQ(last.recovery(), "loaded");
}

TEST(DiagnosticsLoad, FileThatCannotBeMovedIsNotOverwritten) {
  Store s;
  write_text(s.file(), "not json");
  // Every name the old file could be moved to is taken.
  write_text(s.dir.path() / "lookup-diagnostics-kept-1700000000000.json", "");
  for (int n = 1; n < 100; ++n) {
    write_text(s.dir.path() / ("lookup-diagnostics-kept-1700000000000-" + std::to_string(n) + ".json"), "");
  }
  s.store.load(s.dir.path());
  EXPECT_EQ(s.store.recovery(), "invalid_file");
  EXPECT_EQ(s.store.persistence(), "unavailable");
  s.store.begin_attempt("r", "HLC", "1");
  EXPECT_EQ(read_text(s.file()), "not json");
}

}  // namespace
}  // namespace qv
