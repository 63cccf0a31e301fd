// UTF-8 helpers: browser-compatible lossy decoding, validation, UTF-16.
#include <gtest/gtest.h>

#include <string>

#include "web/utf8.hpp"

namespace {

using namespace qv::web;

// UTF-8 bytes of U+FFFD, the replacement character every decoder here emits.
const std::string kFFFD = "\xEF\xBF\xBD";

// code_points counts the raw input and equals the count of the decoded text, since each
// replacement counts as one.
struct DecodeCase {
  const char* name;
  std::string input;
  std::string decoded;
  std::size_t code_points;
};

// Each maximal invalid subpart becomes exactly one U+FFFD; the byte that
// breaks a sequence is decoded afresh.
const DecodeCase kDecodeCases[] = {
    {"ascii", "abc", "abc", 3},
    {"two three four bytes", "\xC3\xA9\xE2\x80\xA0\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x80\xA0\xF0\x9F\x98\x80", 3},
    {"byte order mark kept", "\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a", 2},
    {"lone continuation", "\x80", kFFFD, 1},
    {"invalid byte FF", "a\xFF" "b", "a" + kFFFD + "b", 3},
    {"overlong C0 80", "\xC0\x80", kFFFD + kFFFD, 2},
    {"overlong E0 80 80", "\xE0\x80\x80", kFFFD + kFFFD + kFFFD, 3},
    {"surrogate ED A0 80", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD, 3},
    {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD, 4},
    {"truncated four-byte sequence", "\xF0\x9F\x98", kFFFD, 1},
    {"truncated then ASCII", "\xE2\x82" "A", kFFFD + "A", 2},
    {"lead byte breaks a sequence", "\xE2\xC3\xA9", kFFFD + "\xC3\xA9", 2},
    {"F5 lead", "\xF5\x80", kFFFD + kFFFD, 2},
    {"embedded NUL", std::string("a\0b", 3), std::string("a\0b", 3), 3},
};

TEST(Utf8, LossyDecodingValidationAndCounting) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_decode_lossy(c.input), c.decoded);
    // An input is valid exactly when lossy decoding leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.decoded);
    EXPECT_TRUE(is_valid_utf8(utf8_decode_lossy(c.input)));
    // Counting follows the decode, so "\xC0\x80" counts 2 and a truncated four-byte sequence
    // counts 1.
    EXPECT_EQ(count_code_points(c.input), c.code_points);
    std::string storage;
    // storage is a scratch string the call may fill; the returned text must equal the lossy decode
    // either way.
    EXPECT_EQ(utf8_sanitize(c.input, storage), c.decoded);
  }
}

// Each unpaired surrogate becomes one replacement; with two highs in a row, the first is replaced
// and the second pairs with the following low.
TEST(Utf8, Utf16ToUtf8ReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"a\u00E9", "a\xC3\xA9"},
      {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {std::u16string{0xD800}, kFFFD},                        // lone high
      {std::u16string{0xDC00, u'x'}, kFFFD + "x"},            // lone low
      {std::u16string{0xDC00, 0xD800}, kFFFD + kFFFD},        // reversed pair
      {std::u16string{0xD800, 0xD800, 0xDC00}, kFFFD + "\xF0\x90\x80\x80"},
      {u"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.out);

  // In pieces, cut at every point (a pair split between two pieces is joined),
  // the result is that of the whole text; finish leaves the stream empty.
  const std::u16string text{u'a', 0xD83D, 0xDE00, 0xDC00, 0xD800, u'b', 0xD800};
  const std::string whole = utf16_to_utf8(text);
  EXPECT_EQ(whole, "a\xF0\x9F\x98\x80" + kFFFD + kFFFD + "b" + kFFFD);
  // Cuts include 0 and the full size, so empty pieces are appended too. Cut 2 splits the pair, and
  // the stream must hold the high half until the low arrives.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Utf16ToUtf8Stream stream;
    stream.append(std::u16string_view(text).substr(0, cut));
    stream.append(std::u16string_view(text).substr(cut));
    EXPECT_EQ(stream.finish(), whole) << cut;
    // finish flushes any pending half, so a second call returns nothing.
    EXPECT_EQ(stream.finish(), "");
  }
}

TEST(Utf8, Utf8ToUtf16AndLatin1) {
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80" "a"), (std::u16string{0xD83D, 0xDE00, u'a'}));
  EXPECT_EQ(utf8_to_utf16("\xFF"), std::u16string(1, 0xFFFD));
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16("\xE2\x80\xA0x\xF4\x8F\xBF\xBF")), "\xE2\x80\xA0x\xF4\x8F\xBF\xBF");
  // Each Latin-1 byte maps to the code point of the same value, so bytes from 0x80 up take two
  // UTF-8 bytes.
  EXPECT_EQ(latin1_to_utf8("a\xE9\xFF"), "a\xC3\xA9\xC3\xBF");
  std::string out;
  // A surrogate and a value above 0x10FFFF are not encodable, and each appends one replacement.
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, kFFFD + kFFFD);
}

}  // namespace
