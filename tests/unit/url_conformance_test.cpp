// Checks the URL parser against the web-platform-tests URL data in
// WPT_URL_DIR (the project's tests/data/wpt-url by default): every case of urltestdata.json and toascii.json.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "web/form.hpp"
#include "web/url.hpp"

namespace {

using nlohmann::json;
using qv::web::parse_url;
using qv::web::Url;

// A missing file records a failure and returns an empty array, so the test goes on and its
// pass-count check then fails. Malformed JSON makes json::parse throw.
json load(const char* name) {
  const std::string path = std::string(WPT_URL_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "missing conformance data: " << path << " (set the WPT_URL_DIR cache variable)";
    return json::array();
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// Skip rule: a case that names a document encoding other than UTF-8 needs a
// legacy encoder for its query, which this parser does not have.
bool needs_other_encoding(const json& c) {
  return c.contains("encoding") && c["encoding"].get<std::string>() != "utf-8";
}

std::string describe(const json& c) { return c.dump(); }

TEST(UrlConformance, UrlTestData) {
  const json cases = load("urltestdata.json");
  ASSERT_TRUE(cases.is_array());
  int passed = 0, failed = 0, skipped = 0, total = 0;
  for (const json& c : cases) {
    // The data interleaves plain strings as comments; only objects are cases.
    if (!c.is_object()) continue;  // comments
    ++total;
    if (needs_other_encoding(c)) {
      ++skipped;
      continue;
    }
    const std::string input = c["input"].get<std::string>();
    std::optional<Url> base;
    bool base_failed = false;
    // When a case names a base, that base is parsed first. A base that fails to parse leaves url
    // empty without the input being parsed, so such a case passes only when a failure is expected.
    if (!c["base"].is_null()) {
      base = parse_url(c["base"].get<std::string>());
      base_failed = !base;
    }
    const auto url = base_failed ? std::nullopt : parse_url(input, base ? &*base : nullptr);
    bool ok = true;
    // value("failure", false) treats a case without the key as one that must parse.
    if (c.value("failure", false)) {
      if (url) {
        ADD_FAILURE() << "expected failure, got " << url->href() << " for " << describe(c);
        ok = false;
      }
      // "relativeTo" names the bases the input does resolve against: a
      // hierarchical base (of the input's own scheme when it names one), or
      // any base, an opaque-path one included.
      if (ok && c.contains("relativeTo")) {
        // These are fixed bases. The input must resolve against the http or the https one, and
        // against about:blank exactly when relativeTo is "any-base".
        const auto http = parse_url("http://example.org/dir/file");
        const auto https = parse_url("https://example.org/dir/file");
        const auto opaque = parse_url("about:blank");
        const bool any = c["relativeTo"] == "any-base";
        if (!parse_url(input, &*http) && !parse_url(input, &*https)) {
          ADD_FAILURE() << "expected success against a hierarchical base for " << describe(c);
          ok = false;
        }
        if (parse_url(input, &*opaque).has_value() != any) {
          ADD_FAILURE() << "wrong result against about:blank for " << describe(c);
          ok = false;
        }
      }
    } else if (!url) {
      ADD_FAILURE() << "unexpected failure for " << describe(c);
      ok = false;
    } else {
      // Each component getter is compared with the expected string under the same key. Each
      // mismatch is reported on its own, so one case can add several failures.
      const std::pair<const char*, std::string_view> fields[] = {
          {"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username()},
          {"password", url->password()}, {"host", url->host()},         {"hostname", url->hostname()},
          {"port", url->port()},         {"pathname", url->pathname()}, {"search", url->search()},
          {"hash", url->hash()},
      };
      for (const auto& [key, got] : fields) {
        const std::string want = c[key].get<std::string>();
        if (got != want) {
          ADD_FAILURE() << key << ": got '" << got << "' want '" << want << "' for " << describe(c);
          ok = false;
        }
      }
      if (c.contains("origin") && url->origin() != c["origin"].get<std::string>()) {
        ADD_FAILURE() << "origin: got '" << url->origin() << "' for " << describe(c);
        ok = false;
      }
      // searchParams is checked by dropping the leading '?' of search, parsing the rest as form
      // data and serialising it again.
      if (c.contains("searchParams")) {
        std::string_view q = url->search();
        if (!q.empty()) q.remove_prefix(1);
        const std::string got = qv::web::serialize_form(qv::web::parse_form(q));
        if (got != c["searchParams"].get<std::string>()) {
          ADD_FAILURE() << "searchParams: got '" << got << "' for " << describe(c);
          ok = false;
        }
      }
      // The serialisation is a fixed point of the parser.
      const auto again = parse_url(url->href());
      // Reparsing href with no base must give the same href.
      if (!again || again->href() != url->href()) {
        ADD_FAILURE() << "href does not reparse to itself for " << describe(c);
        ok = false;
      }
    }
    ok ? ++passed : ++failed;
  }
  std::printf("urltestdata.json: %d cases, %d passed, %d failed, %d skipped (non-UTF-8 encoding)\n", total,
              passed, failed, skipped);
  // The floor on passes keeps a wrong or truncated data file from passing with only a few cases.
  EXPECT_GT(passed, 800);
  EXPECT_EQ(failed, 0);
}

// Each input becomes the host of an https URL and an http URL with path /x. A null output means
// both must fail; otherwise host and hostname must equal the output, and the path must stay /x.
// domain_to_ascii on the bare input must agree with the expected result.
TEST(UrlConformance, ToAscii) {
  const json cases = load("toascii.json");
  ASSERT_TRUE(cases.is_array());
  int passed = 0, failed = 0;
  for (const json& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"].get<std::string>();
    const bool fails = c["output"].is_null();
    bool ok = true;
    for (const char* scheme : {"https://", "http://"}) {
      const auto url = parse_url(std::string(scheme) + input + "/x");
      if (fails) {
        if (url) {
          ADD_FAILURE() << "expected failure, got " << url->href() << " for " << describe(c);
          ok = false;
        }
      } else if (!url) {
        ADD_FAILURE() << "unexpected failure for " << describe(c);
        ok = false;
      } else {
        const std::string want = c["output"].get<std::string>();
        if (url->host() != want || url->hostname() != want || url->pathname() != "/x") {
          ADD_FAILURE() << "got host '" << url->host() << "' for " << describe(c);
          ok = false;
        }
      }
    }
    const auto direct = qv::web::domain_to_ascii(input);
    // The first test is true when expected and actual success differ, for example a null output
    // while domain_to_ascii returns a value.
    if (fails != !direct.has_value() || (direct && *direct != c["output"].get<std::string>())) {
      ADD_FAILURE() << "domain_to_ascii gives '" << direct.value_or("<failure>") << "' for " << describe(c);
      ok = false;
    }
    ok ? ++passed : ++failed;
  }
  std::printf("toascii.json: %d passed, %d failed\n", passed, failed);
  EXPECT_GT(passed, 80);
  EXPECT_EQ(failed, 0);
}

// percent-encoding.json: the UTF-8 column, through the query of a special URL.
TEST(UrlConformance, PercentEncodingUtf8) {
  // Each input goes into both the query and the fragment of a special URL, but only search is
  // compared, against '?' plus the utf-8 column. Cases without that column are skipped, and more
  // than five must be checked.
  const json cases = load("percent-encoding.json");
  int checked = 0;
  for (const json& c : cases) {
    if (!c.is_object() || !c["output"].contains("utf-8")) continue;
    const auto url = parse_url("https://example.org/?" + c["input"].get<std::string>() + "#" +
                               c["input"].get<std::string>());
    ASSERT_TRUE(url) << describe(c);
    const std::string want = c["output"]["utf-8"].get<std::string>();
    EXPECT_EQ(url->search(), "?" + want) << describe(c);
    ++checked;
  }
  EXPECT_GT(checked, 5);
}

}  // namespace
