// Reading deep links, the start URLs they map to and the event payloads.
#include "app/deep_link.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/config.hpp"

namespace qv {
namespace {

std::string start(const std::string& query) { return config::start_url() + query; }

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(DeepLinkTest, StartUrlOfALink) {
  EXPECT_EQ(config::start_url(), "https://app.quolvat.kr/mini");
  const std::string a256 = repeat("a", 256);
  const std::string hangul256_encoded = repeat("%ED%95%9C", 256);
  struct Case {
    std::string link;
    std::optional<std::string> expected;
  } cases[] = {
      // "q" first, then the upper-case code; inner spaces become "+".
      {"quolvat://x?carrier=cma&q=%20ab%20c%20", start("?q=ab+c&carrier=CMA")},
      {"quolvat://open?q=ABCD1234", start("?q=ABCD1234")},
      {"quolvat://open?carrier=hlc", start("?carrier=HLC")},
      {"QUOLVAT://x?Carrier=msc&q=r", start("?q=r")},  // names compare exactly
      {"QuolVat:?q=r", start("?q=r")},                  // the scheme in any case
      // An invalid carrier does not block a later valid one; the first valid wins.
      {"quolvat://x?carrier=nope&carrier=hlc&carrier=msc", start("?carrier=HLC")},
      {"quolvat://x?carrier=h%20lc&carrier=%E3%80%80msc%C2%A0", start("?carrier=MSC")},
      // A "q" that trims to nothing does not block a later one.
      {"quolvat://x?q=%20%09&q=REF2&q=REF3", start("?q=REF2")},
      {"quolvat://x?q=a+b&carrier=one", start("?q=a+b&carrier=ONE")},
      {"quolvat://x?q=a%2Bb%26c%3Dd", start("?q=a%2Bb%26c%3Dd")},
      // Percent-encoded NUL and bytes that are not UTF-8.
      {"quolvat://x?q=a%00b", start("?q=a%00b")},
      {"quolvat://x?q=%FF%FEz", start("?q=%EF%BF%BD%EF%BF%BDz")},
      // 256 characters are kept, counted as scalar values, not bytes.
      {"quolvat://x?q=" + repeat("a", 300), start("?q=" + a256)},
      {"quolvat://x?q=" + repeat("%ED%95%9C", 300), start("?q=" + hangul256_encoded)},  // U+D55C
      {"quolvat://x?q=%20" + repeat("b", 256) + "%20", start("?q=" + repeat("b", 256))},
      // Nothing usable.
      {"quolvat://x", std::nullopt},
      {"quolvat://x?", std::nullopt},
      {"quolvat://x?foo=1&carrier=&q=", std::nullopt},
      {"quolvat://x?carrier=XYZ", std::nullopt},
      {"quolvat://x#q=1&carrier=cma", std::nullopt},
      {"https://app.quolvat.kr/mini?q=1&carrier=cma", std::nullopt},
      {"quolvats://x?q=1", std::nullopt},
      {"", std::nullopt},
      {"quolvat", std::nullopt},
      {"quolvat://[bad?q=1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deep_link_start_url(c.link), c.expected) << c.link.substr(0, 80);
  }
}

TEST(DeepLinkTest, LargeLinksAreReadInOnePass) {
  // 1 MB of reference and thousands of pairs before the ones that count.
  const std::string big = "quolvat://x?q=" + repeat("z", 1 << 20) + "&carrier=zim";
  EXPECT_EQ(deep_link_start_url(big), start("?q=" + repeat("z", 256) + "&carrier=ZIM"));
  const std::string many = "quolvat://x?" + repeat("k=v&", 50000) + "carrier=apl";
  EXPECT_EQ(deep_link_start_url(many), start("?carrier=APL"));
  const std::string junk = "quolvat://x?q=" + repeat("\xFF\xC0", 1000);
  EXPECT_EQ(deep_link_start_url(junk), start("?q=" + repeat("%EF%BF%BD", 256)));
}

TEST(DeepLinkTest, TargetOfAPayload) {
  struct Case {
    std::string payload;
    std::optional<std::string> expected;
  } cases[] = {
      // The first link that maps wins; later ones are not read.
      {R"(["quolvat://a?q=one","quolvat://b?q=two"])", start("?q=one")},
      {R"(["https://example.org/","quolvat://x","quolvat://b?carrier=gsl"])", start("?carrier=GSL")},
      // One element that is not a URL text spoils the whole array.
      {R"(["quolvat://a?q=one","not a url"])", std::nullopt},
      {R"(["quolvat://a?q=one",7])", std::nullopt},
      {R"(["quolvat://a?q=one",null])", std::nullopt},
      {R"(["quolvat://[x","quolvat://a?q=one"])", std::nullopt},
      // Not an array of texts at all.
      {R"("quolvat://a?q=one")", std::nullopt},
      {R"({"url":"quolvat://a?q=one"})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["quolvat://a?q=one")", std::nullopt},
      {"", std::nullopt},
      {"[\"quolvat://a?q=\xFF\"]", std::nullopt},  // not UTF-8: not JSON
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deep_link_target_of_payload(c.payload), c.expected) << c.payload;
  }
}

TEST(DeepLinkTest, FacilityReportsTheQuolvatArgumentsAsAPayload) {
  const std::vector<std::string> args = {"--quolvat-update-failed", "quolvat://a?q=1", "https://x/", "QUOLVAT:b",
                                         "quolvat", "xquolvat://c", "quolvat://d?q=\xFF"};
  const std::vector<std::string> urls = deep_link_urls(args);
  EXPECT_EQ(urls, (std::vector<std::string>{"quolvat://a?q=1", "QUOLVAT:b", "quolvat://d?q=\xFF"}));
  EXPECT_EQ(deep_link_payload(urls), "[\"quolvat://a?q=1\",\"QUOLVAT:b\",\"quolvat://d?q=\xEF\xBF\xBD\"]");
  EXPECT_EQ(deep_link_payload({}), "[]");
}

}  // namespace
}  // namespace qv
