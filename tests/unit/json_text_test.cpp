// The one strict JSON reading: exactly one value, white space around it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json_text.hpp"

namespace qv {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Texts written with the s suffix become std::string through the string literal operator, so an
// embedded NUL and the bytes after it stay in the text instead of ending it at the first zero
// byte.
TEST(JsonText, WholeTextIsOneValue) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  } cases[] = {
      {"array", "[1,2]", true},
      {"white space around", " \t\r\n[1]\n\r\t ", true},
      {"escaped NUL in a string", R"(["a\u0000b"])", true},
      {"scalar", "7", true},
      {"NUL then garbage", "[1,2]\0garbage{"s, false},
      {"NUL right after", "[1]\0"s, false},
      {"NUL after white space", "[1] \n\0"s, false},
      {"NUL inside a string", "[\"a\0b\"]"s, false},
      {"NUL first", "\0[1]"s, false},
      {"trailing text", "[1] x", false},
      {"second value", "[1] [2]", false},
      {"comment", "[1] // c", false},
      {"byte-order mark", "\xEF\xBB\xBF[1]", false},
      {"form feed is not white space", "[1]\f", false},
      {"empty", "", false},
      {"only white space", " \n", false},
      {"invalid UTF-8 in a string", "[\"\xFF\"]", false},
      {"truncated", "[1,", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_json_text(c.text).has_value(), c.reads) << c.name;
  }
  EXPECT_EQ(*read_json_text(R"(["a\u0000b"])"), json::array({"a\0b"s}));
}

TEST(JsonText, RepeatedKeys) {
  const std::string top = R"({"a":1,"a":2})";
  const std::string nested = R"({"a":{"b":1,"b":2},"c":3})";
  // With no policy given, the later of two equal keys is kept; RefuseAtTop turns the same text
  // into no value at all.
  EXPECT_EQ(*read_json_text(top), json({{"a", 2}}));  // the last one wins
  EXPECT_FALSE(read_json_text(top, RepeatedKeys::RefuseAtTop));
  // Repeats inside a value are left to the document's owner.
  EXPECT_EQ(*read_json_text(nested, RepeatedKeys::RefuseAtTop), json({{"a", {{"b", 2}}}, {"c", 3}}));
  // A trailing NUL still refuses the text when the key policy is also applied.
  EXPECT_FALSE(read_json_text(top + "\0"s, RepeatedKeys::RefuseAtTop));
}

TEST(JsonText, PageTextReadsLoneSurrogateEscapesAsReplacementCharacters) {
  // The UTF-8 bytes of U+FFFD; each lone surrogate escape is expected to read as this character.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> value;  // the one string of the array; nullopt: refused
  } cases[] = {
      {"lone high", R"(["\ud800 lone"])", fffd + " lone"},
      {"lone low", R"(["\udfff"])", fffd},
      {"high then low is a pair", R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {"upper-case digits pair", R"(["\uD83D\uDE00"])", "\xF0\x9F\x98\x80"},
      {"low then high", R"(["\udc00\ud800"])", fffd + fffd},
      {"two highs then a low", R"(["\ud800\ud800\udc00x"])", fffd + "\xF0\x90\x80\x80x"},
      {"high at the end of the string", R"(["a\uDBFF"])", "a" + fffd},
      {"high before a non-surrogate escape", R"(["\ud800\u0041"])", fffd + "A"},
      {"escaped backslash is no escape", R"(["\\ud800"])", "\\ud800"},
      {"escaped backslash then an escape", R"(["\\\ud800"])", "\\" + fffd},
      {"plain text", R"(["\u00e9\n"])", "\xC3\xA9\n"},
      {"bad hex stays refused", R"(["\ud80g"])", std::nullopt},
      {"escape cut short", R"(["\ud8)", std::nullopt},
      {"backslash outside a string", R"([\ud800])", std::nullopt},
      {"NUL after the value", "[\"\\ud800\"]\0x"s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read_page_json(c.text);
    // On a mismatch, ASSERT returns from the whole test, so the dereference below never meets an
    // empty optional; the cases after it are then skipped.
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (value) EXPECT_EQ(*value, json::array({*c.value}));
  }
  // Keys too, and nothing is copied when nothing needs mending.
  EXPECT_EQ(*read_page_json(R"({"\udc01":{"k":"\ud800"}})"), json({{fffd, {{"k", fffd}}}}));
  // The function answers nullopt when there is nothing to mend: here a proper surrogate pair and
  // an escaped backslash.
  EXPECT_EQ(replace_lone_surrogate_escapes(R"(["\ud83d\ude00","\\ud800"])"), std::nullopt);
  EXPECT_EQ(replace_lone_surrogate_escapes(R"({"a":"\ud800","b":"\uDFFF"})"),
            std::optional<std::string>(R"({"a":"\ufffd","b":"\ufffd"})"));
}

}  // namespace
}  // namespace qv
