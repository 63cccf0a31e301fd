/*
 * Decodes UTF-8 one sequence at a time through sequence_at, which limits the first continuation
 * byte according to the lead byte and, on failure, reports the length of the maximal invalid
 * subpart. Validation, lossy decoding, UTF-16 conversion and counting all step through it, so they
 * agree on where each U+FFFD falls. Utf16ToUtf8Stream carries a high surrogate across append calls
 * until finish flushes it.
 */
#include "web/utf8.hpp"

namespace qv::web {
namespace {

// Length of the well-formed sequence starting at bytes[i] (1..4), or 0 when
// the sequence is invalid; `consumed` then tells how many bytes form the
// maximal invalid subpart (at least 1), which is replaced by one U+FFFD.
// The checks follow the WHATWG UTF-8 decoder's lower/upper boundaries.
inline std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& consumed,
                               char32_t& cp) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    consumed = 1;
    return 1;
  }
  std::size_t need;
  // Only the first continuation byte is narrowed: after E0 it must be A0..BF (no overlongs below
  // U+0800), after ED 80..9F (no surrogates), after F0 90..BF, and after F4 80..8F (nothing above
  // U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    value = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    value = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    value = b & 0x07;
  } else {
    // Bytes 80..C1 and F5..FF never start a sequence, so each becomes its own U+FFFD.
    consumed = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    // A truncated tail counts as one invalid subpart, so "E2 82" at the end consumes 2 bytes for a
    // single U+FFFD.
    if (j >= s.size()) {
      consumed = j - i;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[j]);
    // The offending byte is not consumed and is read again as the next sequence, so "E2 41" gives
    // U+FFFD then "A".
    if (c < lo || c > hi) {
      consumed = j - i;
      return 0;
    }
    value = (value << 6) | (c & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  cp = value;
  consumed = need + 1;
  return need + 1;
}

inline std::size_t ascii_prefix(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

void append_replacement(std::string& out) { out.append("\xEF\xBF\xBD", 3); }

// The code point at bytes[i], U+FFFD for a maximal invalid subpart; `i` moves
// past what was read.
inline char32_t next_code_point(std::string_view bytes, std::size_t& i) noexcept {
  std::size_t consumed;
  char32_t cp;
  if (sequence_at(bytes, i, consumed, cp) == 0) cp = kReplacementChar;
  i += consumed;
  return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  // ASCII bytes are always valid, so the loop starts after them.
  std::size_t i = ascii_prefix(bytes);
  while (i < bytes.size()) {
    std::size_t consumed;
    char32_t cp;
    if (sequence_at(bytes, i, consumed, cp) == 0) return false;
    i += consumed;
  }
  return true;
}

std::string utf8_decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed;
    char32_t cp;
    if (sequence_at(bytes, i, consumed, cp) == 0) {
      append_replacement(out);
    } else {
      out.append(bytes.data() + i, consumed);
    }
    i += consumed;
  }
  return out;
}

std::string_view utf8_sanitize(std::string_view bytes, std::string& storage) {
  // The result refers to `bytes` or to `storage` and lives only as long as that buffer.
  if (is_valid_utf8(bytes)) return bytes;
  storage = utf8_decode_lossy(bytes);
  return storage;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void Utf16ToUtf8Stream::append(std::u16string_view piece) {
  for (const char32_t u : piece) {
    // A high surrogate that is not followed by a low one becomes U+FFFD, and the current unit is
    // still handled below, even if it is a new high surrogate.
    if (pending_high_) {
      const char32_t high = pending_high_;
      pending_high_ = 0;
      if (u >= 0xDC00 && u <= 0xDFFF) {
        // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(out_, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
        continue;
      }
      append_utf8(out_, kReplacementChar);
    }
    if (u >= 0xD800 && u <= 0xDBFF)
      pending_high_ = u;
    else
      append_utf8(out_, u);  // a lone low surrogate becomes U+FFFD here
  }
}

std::string Utf16ToUtf8Stream::finish() {
  if (pending_high_) append_utf8(out_, kReplacementChar);
  pending_high_ = 0;
  // Clearing the moved-from buffer leaves the stream empty and ready for reuse.
  std::string out = std::move(out_);
  out_.clear();
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  Utf16ToUtf8Stream stream(text.size());
  stream.append(text);
  return stream.finish();
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The cast to unsigned char maps bytes 80..FF to U+0080..U+00FF rather than to negative values.
  for (char ch : text) append_utf8(out, static_cast<unsigned char>(ch));
  return out;
}

std::u16string utf8_to_utf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = next_code_point(bytes, i);
    // For example, U+1F600 minus 0x10000 is 0xF600, which splits into D800 + 0x3D = D83D and DC00
    // + 0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::size_t count_code_points(std::string_view bytes) noexcept {
  std::size_t n = 0, i = 0;
  while (i < bytes.size()) {
    // Each invalid subpart advances i past itself and counts as one code point.
    next_code_point(bytes, i);
    ++n;
  }
  return n;
}

}  // namespace qv::web
