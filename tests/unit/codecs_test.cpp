// The four text codecs behind URL, URLSearchParams and TextEncoder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web/codecs.hpp"

namespace {

using nlohmann::json;
using namespace qv::web;

// Parses the codec's JSON text; it throws if the codec ever returns invalid JSON, which the
// escaping test relies on.
json url_fields(std::string_view input, std::optional<std::string_view> base = std::nullopt) {
  return json::parse(codec_parse_url(input, base));
}

TEST(Codecs, ParseUrlAnswersTheTenFields) {
  // Every one of the ten fields is present even when input supplies user info, a port, a query and
  // a fragment together.
  const json u = url_fields("https://user:pw@app.quolvat.kr:8443/p/a?x=1#frag");
  EXPECT_EQ(u, json({{"href", "https://user:pw@app.quolvat.kr:8443/p/a?x=1#frag"},
                     {"origin", "https://app.quolvat.kr:8443"},
                     {"protocol", "https:"},
                     {"username", "user"},
                     {"password", "pw"},
                     {"hostname", "app.quolvat.kr"},
                     {"port", "8443"},
                     {"pathname", "/p/a"},
                     {"search", "?x=1"},
                     {"hash", "#frag"}}));
  // The default port is not named; an empty query or fragment gives "".
  const json d = url_fields("https://app.quolvat.kr:443/?#");
  EXPECT_EQ(d["port"], "");
  // The default port is dropped from href as well, while the empty "?" and "#" stay in it.
  EXPECT_EQ(d["href"], "https://app.quolvat.kr/?#");
  EXPECT_EQ(d["search"], "");
  EXPECT_EQ(d["hash"], "");
  // A non-special scheme has an opaque origin, which serialises as the text "null".
  EXPECT_EQ(url_fields("data:text/plain,hi")["origin"], "null");
}

TEST(Codecs, ParseUrlBases) {
  EXPECT_EQ(url_fields("../track?no=1", "https://www.example.com/a/b/c")["href"],
            "https://www.example.com/a/track?no=1");
  // A relative path with no base gives the literal "null" instead of a JSON object.
  EXPECT_EQ(codec_parse_url("/path", std::nullopt), "null");
  // A base that is the text "null" fails to parse as a URL, so the relative input fails too.
  EXPECT_EQ(codec_parse_url("/path", "null"), "null");  // a null base turned into text
  EXPECT_EQ(codec_parse_url("https://ok.example/", "not a url"), "null");
  // A space inside the host makes the URL invalid.
  EXPECT_EQ(codec_parse_url("https://exa mple.com/", std::nullopt), "null");
}

TEST(Codecs, ParseUrlEscapesJsonText) {
  // Non-special URLs keep some characters raw; the JSON stays valid.
  const std::string text = codec_parse_url("x:\\\"\x01y", std::nullopt);
  const json u = json::parse(text);
  EXPECT_EQ(u["pathname"], "\\\"%01y");
  // The raw control byte never reaches the output, so the JSON text remains parseable.
  EXPECT_EQ(text.find('\x01'), std::string::npos);
}

TEST(Codecs, ParseForm) {
  EXPECT_EQ(codec_parse_form(""), "[]");
  // Repeated names are kept in order, and a name without "=" gets an empty value.
  EXPECT_EQ(codec_parse_form("a=1&a=2&b"), R"([["a","1"],["a","2"],["b",""]])");
  // An invalid escape is left literally as written, while an escape that decodes to a byte which
  // is not valid UTF-8 is replaced.
  EXPECT_EQ(codec_parse_form("x=%zz&y=%FF"), "[[\"x\",\"%zz\"],[\"y\",\"\xEF\xBF\xBD\"]]");
  EXPECT_EQ(codec_parse_form("q=%22%5C%0A%01"), R"([["q","\"\\\n\u0001"]])");
  // Parsing both sides shows the codec's escapes are valid JSON for the same values.
  EXPECT_EQ(json::parse(codec_parse_form("q=%22%5C%0A%01")), json::parse(R"([["q","\"\\\n\u0001"]])"));
}

TEST(Codecs, EncodeForm) {
  EXPECT_EQ(codec_encode_form("[]"), "");
  // Non-ASCII characters are percent-encoded as UTF-8, and "~" is encoded too.
  EXPECT_EQ(codec_encode_form(R"([["\u00e9","~"]])"), "%C3%A9=%7E");
  // Whitespace around the JSON is accepted, and spaces inside values become "+".
  EXPECT_EQ(codec_encode_form(" [ [\"a b\" , \"1\"],[\"c\",\"\"] ] "), "a+b=1&c=");
  for (const char* bad : {
           R"([["a","b","c"]])",  // three entries
           R"([["a"]])",          // one entry
           R"([["a",1]])",        // not a string
           R"([["a","b"]] x)",    // trailing text
           R"({"a":"b"})",        // not a list
           R"(["ab"])",           // entry not a list
           R"([["a","b"])",       // unterminated
           "",                    // empty text
           "null",
       })
    EXPECT_EQ(codec_encode_form(bad), std::nullopt) << bad;
}

TEST(Codecs, Utf8Bytes) {
  // A lone surrogate and the invalid single byte two lines below both give the same three-byte
  // output.
  EXPECT_EQ(codec_utf8(std::u16string{0xD800}), (std::vector<std::uint8_t>{0xEF, 0xBF, 0xBD}));
  EXPECT_EQ(codec_utf8(u"a\u00E9"), (std::vector<std::uint8_t>{0x61, 0xC3, 0xA9}));
  // Valid four-byte UTF-8 input passes through unchanged.
  EXPECT_EQ(codec_utf8(std::string_view("\xF0\x9F\x98\x80")), (std::vector<std::uint8_t>{0xF0, 0x9F, 0x98, 0x80}));
  EXPECT_EQ(codec_utf8(std::string_view("\xFF")), (std::vector<std::uint8_t>{0xEF, 0xBF, 0xBD}));
  EXPECT_TRUE(codec_utf8(std::string_view("")).empty());
}

}  // namespace
