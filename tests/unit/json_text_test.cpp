// The one strict JSON reading: exactly one value, white space around it.
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.hpp"

namespace qv {
namespace {

using nlohmann::json;
using namespace std::string_literals;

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
  EXPECT_EQ(*read_json_text(top), json({{"a", 2}}));  // the last one wins
  EXPECT_FALSE(read_json_text(top, RepeatedKeys::RefuseAtTop));
  // Repeats inside a value are left to the document's owner.
  EXPECT_EQ(*read_json_text(nested, RepeatedKeys::RefuseAtTop), json({{"a", {{"b", 2}}}, {"c", 3}}));
  EXPECT_FALSE(read_json_text(top + "\0"s, RepeatedKeys::RefuseAtTop));
}

}  // namespace
}  // namespace qv
