// application/x-www-form-urlencoded parsing and serialisation.
#include <gtest/gtest.h>

#include "web/form.hpp"

namespace {

using qv::web::FormPairs;
using qv::web::parse_form;
using qv::web::serialize_form;

// Empty segments are skipped, a missing = gives an empty value, and only the first = splits. +
// decodes to a space but %2B to +. Malformed escapes stay literal. Invalid UTF-8, whether escaped
// or raw, becomes the same three-byte sequence, and a leading ? stays part of the key.
TEST(FormCodec, Parsing) {
  struct Case {
    const char* input;
    FormPairs pairs;
  } cases[] = {
      {"", {}},
      {"&&&", {}},
      {"a=1&a=2&b", {{"a", "1"}, {"a", "2"}, {"b", ""}}},
      {"=&=x", {{"", ""}, {"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d%20e", {{"a b", "c d e"}}},
      {"%2B=%2b", {{"+", "+"}}},
      {"x=%zz&y=%4", {{"x", "%zz"}, {"y", "%4"}}},
      {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
      {"x=%C3%A9%E2%82", {{"x", "\xC3\xA9\xEF\xBF\xBD"}}},
      {"%26=%3D", {{"&", "="}}},
      {"caf\xC3\xA9=1", {{"caf\xC3\xA9", "1"}}},
      {"bad\xFF=1", {{"bad\xEF\xBF\xBD", "1"}}},
      {"?a=1", {{"?a", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form(c.input), c.pairs) << c.input;
}

TEST(FormCodec, Serialisation) {
  // Only ASCII letters, digits and *-._ stay literal. A space becomes +, and every other byte is
  // percent-encoded in uppercase hex.
  EXPECT_EQ(serialize_form({}), "");
  EXPECT_EQ(serialize_form({{"\xC3\xA9", "~"}}), "%C3%A9=%7E");
  EXPECT_EQ(serialize_form({{"a b", "*-._"}, {"", ""}}), "a+b=*-._&=");
  EXPECT_EQ(serialize_form({{"!'()", "+&=%/?#"}}), "%21%27%28%29=%2B%26%3D%25%2F%3F%23");
  EXPECT_EQ(serialize_form({{"AZaz09", "\x01\x7F"}}), "AZaz09=%01%7F");
}

TEST(FormCodec, SerialisationRoundTrips) {
  const FormPairs pairs = {{"q", "a+b c&d=e"}, {"\xED\x95\x9C", "%zz"}, {"k", ""}, {"k", "2"}};
  // The round trip keeps order, repeated keys, empty values and literal + and % characters.
  EXPECT_EQ(parse_form(serialize_form(pairs)), pairs);
}

}  // namespace
