// The release record: its reading (object or array form, repeated keys,
// types, trailing text), its validation against the running version, and how
// a check result and the failure switches set the update state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/release_check.hpp"
#include "net/http_client.hpp"
#include "update/update_page.hpp"

namespace qv {
namespace {

const std::string kSha(64, 'a');

// A release that passes validation against 0.2.38. Filename and href follow from the version,
// bytes lies inside the accepted range, and sha256 is 64 lowercase hex digits. It also equals what
// parse_release reads from the record texts below, so parsed records are compared with it.
Release valid_release(const std::string& version = "0.2.39") {
  Release r;
  r.ok = true;
  r.version = version;
  r.filename = "3VEK_" + version + "_x64-setup.exe";
  r.href = "/downloads/" + r.filename;
  r.bytes = 1000;
  r.sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  return r;
}

TEST(ReleaseVersion, ParsesThreePartsOfOneToFiveDigits) {
  using T = std::array<std::uint32_t, 3>;
  // Exactly three dot-separated parts of one to five ASCII digits each. Leading zeros are allowed
  // and read as numbers, so 01.2.3 is 1.2.3, and 99999 is the largest part.
  struct Case {
    const char* text;
    std::optional<T> want;
  } cases[] = {
      {"0.2.38", T{0, 2, 38}},     {"01.2.3", T{1, 2, 3}},  {"99999.0.00000", T{99999, 0, 0}},
      {"100000.0.0", std::nullopt}, {"1.2", std::nullopt},   {"1.2.3.4", std::nullopt},
      {"+1.2.3", std::nullopt},     {"1.-2.3", std::nullopt}, {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},     {"1..3", std::nullopt},   {"1.2.3.", std::nullopt},
      {".1.2", std::nullopt},       {"", std::nullopt},       {"1.2.3a", std::nullopt},
      {"1.2.\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
  };
  // Signs, spaces at either end, empty parts and any other character reject the whole text.
  for (const auto& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.want) << c.text;
}

TEST(ReleaseValidation, AcceptsOnlyANewerWellFormedRelease) {
  struct Case {
    const char* name;
    Release release;
    bool valid;
  };
  // Every case is validated against running version 0.2.38; only a strictly newer version passes.
  std::vector<Case> cases;
  cases.push_back({"newer patch", valid_release("0.2.39"), true});
  cases.push_back({"same version", valid_release("0.2.38"), false});
  cases.push_back({"older", valid_release("0.2.37"), false});
  // Parts compare as numbers: 10 is greater than 2, so 0.10.0 is newer, though as text it would
  // sort before 0.2.38.
  cases.push_back({"numeric not text order", valid_release("0.10.0"), true});
  cases.push_back({"newer major", valid_release("1.0.0"), true});
  cases.push_back({"older minor newer patch", valid_release("0.1.99"), false});
  // 0.02.038 parses to 0.2.38, equal to the running version, so it is not newer.
  cases.push_back({"leading zeros equal", valid_release("0.02.038"), false});
  cases.push_back({"two parts", valid_release("0.3"), false});
  cases.push_back({"four parts", valid_release("0.3.0.0"), false});
  cases.push_back({"six digits", valid_release("0.2.100000"), false});
  cases.push_back({"sign", valid_release("0.+3.0"), false});
  {
    Release r = valid_release();
    r.ok = false;
    cases.push_back({"ok false", r, false});
  }
  // bytes must lie in 1 to 268435456 inclusive; 0, one past the upper bound and the largest 64-bit
  // value fail.
  for (std::uint64_t bytes : {std::uint64_t{0}, std::uint64_t{268435457}, ~std::uint64_t{0}}) {
    Release r = valid_release();
    r.bytes = bytes;
    cases.push_back({"bytes out of range", r, false});
  }
  for (std::uint64_t bytes : {std::uint64_t{1}, std::uint64_t{268435456}}) {
    Release r = valid_release();
    r.bytes = bytes;
    cases.push_back({"bytes at a bound", r, true});
  }
  // Rejected: uppercase hex, 63 or 65 characters, a letter outside hex, and embedded NUL bytes.
  for (std::string sha : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                          std::string(63, 'a') + "g", std::string(32, '\0') + std::string(32, 'a')}) {
    Release r = valid_release();
    r.sha256 = sha;
    cases.push_back({"bad sha256", r, false});
  }
  {
    Release r = valid_release();
    // href must be a path only; a full URL with scheme and host fails even though it ends in the
    // right path.
    r.href = "https://app.quolvat.kr" + r.href;
    cases.push_back({"href with origin", r, false});
  }
  {
    Release r = valid_release();
    // The filename must name the release's own version in exact case, and href must be /downloads/
    // followed by it with no other path.
    r.filename = "3VEK_0.2.40_x64-setup.exe";
    r.href = "/downloads/" + r.filename;
    cases.push_back({"filename of another version", r, false});
  }
  {
    Release r = valid_release();
    r.filename = "3vek_0.2.39_x64-setup.exe";
    r.href = "/downloads/" + r.filename;
    cases.push_back({"filename in another case", r, false});
  }
  {
    Release r = valid_release();
    r.href = "/downloads/../" + r.filename;
    cases.push_back({"href with other path", r, false});
  }
  for (const auto& c : cases) EXPECT_EQ(validate_release(c.release, "0.2.38"), c.valid) << c.name;
  EXPECT_FALSE(validate_release(valid_release(), "0.2"));  // running version must parse too
}

TEST(ReleaseRecord, ReadsTheObjectOrArrayFormAndRefusesAnythingElse) {
  // The record fields in object form; each case below wraps them differently.
  const std::string fields =
      R"("version":"0.2.39","filename":"3VEK_0.2.39_x64-setup.exe","href":"/downloads/3VEK_0.2.39_x64-setup.exe",)"
      R"("bytes":1000,"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")";
  // The same record in array form: exactly six values in the order ok, version, filename, href,
  // bytes, sha256.
  const std::string array =
      R"(true,"0.2.39","3VEK_0.2.39_x64-setup.exe","/downloads/3VEK_0.2.39_x64-setup.exe",1000,)"
      R"("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")";
  // Top-level keys may not repeat, even ones the record ignores, while repeats inside an ignored
  // value are allowed. Only white space may surround the value. In the out-of-order case, substr(4
  // + 9) drops true and ,"0.2.39", so the first two values are swapped. The NUL cases pass
  // explicit lengths so the literals are not cut at the NUL.
  struct Case {
    const char* name;
    std::string body;
    bool reads;
  } cases[] = {
      {"object", R"({"ok":true,)" + fields + "}", true},
      {"object with other keys", R"({"notes":{"a":[1,2]},"ok":true,)" + fields + R"(,"extra":null})", true},
      {"repeat inside an ignored value", R"({"notes":{"a":1,"a":2},"ok":true,)" + fields + "}", true},
      {"white space around", " \r\n\t{\"ok\":true," + fields + "}\n \t\r\n", true},
      {"array", "[" + array + "]", true},
      {"repeated record key", R"({"ok":true,"version":"9.9.9",)" + fields + "}", false},
      {"repeated ok", R"({"ok":false,"ok":true,)" + fields + "}", false},
      {"repeated other key", R"({"x":1,"x":2,"ok":true,)" + fields + "}", false},
      {"missing key", R"({"ok":true,"version":"0.2.39"})", false},
      {"ok as text", R"({"ok":"true",)" + fields + "}", false},
      {"array of five", "[true,\"0.2.39\",\"f\",\"h\",1000]", false},
      {"array of seven", "[" + array + ",1]", false},
      {"array out of order", "[\"0.2.39\",true" + array.substr(4 + 9) + "]", false},
      {"text after the value", R"({"ok":true,)" + fields + "}x", false},
      {"second value", R"({"ok":true,)" + fields + "} {}", false},
      {"comment", R"({"ok":true,)" + fields + "} // done", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"ok\":true," + fields + "}", false},
      {"NUL and more after the value", R"({"ok":true,)" + fields + std::string("}\0garbage{", 10), false},
      {"NUL after white space", R"({"ok":true,)" + fields + std::string("}\n\0", 3), false},
      {"not JSON", "<html>", false},
      {"empty", "", false},
      {"a string", "\"0.2.39\"", false},
      {"null", "null", false},
      {"invalid UTF-8 in a text", "{\"ok\":true,\"notes\":\"\xff\"," + fields + "}", false},
  };
  for (const auto& c : cases) {
    auto r = parse_release(c.body);
    EXPECT_EQ(r.has_value(), c.reads) << c.name;
    // A record is compared field by field with valid_release only when reading was expected to
    // succeed.
    if (r && c.reads) {
      EXPECT_EQ(*r, valid_release()) << c.name;
    }
  }
}

TEST(ReleaseRecord, BytesMustBeANonNegativeIntegerOf64Bits) {
  // Other fields hold placeholder text; the bytes check happens while parsing, before any
  // validation.
  auto with_bytes = [](const std::string& b) {
    return R"({"ok":true,"version":"0.2.39","filename":"f","href":"h","sha256":"s","bytes":)" + b + "}";
  };
  // The largest 64-bit value, 2^64 - 1, is accepted; one more overflows and fails.
  EXPECT_EQ(parse_release(with_bytes("18446744073709551615"))->bytes, 18446744073709551615u);
  // Negative numbers, fractions even when whole, exponents, quoted numbers, null and booleans all
  // fail.
  for (const char* bad : {"-1", "1.0", "1e3", "\"1000\"", "18446744073709551616", "null", "true"}) {
    EXPECT_FALSE(parse_release(with_bytes(bad)).has_value()) << bad;
  }
}

TEST(ReleaseCheck, FailureSwitchesChooseTheRecordedFailure) {
  using V = std::vector<std::string>;
  // failure_from_switches takes the last error switch, whatever the order of switches. An unknown
  // or differently cased value falls back to installation failed, as does having no error switch
  // at all.
  struct Case {
    V args;
    bool failed_switch;
    UpdateError failure;
  } cases[] = {
      {{"/opt/3vek/3vek"}, false, update_error::kInstallationFailed},
      {{"/opt/3vek/3vek", "--quolvat-update-failed"}, true, update_error::kInstallationFailed},
      {{"x", "--quolvat-update-failed", "--quolvat-update-error=restart_failed"}, true, update_error::kRestartFailed},
      {{"x", "--quolvat-update-error=product_mismatch", "--quolvat-update-failed"}, true,
       update_error::kProductMismatch},
      {{"x", "--quolvat-update-failed", "--quolvat-update-error=permission_denied"}, true,
       update_error::kPermissionDenied},
      {{"x", "--quolvat-update-failed", "--quolvat-update-error=installation_failed",
        "--quolvat-update-error=restart_failed"},
       true, update_error::kRestartFailed},
      {{"x", "--quolvat-update-failed", "--quolvat-update-error=RESTART_FAILED"}, true,
       update_error::kInstallationFailed},
      {{"x", "--QUOLVAT-UPDATE-FAILED"}, false, update_error::kInstallationFailed},
      {{"x", "--quolvat-update-failed=1"}, false, update_error::kInstallationFailed},
      {{"--quolvat-update-failed"}, true, update_error::kInstallationFailed},  // the program path counts too
  };
  // Switch names match only exactly and case-sensitively, without any =value. Every argument is
  // scanned, including the first.
  for (const auto& c : cases) {
    EXPECT_EQ(has_update_failed_switch(c.args), c.failed_switch) << c.args.back();
    EXPECT_EQ(failure_from_switches(c.args), c.failure) << c.args.back();
  }
  EXPECT_FALSE(update_error::kPermissionDenied.retryable);
}

TEST(ReleaseCheck, ApplyingAResultSetsPhaseLatestAndFailure) {
  // One state object goes through three calls, and each call overwrites the phase, latest and
  // failure left by the one before.
  UpdateState s;
  s.failure = update_error::kNavigationFailed;
  s.latest = valid_release("0.2.50");
  // No newer release gives Ready and clears latest and failure, even when the failed flag is set.
  apply_release_check(s, std::nullopt, true);
  EXPECT_EQ(s.phase, UpdatePhase::Ready);
  EXPECT_FALSE(s.latest);
  EXPECT_FALSE(s.failure);

  // A newer release without the failed flag gives Required and records the release.
  apply_release_check(s, valid_release(), false);
  EXPECT_EQ(s.phase, UpdatePhase::Required);
  EXPECT_EQ(s.latest, valid_release());
  EXPECT_FALSE(s.failure);

  // A newer release with the failed flag gives Failed, with installation failed as the recorded
  // failure.
  apply_release_check(s, valid_release("0.3.0"), true);
  EXPECT_EQ(s.phase, UpdatePhase::Failed);
  EXPECT_EQ(s.latest, valid_release("0.3.0"));
  EXPECT_EQ(s.failure, update_error::kInstallationFailed);
}

TEST(ReleaseCheck, ShippedReleaseUrlIsTheProductOriginOverHttps) {
  const std::string url = release_url();
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  EXPECT_EQ(url.substr(url.size() - kReleasePath.size()), kReleasePath);
  EXPECT_EQ(url.find('/', 8), url.size() - kReleasePath.size()) << "no port or path before the release path";
}

TEST(HeaderMap, InsertReplacesIgnoringCaseAndInsertIfAbsentKeepsTheFirst) {
  // append keeps every entry, including names that differ only in case.
  http::HeaderMap h;
  h.append("Accept", "a");
  h.append("X-A", "1");
  h.append("x-a", "2");
  h.append("Other", "o");
  // insert removes every entry whose name matches ignoring case and leaves one entry, with the new
  // spelling and value, where the first match stood.
  h.insert("X-a", "3");
  EXPECT_EQ(h.entries(), (std::vector<http::HeaderMap::Entry>{{"Accept", "a"}, {"X-a", "3"}, {"Other", "o"}}));
  // insert_if_absent compares names ignoring case and reports whether it added the entry.
  EXPECT_FALSE(h.insert_if_absent("ACCEPT", "b"));
  EXPECT_TRUE(h.insert_if_absent("User-Agent", "u"));
  EXPECT_EQ(h.get_all("accept"), std::vector<std::string>{"a"});
  EXPECT_EQ(h.get("user-agent"), "u");
  EXPECT_FALSE(h.get("missing"));
  // Names are tokens of letters, digits and symbols such as - _ . ~; an empty name, a space or a
  // colon fails.
  EXPECT_TRUE(http::is_valid_header_name("X-Foo_bar.1~"));
  EXPECT_FALSE(http::is_valid_header_name(""));
  EXPECT_FALSE(http::is_valid_header_name("X Foo"));
  EXPECT_FALSE(http::is_valid_header_name("X:Foo"));
  // Values may hold tabs, quotes and bytes of 0x80 and above, but not CR, LF, NUL or DEL; the NUL
  // case uses an explicit length to keep its NUL.
  EXPECT_TRUE(http::is_valid_header_value("text/html; charset=\"utf-8\"\t\xc3\xa9"));
  EXPECT_FALSE(http::is_valid_header_value("a\r\nb"));
  EXPECT_FALSE(http::is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(http::is_valid_header_value("a\x7f"));
}

}  // namespace
}  // namespace qv
