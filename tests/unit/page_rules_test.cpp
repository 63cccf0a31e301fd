// Which URLs may carry a carrier page, how two page URLs compare, and what of
// a refused URL may reach the diagnostics.
#include "site_flow/page_rules.hpp"

#include <gtest/gtest.h>

namespace qv::site_flow {
namespace {

// Parses a case URL. If parsing fails, the failure is reported with the text, and the case runs
// against a fixed placeholder URL instead of reading an empty optional.
web::Url url(std::string_view text) {
  auto u = web::parse_url(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(*web::parse_url("https://invalid.test/"));
}

TEST(PageRules, PageOriginFailure) {
  // The second entry has a non-default port, so the cases can show that a port must match exactly
  // in both directions.
  const std::vector<std::string> allowed = {"https://www.carrier.test", "https://track.carrier.test:8443"};
  struct Case {
    const char* url;
    std::optional<FailurePoint> expected;
  };
  // nullopt means the URL is accepted. Host case and an explicit default port 443 make no
  // difference. A plain-http URL, about: and data: are denied by scheme. Any user name or password
  // is denied by userinfo, even with an allowed host. A host or port not in the list, such as www
  // with 8443 or track with no port, is denied by origin.
  const Case cases[] = {
      {"https://www.carrier.test/track?no=1", std::nullopt},
      {"https://WWW.Carrier.test:443/", std::nullopt},
      {"https://track.carrier.test:8443/x", std::nullopt},
      {"http://www.carrier.test/", FailurePoint::SchemeDenied},
      {"about:blank", FailurePoint::SchemeDenied},
      {"data:text/html,x", FailurePoint::SchemeDenied},
      {"https://user@www.carrier.test/", FailurePoint::UserinfoDenied},
      {"https://:pw@www.carrier.test/", FailurePoint::UserinfoDenied},
      {"https://www.carrier.test:8443/", FailurePoint::OriginDenied},
      {"https://track.carrier.test/", FailurePoint::OriginDenied},
      {"https://evil.test/", FailurePoint::OriginDenied},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_origin_failure(allowed, url(c.url)), c.expected) << c.url;
  }
}

TEST(PageRules, UrlsEquivalent) {
  struct Case {
    const char* a;
    const char* b;
    bool equivalent;
  };
  // The cases fix these rules. One trailing slash, the default port, query order and the fragment
  // are ignored. An empty "?" differs from no query at all. A parameter with no "=" is dropped.
  // Percent escapes are not decoded. Repeated keys must match in count, not only in value. Scheme,
  // host, port, userinfo, a doubled slash and path case all count as differences, and the two
  // data: URLs differ.
  const Case cases[] = {
      {"https://a.test/p/", "https://a.test/p", true},
      {"https://a.test:443/p", "https://a.test/p", true},
      {"https://a.test/p?b=2&a=1", "https://a.test/p?a=1&b=2", true},
      {"https://a.test/p#x", "https://a.test/p#y", true},
      {"https://a.test/p?", "https://a.test/p", false},
      {"https://a.test/p?abc", "https://a.test/p", true},
      {"https://a.test/p?abc&x=1", "https://a.test/p?x=1", true},
      {"https://a.test/p?q=%41", "https://a.test/p?q=A", false},
      {"https://a.test/p?a=1&a=2", "https://a.test/p?a=2&a=1", true},
      {"https://a.test/p?a=1", "https://a.test/p?a=1&a=1", false},
      {"https://a.test/p?a==1", "https://a.test/p?a==1", true},
      {"https://a.test/p", "https://b.test/p", false},
      {"https://a.test/p", "http://a.test/p", false},
      {"https://a.test:8443/p", "https://a.test/p", false},
      {"https://u@a.test/p", "https://a.test/p", false},
      {"https://u:x@a.test/p", "https://u:y@a.test/p", false},
      {"https://a.test/p//", "https://a.test/p", false},
      {"https://a.test/P", "https://a.test/p", false},
      {"data:text/html,x", "data:text/html,y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(urls_equivalent(url(c.a), url(c.b)), c.equivalent) << c.a << " ~ " << c.b;
  }
  // The optional overload: a missing URL matches nothing, and a host with no path matches the same
  // host with "/".
  EXPECT_FALSE(parsed_url_equivalent(std::nullopt, url("https://a.test/")));
  EXPECT_TRUE(parsed_url_equivalent(url("https://a.test/"), url("https://a.test")));
}

TEST(PageRules, SanitizedPathsLeaveTheReferenceOut) {
  // Two spellings of one reference; the second mixes lower case, a hyphen and a space.
  LookupReferences refs{"ABCU1234567", "abcu-123 4567"};
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  // A path is kept only when it holds no reference, no percent escape and no doubled slash, and is
  // at most 128 characters with its leading slash: "/" plus 127 letters is kept, "/" plus 128 is
  // refused. "abcu-1234567" is refused because it differs from either reference only in case and
  // separators.
  const Case cases[] = {
      {"https://a.test/", "/"},
      {"https://a.test/track/list.do", "/track/list.do"},
      {"https://a.test/track/ABCU1234567", std::nullopt},
      {"https://a.test/t/abcu-1234567/x", std::nullopt},
      {"https://a.test/t/a%20b", std::nullopt},
      {"https://a.test//x", std::nullopt},
      {"https://a.test/" + std::string(127, 'a'), "/" + std::string(127, 'a')},
      {"https://a.test/" + std::string(128, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_diagnostic_path(refs, url(c.url)), c.path) << c.url;
  }
  // Without any reference there is nothing to check against: nothing is kept.
  EXPECT_EQ(sanitize_diagnostic_path(LookupReferences{"", "-"}, url("https://a.test/x")), std::nullopt);
}

TEST(PageRules, DescribeUrlMismatch) {
  // Both entries are the same, so only one spelling is in play.
  LookupReferences refs{"ABCU1234567", "ABCU1234567"};
  struct Case {
    const char* expected;
    const char* actual;
    const char* kind;
    std::optional<std::string> expected_path;
    std::optional<std::string> actual_path;
  };
  // kind names the single part that differs, or "multiple"; a fragment alone is expected as
  // "multiple". Paths are reported without their query and pass the same reference check as above,
  // so the path holding the reference comes back as nullopt.
  const Case cases[] = {
      {"https://a.test/form", "https://a.test/list", "path", "/form", "/list"},
      {"https://a.test/form", "https://b.test/form", "origin", "/form", "/form"},
      {"https://a.test/form?x=1", "https://a.test/form", "query", "/form", "/form"},
      {"https://a.test/form?x=1", "https://a.test/form?x=2", "query", "/form", "/form"},
      {"https://a.test/form", "https://b.test/list?x=1", "multiple", "/form", "/list"},
      {"https://a.test/form", "https://a.test/r/ABCU1234567", "path", "/form", std::nullopt},
      {"https://a.test/form", "https://a.test/form#x", "multiple", "/form", "/form"},
  };
  for (const auto& c : cases) {
    UrlMismatch m = describe_url_mismatch(url(c.expected), url(c.actual), refs);
    EXPECT_EQ(m.kind, c.kind) << c.actual;
    EXPECT_EQ(m.expected_path, c.expected_path) << c.actual;
    EXPECT_EQ(m.actual_path, c.actual_path) << c.actual;
  }
}

TEST(PageRules, PopupOriginsAndSchemes) {
  // The second spelling has lower case and a space in place of nothing.
  LookupReferences refs{"ABCU1234567", "abcu 1234567"};
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  // The origin keeps scheme, host and a non-default port and drops path and query, so the
  // reference in the first query does not matter. A host holding the reference in either spelling
  // is refused, as are a leading hyphen, an underscore, a numeric IPv4 host and an ftp URL.
  const Case cases[] = {
      {"https://ads.example.test/x?ABCU1234567", "https://ads.example.test"},
      {"http://a-b.test:8080/", "http://a-b.test:8080"},
      {"https://abcu1234567.evil.test/", std::nullopt},
      {"https://x.abcu-1234567.test/", std::nullopt},
      {"https://-a.test/", std::nullopt},
      {"https://a_b.test/", std::nullopt},
      {"https://127.0.0.1/", std::nullopt},
      {"ftp://a.test/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_popup_origin(refs, url(c.url)), c.origin) << c.url;
  }
  // Two 60-character labels plus ".test" give a 126-character host, which the case expects
  // refused.
  std::string long_host = std::string(60, 'a') + "." + std::string(60, 'b') + ".test";
  EXPECT_EQ(normalize_popup_origin(refs, url("https://" + long_host + "/")), std::nullopt);
  // The denied-scheme report is the scheme alone, or nothing when the scheme itself holds the
  // reference.
  EXPECT_EQ(sanitize_denied_scheme(refs, url("http://a.test/")), std::optional<std::string>("http"));
  EXPECT_EQ(sanitize_denied_scheme(refs, url("web+abcu1234567:x")), std::nullopt);
  EXPECT_EQ(sanitize_denied_scheme(refs, url("data:text/html,x")), std::optional<std::string>("data"));
}

}  // namespace
}  // namespace qv::site_flow
