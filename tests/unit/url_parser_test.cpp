// URL parser behaviour the shell relies on, beyond the conformance data:
// its own schemes, origins, host forms and the record accessors.
#include <gtest/gtest.h>

#include "web/url.hpp"

namespace {

using namespace qv::web;

// Expected serialisations for one input; an origin of "null" is the opaque origin.
struct Case {
  const char* input;
  const char* href;
  const char* origin;
  const char* hostname;
  const char* pathname;
};

TEST(UrlParser, ShellSchemesAndOrigins) {
  // Custom schemes keep the host's case and get origin "null". Special schemes lowercase the host,
  // drop the default port 443 and resolve dot segments. A blob takes its inner URL's origin, and
  // hex, octal or single-number hosts become dotted IPv4, e.g. 4294967295 = 2^32-1 gives
  // 255.255.255.255.
  const Case cases[] = {
      {"quolvat-update://localhost/", "quolvat-update://localhost/", "null", "localhost", "/"},
      {"QUOLVAT-OFFLINE://LocalHost", "quolvat-offline://LocalHost", "null", "LocalHost", ""},
      {"quolvat://open?url=x", "quolvat://open?url=x", "null", "open", ""},
      {"http://quolvat-update.localhost/", "http://quolvat-update.localhost/", "http://quolvat-update.localhost",
       "quolvat-update.localhost", "/"},
      {"HTTPS://App.Quolvat.KR:443/a/./b/../c", "https://app.quolvat.kr/a/c", "https://app.quolvat.kr",
       "app.quolvat.kr", "/a/c"},
      {"wss://h:8443/x", "wss://h:8443/x", "wss://h:8443", "h", "/x"},
      {"blob:https://app.quolvat.kr/uuid", "blob:https://app.quolvat.kr/uuid", "https://app.quolvat.kr", "",
       "https://app.quolvat.kr/uuid"},
      {"blob:quolvat-update://localhost/x", "blob:quolvat-update://localhost/x", "null", "",
       "quolvat-update://localhost/x"},
      {"about:blank", "about:blank", "null", "", "blank"},
      {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>", "null", "", "text/html,<b>x</b>"},
      {"file:///C|/dir/../f.txt", "file:///C:/f.txt", "null", "", "/C:/f.txt"},
      {"http://0x7f.1/", "http://127.0.0.1/", "http://127.0.0.1", "127.0.0.1", "/"},
      {"http://0300.0250.1/", "http://192.168.0.1/", "http://192.168.0.1", "192.168.0.1", "/"},
      {"http://4294967295/", "http://255.255.255.255/", "http://255.255.255.255", "255.255.255.255", "/"},
      {"http://[0:0:0:0:0:ffff:7f00:1]:80/", "http://[::ffff:7f00:1]/", "http://[::ffff:7f00:1]",
       "[::ffff:7f00:1]", "/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "http://[1:0:0:2::3]", "[1:0:0:2::3]", "/"},
      {"http://[::1.2.3.4]/", "http://[::102:304]/", "http://[::102:304]", "[::102:304]", "/"},
      {"https://b\xC3\xBC" "cher.de/%2e%2E/x", "https://xn--bcher-kva.de/x", "https://xn--bcher-kva.de",
       "xn--bcher-kva.de", "/x"},
      {"https://h/\xFF?\xFF#\xFF", "https://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD", "https://h", "h", "/%EF%BF%BD"},
  };
  // In the IPv6 rows the longest zero run is compressed: [1:0:0:2:0:0:0:3] has runs of two and
  // three, so the three become "::".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto u = parse_url(c.input);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->origin(), c.origin);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->pathname(), c.pathname);
    // url_origin on the raw text must agree with the origin of the parsed record.
    EXPECT_EQ(url_origin(c.input), c.origin);
  }
}

TEST(UrlParser, Failures) {
  // Rejected are: empty input, no scheme, empty or space-containing hosts, IPv4 values out of
  // range, malformed brackets, ports above 65535 or with letters, undecodable host escapes, and
  // credentials without a host.
  for (const char* bad : {"", "app.quolvat.kr/x", "https://", "https://a b/", "http://1.2.3.256/",
                          "http://0x100000000/", "http://[::1/", "http://[1::2::3]/", "https://h:65536/",
                          "https://h:8x/", "http://%41%zz/", "https://\xE2\x80\x8D.example/", "http://a.b.09/",
                          "https://x@/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
  // url_origin gives a falsy result when the input does not parse.
  EXPECT_FALSE(url_origin("no scheme"));
}

TEST(UrlParser, RecordAccessors) {
  // "?#" marks a query and fragment that are present but empty: query() and fragment() give ""
  // here, whereas in the absent case below they are nullopt.
  const auto u = parse_url("https://u:p@h.example:8080/a?#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->protocol(), "https:");
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "u");
  EXPECT_EQ(u->password(), "p");
  EXPECT_EQ(u->host(), "h.example:8080");
  EXPECT_EQ(u->port(), "8080");
  EXPECT_EQ(u->port_number(), 8080);
  EXPECT_EQ(u->query(), "");
  EXPECT_EQ(u->fragment(), "");
  EXPECT_EQ(u->search(), "");
  EXPECT_EQ(u->hash(), "");
  EXPECT_TRUE(u->has_credentials());
  EXPECT_EQ(u->host_kind(), HostKind::Domain);
  EXPECT_EQ(u->scheme_type(), SchemeType::Https);

  // With no port, query or fragment, those accessors are nullopt, and a special scheme with no
  // path still gets pathname "/".
  const auto v = parse_url("https://h.example");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->query(), std::nullopt);
  EXPECT_EQ(v->fragment(), std::nullopt);
  EXPECT_EQ(v->port_number(), std::nullopt);
  EXPECT_EQ(v->pathname(), "/");
  EXPECT_FALSE(v->has_credentials());

  // mailto has no "//" after the scheme, so its path is opaque and there is no host.
  const auto o = parse_url("mailto:a@b");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->has_opaque_path());
  EXPECT_FALSE(o->has_host());
}

TEST(UrlParser, Bases) {
  const auto base = parse_url("https://app.quolvat.kr/orders/list?page=2#top");
  ASSERT_TRUE(base);
  // The empty input keeps the base's path and query but drops its fragment, and "?q" replaces only
  // the query. A relative path replaces the last segment, extra ".." stops at the root and
  // backslashes act as slashes. "http:rel" makes rel the host, while the base's own scheme keeps
  // the input relative.
  struct {
    const char* input;
    const char* href;
  } cases[] = {
      {"", "https://app.quolvat.kr/orders/list?page=2"},
      {"#x", "https://app.quolvat.kr/orders/list?page=2#x"},
      {"?q", "https://app.quolvat.kr/orders/list?q"},
      {"detail/7", "https://app.quolvat.kr/orders/detail/7"},
      {"../../../x", "https://app.quolvat.kr/x"},
      {"//cdn.example/a", "https://cdn.example/a"},
      {"\\\\cdn.example\\a", "https://cdn.example/a"},
      {"http:rel", "http://rel/"},
      {"https:rel", "https://app.quolvat.kr/orders/rel"},
  };
  for (const auto& c : cases) {
    const auto u = parse_url(c.input, &*base);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->href(), c.href) << c.input;
  }
  // The string_view overload parses the base text first; "x" then replaces the last segment "c".
  EXPECT_EQ(parse_url("x", std::string_view("https://a.example/b/c"))->href(), "https://a.example/b/x");
  // Resolution fails when the base text itself does not parse or has an opaque path.
  EXPECT_FALSE(parse_url("x", std::string_view("not absolute")));
  EXPECT_FALSE(parse_url("x", std::string_view("about:blank")));  // opaque-path base
}

TEST(UrlParser, PercentEncodeSets) {
  const std::string all = " \"#<>?^`{}/:;=@[\\]|$%&+,!'()~*";
  // C0Control leaves all these printable characters alone, and Component escapes all but !'()~*.
  // FormUrlencoded also escapes !'()~, leaving only '*'.
  EXPECT_EQ(percent_encode(all, EncodeSet::C0Control), all);
  EXPECT_EQ(percent_encode(all, EncodeSet::Component),
            "%20%22%23%3C%3E%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C!'()~*");
  EXPECT_EQ(percent_encode(all, EncodeSet::FormUrlencoded),
            "%20%22%23%3C%3E%3F%5E%60%7B%7D%2F%3A%3B%3D%40%5B%5C%5D%7C%24%25%26%2B%2C%21%27%28%29%7E*");
  // The fragment set escapes DEL and each non-ASCII byte separately.
  EXPECT_EQ(percent_encode("\x7F\xC3\xA9", EncodeSet::Fragment), "%7F%C3%A9");
  // Valid escapes decode in either hex case, while "%zz", a single hex digit and a trailing '%'
  // stay literal.
  EXPECT_EQ(percent_decode("%41%4a%zz%4%"), "AJ%zz%4%");
}

}  // namespace
