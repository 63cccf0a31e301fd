// UTF-8 helpers: validation, lossy decoding, UTF-16 conversion, counting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::web {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes `bytes` as UTF-8 and returns well-formed UTF-8: every maximal
// invalid subpart becomes one U+FFFD, the way browsers decode ("UTF-8 decode
// without BOM": a leading byte order mark is kept as U+FEFF).
std::string utf8_decode_lossy(std::string_view bytes);

// Same, but returns `bytes` unchanged (no copy into a new buffer is needed by
// the caller) when it is already valid: the result refers either to `bytes`
// or to `storage`.
std::string_view utf8_sanitize(std::string_view bytes, std::string& storage);

// Appends the UTF-8 form of one code point (surrogates and values above
// U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// UTF-16 to UTF-8 fed in pieces, as utf16_to_utf8 converts their
// concatenation: a surrogate pair split between two pieces is joined.
class Utf16ToUtf8Stream {
 public:
  explicit Utf16ToUtf8Stream(std::size_t reserve_bytes = 0) { out_.reserve(reserve_bytes); }
  void append(std::u16string_view piece);
  // The UTF-8 text of everything appended (a high surrogate left at the end
  // becomes U+FFFD); the stream is left empty.
  std::string finish();

 private:
  std::string out_;
  char32_t pending_high_ = 0;  // a high surrogate waiting for the next unit
};

// Latin-1 (one byte per code point U+0000..U+00FF) to UTF-8.
std::string latin1_to_utf8(std::string_view text);

// UTF-8 to UTF-16, decoding invalid input lossily as utf8_decode_lossy does.
std::u16string utf8_to_utf16(std::string_view bytes);

// Number of code points in the lossy decoding of `bytes` (each U+FFFD that
// replaces an invalid subpart counts as one).
std::size_t count_code_points(std::string_view bytes) noexcept;

}  // namespace qv::web
