/*
 * Implements the URL machinery of the web layer: percent-encoding driven by a 256-entry bitmask
 * table, scheme classification, host parsing (IPv6, opaque, ASCII and IDNA domains, IPv4) and the
 * basic URL parser. parse_url trims and strips its input, then UrlAccess::Parser runs a state
 * machine that writes the serialisation straight into the Url's href and records the component
 * offsets. finish() adjusts those offsets afterwards. parse_host appends each host's serialisation
 * into the same href buffer. Accessors such as search, hash and origin read slices back through
 * the offsets.
 */
#include "web/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "web/ascii.hpp"
#include "web/utf8.hpp"

namespace qv::web {

// ---------------------------------------------------------------------------
// Percent-encoding

namespace {

// kEncodeTable is read through set_bit, which shifts by the EncodeSet value, so these bit
// positions must match the enumerator values of EncodeSet one for one.
enum : std::uint8_t {
  kSetC0 = 1 << 0,
  kSetFragment = 1 << 1,
  kSetQuery = 1 << 2,
  kSetSpecialQuery = 1 << 3,
  kSetPath = 1 << 4,
  kSetUserinfo = 1 << 5,
  kSetComponent = 1 << 6,
  kSetForm = 1 << 7,
};

// A linear search over a short literal; it is only used while the constexpr tables are built.
constexpr bool in_chars(unsigned c, const char* chars) {
  for (; *chars; ++chars)
    if (static_cast<unsigned char>(*chars) == c) return true;
  return false;
}

// Evaluated at compile time into kEncodeTable; each entry is the OR of the bits of every set that
// contains that byte.
constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    // The C0 set here also covers 0x7F and every byte from 0x80, so every set escapes all
    // non-ASCII bytes. Query, path, userinfo, component and form each extend the set before them.
    // Fragment differs from query ("`" only in fragment, "#" only in query), but both lie within
    // path.
    const bool c0 = c < 0x20 || c > 0x7E;
    const bool fragment = c0 || in_chars(c, " \"<>`");
    const bool query = c0 || in_chars(c, " \"#<>");
    const bool special_query = query || c == '\'';
    const bool path = query || in_chars(c, "?^`{}");
    const bool userinfo = path || in_chars(c, "/:;=@[\\]|");
    const bool component = userinfo || in_chars(c, "$%&+,");
    const bool form = component || in_chars(c, "!'()~");
    std::uint8_t bits = 0;
    if (c0) bits |= kSetC0;
    if (fragment) bits |= kSetFragment;
    if (query) bits |= kSetQuery;
    if (special_query) bits |= kSetSpecialQuery;
    if (path) bits |= kSetPath;
    if (userinfo) bits |= kSetUserinfo;
    if (component) bits |= kSetComponent;
    if (form) bits |= kSetForm;
    t[c] = bits;
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

constexpr std::uint8_t set_bit(EncodeSet set) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(set)); }

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Escapes use upper-case hex, e.g. a space becomes %20 and the byte 0xC3 becomes %C3.
inline void append_escape(std::string& out, unsigned char b) {
  const char esc[3] = {'%', kHexUpper[b >> 4], kHexUpper[b & 15]};
  out.append(esc, 3);
}

// Appends [b, e) percent-encoded with the set `bit`: runs of bytes outside
// the set in one call, each byte in it as "%XX". With `decode_utf8`, every run
// of non-ASCII bytes is first read as UTF-8 (an invalid sequence becomes
// U+FFFD, as the URL parser decodes its input); only such runs are checked.
void append_encoded(std::string& out, const char* b, const char* e, std::uint8_t bit, bool decode_utf8) {
  while (b < e) {
    const char* run = b;
    while (b < e && !(kEncodeTable[static_cast<unsigned char>(*b)] & bit)) ++b;
    // Bytes that need no escape are appended as one block.
    if (b > run) out.append(run, static_cast<std::size_t>(b - run));
    if (b == e) break;
    const auto c = static_cast<unsigned char>(*b);
    // ASCII bytes in the set become one escape each; so does every byte when UTF-8 decoding is
    // off.
    if (c < 0x80 || !decode_utf8) {
      append_escape(out, c);
      ++b;
      continue;
    }
    // Every byte from 0x80 belongs to every set, so the scan above stops at each such run. The
    // whole run of high bytes is checked at once, so a multi-byte sequence is judged as a unit. A
    // valid run is escaped byte for byte, while an invalid one first becomes U+FFFD, i.e.
    // %EF%BF%BD.
    const char* next = b;
    while (next < e && static_cast<unsigned char>(*next) >= 0x80) ++next;
    std::string_view bytes(b, static_cast<std::size_t>(next - b));
    std::string fixed;
    if (!is_valid_utf8(bytes)) {
      fixed = utf8_decode_lossy(bytes);
      bytes = fixed;
    }
    for (char x : bytes) append_escape(out, static_cast<unsigned char>(x));
    b = next;
  }
}

// -1 marks a byte that is not a hex digit; a-f are accepted in both cases.
inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// No UTF-8 decoding here: the bytes are escaped exactly as given, invalid sequences included.
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
  append_encoded(out, bytes.data(), bytes.data() + bytes.size(), set_bit(set), false);
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  percent_encode_append(out, bytes, set);
  return out;
}

// A "%" not followed by two hex digits is kept literally: "%41" gives "A", while "%4" and "%zz"
// stay as they are. Decoded bytes are not checked as UTF-8.
std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '%' && i + 2 < bytes.size()) {
      const int h = hex_value(static_cast<unsigned char>(bytes[i + 1]));
      const int l = hex_value(static_cast<unsigned char>(bytes[i + 2]));
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Schemes

SchemeType scheme_type(std::string_view s) noexcept {
  // Switching on the length first leaves each candidate needing one comparison. The comparison is
  // case-sensitive, so the parser lowers the scheme before calling.
  switch (s.size()) {
    case 2:
      if (s == "ws") return SchemeType::Ws;
      break;
    case 3:
      if (s == "wss") return SchemeType::Wss;
      if (s == "ftp") return SchemeType::Ftp;
      break;
    case 4:
      if (s == "http") return SchemeType::Http;
      if (s == "file") return SchemeType::File;
      break;
    case 5:
      if (s == "https") return SchemeType::Https;
      break;
    default:
      break;
  }
  return SchemeType::NotSpecial;
}

// File and non-special schemes answer -1, which no port from 0 to 65535 equals, so the parser
// keeps every port they carry.
int default_port(SchemeType type) noexcept {
  switch (type) {
    case SchemeType::Http:
    case SchemeType::Ws:
      return 80;
    case SchemeType::Https:
    case SchemeType::Wss:
      return 443;
    case SchemeType::Ftp:
      return 21;
    default:
      return -1;
  }
}

// ---------------------------------------------------------------------------
// Url accessors

std::string_view Url::search() const noexcept {
  // kNone means no query. A query of just "?" also gives the empty text here, while query() below
  // tells it apart as an empty string.
  if (query_begin_ == kNone) return {};
  const std::uint32_t end = fragment_begin_ == kNone ? static_cast<std::uint32_t>(href_.size()) : fragment_begin_;
  if (end - query_begin_ <= 1) return {};
  return slice(query_begin_, end);
}

std::string_view Url::hash() const noexcept {
  // A lone "#" reads as empty here; fragment() answers "" for it, and nullopt when there is no
  // fragment at all.
  if (fragment_begin_ == kNone || href_.size() - fragment_begin_ <= 1) return {};
  return slice(fragment_begin_, static_cast<std::uint32_t>(href_.size()));
}

std::optional<std::string_view> Url::query() const noexcept {
  if (query_begin_ == kNone) return std::nullopt;
  const std::uint32_t end = fragment_begin_ == kNone ? static_cast<std::uint32_t>(href_.size()) : fragment_begin_;
  // Skips the "?" itself and ends before any fragment, so "a?b#c" gives "b".
  return slice(query_begin_ + 1, end);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (fragment_begin_ == kNone) return std::nullopt;
  return slice(fragment_begin_ + 1, static_cast<std::uint32_t>(href_.size()));
}

std::string Url::origin() const {
  switch (type_) {
    case SchemeType::Http:
    case SchemeType::Https:
    case SchemeType::Ws:
    case SchemeType::Wss:
    case SchemeType::Ftp: {
      std::string out;
      out.reserve(scheme_end_ + 3 + (port_end_ - host_begin_));
      out.append(scheme());
      out.append("://");
      // For these schemes the origin is the scheme, "://" and the host() slice; userinfo and path
      // take no part.
      out.append(host());
      return out;
    }
    case SchemeType::NotSpecial:
      if (scheme() == "blob") {
        // A blob URL's origin is that of the URL its path names, when that is
        // an http(s) URL; otherwise it is opaque.
        auto inner = parse_url(pathname());
        // The nested parse has no base, so a relative path in a blob URL gives the opaque "null"
        // origin.
        if (inner && (inner->type_ == SchemeType::Http || inner->type_ == SchemeType::Https))
          return inner->origin();
      }
      return "null";
    default:
      return "null";
  }
}

// ---------------------------------------------------------------------------
// Hosts

namespace {

// Bytes that no host may contain, opaque or not; domains forbid more bytes through
// is_forbidden_domain_byte.
constexpr bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain_byte(unsigned char c) {
  // Domains also forbid every C0 control, "%" and DEL.
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Precomputed so that append_ascii_domain can OR one lookup per byte instead of running the
// switch.
constexpr std::array<std::uint8_t, 256> make_forbidden_domain_table() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = is_forbidden_domain_byte(static_cast<unsigned char>(c)) ? 1 : 0;
  return t;
}
constexpr std::array<std::uint8_t, 256> kForbiddenDomainTable = make_forbidden_domain_table();

const UIDNA* uts46() {
  // WHATWG flags: CheckBidi, CheckJoiners, nontransitional; CheckHyphens,
  // UseSTD3ASCIIRules and VerifyDnsLength off. The object is immutable and
  // shared by all threads for the life of the process.
  static const UIDNA* const idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    // A failed open leaves nullptr, which domain_to_ascii_into treats as failure for every
    // non-ASCII domain.
    return U_SUCCESS(err) ? p : nullptr;
  }();
  return idna;
}

// ICU reports these although the flags above turn the checks off: DNS length
// limits (VerifyDnsLength false) and hyphen placement (CheckHyphens false).
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The system ICU carries IDNA mapping data older than current UTS #46: it
// maps U+1E9E to "ss", disallows a few capital letters and compatibility
// ideographs whose lower case / canonical form came after IDNA2003, and
// disallows the Mongolian vowel separator and the deprecated format
// characters U+206A..U+206F, which current data ignores. Those code points
// are rewritten before ICU sees the domain.
constexpr char32_t kIdnaIgnored = 0xFFFFFFFF;

// Answers the replacement code point, kIdnaIgnored for a code point to drop, or 0 for no change; 0
// can serve as that marker because no target here is zero.
char32_t current_idna_mapping(char32_t cp) {
  if (cp >= 0x10A0 && cp <= 0x10C5) return cp - 0x10A0 + 0x2D00;  // Georgian capitals
  if (cp == 0x180E || (cp >= 0x206A && cp <= 0x206F)) return kIdnaIgnored;
  switch (cp) {
    case 0x04C0: return 0x04CF;
    case 0x1E9E: return 0x00DF;
    case 0x2132: return 0x214E;
    case 0x2183: return 0x2184;
    case 0x2F868: return 0x36FC;
    case 0x2F874: return 0x5F53;
    case 0x2F91F: return 0x243AB;
    case 0x2F95F: return 0x7AEE;
    case 0x2F9BF: return 0x45D7;
    default: return 0;
  }
}

// Rewrites the code points above in valid UTF-8 `domain`; false when none occur.
bool apply_current_idna_mappings(std::string_view domain, std::string& out) {
  bool changed = false;
  std::size_t i = 0;
  while (i < domain.size()) {
    const auto b = static_cast<unsigned char>(domain[i]);
    // The lead byte alone gives the sequence length, because the caller passes valid UTF-8; the
    // inner loop also stops at the end of the text. ASCII bytes are never remapped.
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < domain.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(domain[i + k]) & 0x3F);
    const char32_t mapped = len > 1 ? current_idna_mapping(cp) : 0;
    // out is started lazily: the untouched prefix is copied only at the first mapped code point,
    // and only from then on are later bytes copied along.
    if (mapped && !changed) {
      out.assign(domain.substr(0, i));
      changed = true;
    }
    if (mapped == kIdnaIgnored)
      ;  // dropped
    else if (mapped)
      append_utf8(out, mapped);
    else if (changed)
      out.append(domain.substr(i, len));
    i += len;
  }
  return changed;
}

// `valid_utf8`: the caller has checked `domain` already.
bool domain_to_ascii_into(std::string_view domain, std::string& out, bool valid_utf8 = false) {
  bool ascii = true;
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    // ASCII input maps to its lower case under UTS #46 with these flags;
    // labels are not validated further.
    out.resize(domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) out[i] = ascii_lower(domain[i]);
  } else {
    const UIDNA* idna = uts46();
    // The size bound keeps both domain.size() and a buffer of twice that plus 16 within int32_t
    // for the ICU call.
    if (!idna || domain.size() > 0x10000000) return false;
    std::string storage, remapped;
    // Sanitising must come before remapping, because apply_current_idna_mappings reads lead bytes
    // as if the text were already valid.
    if (!valid_utf8) domain = utf8_sanitize(domain, storage);
    if (apply_current_idna_mappings(domain, remapped)) domain = remapped;
    out.resize(domain.size() * 2 + 16);
    // Two attempts: on a first overflow ICU reports the length it needs, so the buffer is resized
    // and the call repeated. A second overflow fails through U_FAILURE.
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode err = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                 out.data(), static_cast<int32_t>(out.size()), &info, &err);
      if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.resize(static_cast<std::size_t>(len));
        continue;
      }
      if (U_FAILURE(err)) return false;
      // Any reported error outside the ignored set rejects the domain, even when ICU produced
      // output.
      if (info.errors & ~kIgnoredIdnaErrors) return false;
      out.resize(static_cast<std::size_t>(len));
      break;
    }
  }
  // These checks run on the result, so bytes produced by the mapping count as well as bytes from
  // the input.
  if (out.empty()) return false;
  for (char c : out)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

// Parses one IPv4 part; nullopt on failure. Values are capped well above
// 2^32 so that overflow cannot wrap.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // "0x" or "0X" selects hex and any other leading 0 selects octal. "0x" alone leaves an empty
  // string and gives 0, "0" stays decimal 0, and "08" fails as octal.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    int d;
    const auto c = static_cast<unsigned char>(ch);
    if (radix == 16) {
      d = hex_value(c);
    } else if (c >= '0' && c < '0' + radix) {
      d = c - '0';
    } else {
      d = -1;
    }
    if (d < 0) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    // Clamping at 2^40 keeps value * 16 within 64 bits on the next digit, and any clamped value is
    // far above what parse_ipv4 accepts.
    if (value > (1ull << 40)) value = 1ull << 40;
  }
  return value;
}

// Decides whether a host must be read as IPv4. The answer is true when the last dot-separated
// part, ignoring one trailing dot, is all decimal digits or parses as an IPv4 number. So
// "example.1" and "a.0x1f" say yes, and "1.com" says no at its last byte.
bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;  // the only part was empty
  }
  // A number (decimal, octal or "0x" hex) ends in a digit, a hex letter or
  // the "x" of a bare "0x": most domains are told apart by their last byte.
  if (!s.empty() && hex_value(static_cast<unsigned char>(s.back())) < 0 && s.back() != 'x' && s.back() != 'X')
    return false;
  const auto dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last)
      if (!is_ascii_digit(c)) {
        digits = false;
        break;
      }
    if (digits) return true;
  }
  // A last part such as "ff" or "0x" reaches here. "ff" fails as a decimal number, so the host
  // stays a domain, while "0x" parses as zero.
  return parse_ipv4_number(last).has_value();
}

bool parse_ipv4(std::string_view s, std::uint32_t& address) {
  // One trailing dot is ignored, unless the dot is the whole string.
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  std::uint64_t numbers[4];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part fails before it is parsed, so at most four parts are read.
    if (count == 4) return false;
    auto n = parse_ipv4_number(part);
    if (!n) return false;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Every part but the last must fit in one byte: "256.1" fails.
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return false;
  const std::uint64_t last = numbers[count - 1];
  if (last >= (1ull << (8 * (5 - count)))) return false;
  std::uint64_t v = last;
  // Earlier parts take the high bytes in order: part i lands at bit 24-8i.
  for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  address = static_cast<std::uint32_t>(v);
  return true;
}

// Writes four decimal octets, high byte first, without leading zeros; the longest result, 15
// characters, fits in text.
void serialize_ipv4(std::string& out, std::uint32_t a) {
  char text[16];
  std::size_t len = 0;
  for (int i = 3; i >= 0; --i) {
    const unsigned v = (a >> (8 * i)) & 0xFF;
    if (v >= 100) text[len++] = static_cast<char>('0' + v / 100);
    if (v >= 10) text[len++] = static_cast<char>('0' + v / 10 % 10);
    text[len++] = static_cast<char>('0' + v % 10);
    if (i) text[len++] = '.';
  }
  out.append(text, len);
}

bool parse_ipv6(std::string_view in, std::uint16_t (&address)[8]) {
  for (auto& piece : address) piece = 0;
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  // A leading ":" must be "::". Like a "::" further on, it skips one piece, which stays zero, and
  // sets compress to the index after it (1 here).
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return false;
    // A ":" at the start of a piece is the second colon of "::"; only one compression is allowed.
    if (at(p) == ':') {
      if (compress != -1) return false;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Up to four hex digits make one piece. A fifth digit falls through to the checks below and
    // fails as an unexpected byte.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    // A "." means the digits just read begin an embedded IPv4 address: the pointer rewinds over
    // them, and the address must fit in the last two pieces, hence piece_index at most 6.
    if (at(p) == '.') {
      if (length == 0) return false;
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          // Each number after the first needs a dot before it, and at most four numbers are read.
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return false;
        }
        if (!is_ascii_digit(at(p))) return false;
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          // Leading zeros are rejected: "0" alone is accepted but "01" fails, and each number must
          // stay at most 255.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return false;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return false;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        // The piece is complete after the second and the fourth number, and the index moves on.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // Fewer than four numbers, as in "::1.2.3", fail.
      if (numbers_seen != 4) return false;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A ":" that ends the input, as in "1:", fails.
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    // A piece ended by ":" or by the end of the input is stored here. An IPv4 tail breaks out
    // above and is not stored again.
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // The pieces after the compression point move to the end by swapping. For "::1", compress is 1
  // and piece_index 2, so the one piece at index 1 swaps to index 7 and the zeros take its place.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without a compression, all eight pieces must be present.
    return false;
  }
  return true;
}

void serialize_ipv6(std::string& out, const std::uint16_t (&address)[8]) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The test is strictly greater, so among runs of equal length the first wins, and best
    // starting at 1 means a single zero piece is never compressed. 1:0:0:2:0:0:0:3 compresses the
    // run of three, giving 1:0:0:2::3.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  out.push_back('[');
  bool ignore0 = false;
  static constexpr char kHexLower[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    // Skips the remaining zeros of the compressed run; the first nonzero piece ends it.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // At the start this writes "::". Elsewhere the previous piece has already written its ":",
      // so one more makes "::"; [1::] shows a run that reaches the end.
      out.append(i == 0 ? "::" : ":");
      ignore0 = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      // Hex digits are written without leading zeros but always include the last digit, so 0x00a0
      // prints "a0" and 0 prints "0".
      if (d || started || shift == 0) {
        out.push_back(kHexLower[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

enum class AsciiDomain { Ok, Forbidden, NotPlain };

// Lower-cases a domain of ASCII bytes without escapes onto `out` in one pass.
// NotPlain (and `out` as it was) when a byte is "%" or outside ASCII;
// Forbidden when it holds a forbidden domain code point or is empty.
AsciiDomain append_ascii_domain(std::string_view input, std::string& out) {
  // An empty domain is rejected at once, before out is touched.
  if (input.empty()) return AsciiDomain::Forbidden;
  const std::size_t at = out.size();
  out.resize(at + input.size());
  char* d = out.data() + at;
  unsigned forbidden = 0, other = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    forbidden |= kForbiddenDomainTable[c];
    // other collects any byte with the high bit set and any "%"; such input needs the sanitise,
    // decode and IDNA path instead.
    other |= (c >> 7) | (c == '%');
    // Branch-free ASCII lower-casing: the unsigned subtraction wraps for bytes below "A", so only
    // A..Z get 32 added.
    d[i] = static_cast<char>(c + ((static_cast<unsigned>(c - 'A') < 26u) ? 32 : 0));
  }
  // Shrinking back leaves out as it was, so the slower path can append to it.
  if (other) {
    out.resize(at);
    return AsciiDomain::NotPlain;
  }
  return forbidden ? AsciiDomain::Forbidden : AsciiDomain::Ok;
}

// Host parser. Appends the host's serialisation to `out` (which may hold the
// URL written so far; on failure its tail is unspecified).
bool parse_host(std::string_view input, bool is_opaque, std::string& out, HostKind& kind) {
  // A bracketed host is parsed as IPv6 whatever the scheme, and is written in its canonical
  // compressed form.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    std::uint16_t address[8];
    if (!parse_ipv6(input.substr(1, input.size() - 2), address)) return false;
    serialize_ipv6(out, address);
    kind = HostKind::IPv6;
    return true;
  }
  // Opaque hosts, those of non-special schemes, keep their bytes; only controls, DEL and non-ASCII
  // bytes are escaped, the latter after UTF-8 sanitising. An empty opaque host is allowed and
  // marked Empty.
  if (is_opaque) {
    for (char c : input)
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return false;
    append_encoded(out, input.data(), input.data() + input.size(), set_bit(EncodeSet::C0Control), true);
    kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
    return true;
  }
  // Remembers where the host starts in out, so the IPv4 check below can read back what was
  // written.
  const std::size_t at = out.size();
  // ASCII without escapes maps to its lower case: written in place.
  const AsciiDomain plain = append_ascii_domain(input, out);
  if (plain == AsciiDomain::Forbidden) return false;
  if (plain == AsciiDomain::NotPlain) {
    // The input is read as UTF-8 before escapes are decoded: an invalid byte
    // is U+FFFD already and cannot pair with an escaped one.
    std::string storage, decoded;
    std::string_view domain = utf8_sanitize(input, storage);
    const bool escaped = domain.find('%') != std::string_view::npos;
    if (escaped) {
      decoded = percent_decode(domain);
      domain = decoded;
    }
    std::string ascii;
    // Decoded escapes may form invalid UTF-8 again; without any, the text was
    // checked just now.
    if (!domain_to_ascii_into(domain, ascii, !escaped)) return false;
    out.append(ascii);
  }
  const std::string_view ascii(out.data() + at, out.size() - at);
  // A host that ends in a number must be a whole valid IPv4 address, so "a.1" or "1.2.3.4.5" fail
  // instead of falling back to a domain. The domain text already written is replaced by the dotted
  // form: "0x7f.1" becomes 127.0.0.1.
  if (ends_in_a_number(ascii)) {
    std::uint32_t v4;
    if (!parse_ipv4(ascii, v4)) return false;
    out.resize(at);
    serialize_ipv4(out, v4);
    kind = HostKind::IPv4;
    return true;
  }
  kind = HostKind::Domain;
  return true;
}

}  // namespace

// The public entry point checks UTF-8 itself; an empty or failing domain gives nullopt.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  if (!domain_to_ascii_into(domain, out)) return std::nullopt;
  return out;
}


// ---------------------------------------------------------------------------
// The basic URL parser
//
// The record is written straight into its href: components arrive in the
// order of the serialisation (scheme, authority, path, query, fragment), and
// the steps that change a component already written (a dot segment, a part
// taken from the base, a default port) only ever touch the tail. Offsets mark
// the components. Runs of bytes that need no encoding are appended in one
// call; only runs of non-ASCII bytes are decoded as UTF-8.

namespace {

// Per-byte class bits for the parser's scanning loops, so each byte costs one lookup instead of a
// chain of comparisons.
enum : std::uint8_t {
  kPathStop = 1 << 0,         // ends a path segment or is encoded in it
  kPathStopSpecial = 1 << 1,  // the same for special schemes ("\" ends it too)
  kAuthorityEnd = 1 << 2,
  kAuthorityEndSpecial = 1 << 3,
  kSchemeByte = 1 << 4,
  kTabOrNewline = 1 << 5,
};

constexpr std::array<std::uint8_t, 256> make_parse_table() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    std::uint8_t bits = 0;
    // kPathStop marks the bytes that end a plain run in the path loop: every byte of the path
    // encode set plus "/". "?" and "#" are in that set, so they stop the run too.
    const bool path_set = (kEncodeTable[c] & (1u << static_cast<unsigned>(EncodeSet::Path))) != 0;
    if (path_set || c == '/') bits |= kPathStop;
    if (path_set || c == '/' || c == '\\') bits |= kPathStopSpecial;
    // Only "/", "?" and "#" end an authority; special schemes also end it at "\".
    if (c == '/' || c == '?' || c == '#') bits |= kAuthorityEnd | kAuthorityEndSpecial;
    if (c == '\\') bits |= kAuthorityEndSpecial;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
        c == '.')
      bits |= kSchemeByte;
    if (c == '\t' || c == '\n' || c == '\r') bits |= kTabOrNewline;
    t[c] = bits;
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kParseTable = make_parse_table();

inline bool has_bits(char c, std::uint8_t bits) { return (kParseTable[static_cast<unsigned char>(c)] & bits) != 0; }

}  // namespace

struct UrlAccess {
  static constexpr int kEof = -1;

  enum class State : std::uint8_t {
    SchemeStart,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // Exactly two bytes: a letter and either ":" or "|". For the first segment of a file path, the
  // path loop rewrites "|" to ":".
  static bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
  }
  // The drive letter must be the whole rest or be followed by a separator, so "c:x" does not
  // count.
  static bool starts_with_windows_drive_letter(std::string_view s) {
    return s.size() >= 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|') &&
           (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
  }
  static bool is_single_dot(std::string_view s) {
    // "." or its escaped form "%2e", in either case.
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
  }
  // Accepts any mix of literal and escaped dots, such as "..", ".%2e", "%2E." and "%2e%2E";
  // lengths 2, 4 and 6 cover every mix.
  static bool is_double_dot(std::string_view s) {
    switch (s.size()) {
      case 2:
        return s == "..";
      case 4:
        return (s[0] == '.' && is_single_dot(s.substr(1))) || (is_single_dot(s.substr(0, 3)) && s[3] == '.');
      case 6:
        return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
      default:
        return false;
    }
  }

  class Parser {
   public:
    // h_ aliases url.href_, so each append writes the serialisation itself. The reserve covers the
    // input plus a base href that may be copied in.
    Parser(std::string_view in, const Url* base, Url& url)
        : s_(in.data()), n_(in.size()), base_(base), u_(url), h_(url.href_) {
      h_.reserve(in.size() + (base ? base->href_.size() : 0) + 8);
    }

    // Runs the state machine over the whole input; false on failure.
    bool run() {
      using S = State;
      State st = S::SchemeStart;
      std::size_t p = 0;
      // Each case either consumes input by moving p or switches state with p unchanged, so the
      // next state sees the same byte c again.
      for (;;) {
        const int c = at(p);
        switch (st) {
          case S::SchemeStart: {
            // Scheme start and scheme states: an ASCII letter, then letters,
            // digits, "+", "-", "." up to ":"; anything else means no scheme.
            if (!is_ascii_alpha(c)) {
              st = S::NoScheme;
              break;
            }
            // The scheme is scanned directly rather than through the state loop. Without a ":" the
            // state switches to NoScheme with p still 0, so the whole input is read again as
            // schemeless.
            std::size_t i = 1;
            while (i < n_ && has_bits(s_[i], kSchemeByte)) ++i;
            if (i == n_ || s_[i] != ':') {
              st = S::NoScheme;
              break;
            }
            // Resizing to i and lowering in place makes the href exactly the lower-cased scheme
            // before its ":" is added.
            h_.resize(i);
            for (std::size_t k = 0; k < i; ++k) h_[k] = ascii_lower(s_[k]);
            u_.scheme_end_ = static_cast<std::uint32_t>(i);
            u_.type_ = web::scheme_type(h_);
            h_.push_back(':');
            p = i + 1;
            if (u_.type_ == SchemeType::File) {
              st = S::File;
            } else if (special() && base_ && base_->scheme() == std::string_view(h_.data(), i)) {
              st = S::SpecialRelativeOrAuthority;
            } else if (special()) {
              st = S::SpecialAuthoritySlashes;
            } else if (at(p) == '/') {
              st = S::PathOrAuthority;
              ++p;
            } else {
              // A non-special scheme not followed by "/" has no authority and an opaque path, e.g.
              // "mailto:x".
              no_authority();
              begin_path();
              u_.opaque_path_ = true;
              st = S::OpaquePath;
            }
            break;
          }

          case S::NoScheme:
            // Without a base, or against a base with an opaque path, only a fragment-only input
            // such as "#x" can resolve.
            if (!base_ || (base_->opaque_path_ && c != '#')) return false;
            if (base_->opaque_path_) {
              set_scheme_from(*base_);
              no_authority();
              u_.opaque_path_ = true;
              copy_path(*base_);
              copy_query(*base_);
              open_fragment();
              // Steps over the "#" that c must be here.
              ++p;
              st = S::Fragment;
            } else {
              // A file base sends the input to the File state; any other base treats it as
              // relative.
              st = base_->type_ == SchemeType::File ? S::File : S::Relative;
            }
            break;

          case S::SpecialRelativeOrAuthority:
            if (c == '/' && at(p + 1) == '/') {
              st = S::SpecialAuthorityIgnoreSlashes;
              p += 2;
            } else {
              st = S::Relative;
            }
            break;

          case S::PathOrAuthority:
            if (c == '/') {
              st = S::Authority;
              ++p;
            } else {
              // One "/" without a second means no authority: "a:/b" keeps the path "/b".
              no_authority();
              begin_path();
              st = S::Path;
            }
            break;

          case S::Relative:
            // set_scheme_from replaces the whole href with the base's scheme, discarding anything
            // written so far.
            set_scheme_from(*base_);
            if (c == '/' || (special() && c == '\\')) {
              st = S::RelativeSlash;
              ++p;
              break;
            }
            copy_authority(*base_);
            copy_path(*base_);
            copy_query(*base_);
            // An empty input yields a copy of the base without its fragment.
            if (c == kEof) return true;
            // Anything but "#" drops the base query. "?x" then opens a new query, "#x" keeps the
            // base path and query, and a relative path drops the base's last segment before the
            // new segments follow.
            if (c != '#') drop_query();
            if (c == '?' || c == '#') {
              st = open_query_or_fragment(c, p);
            } else {
              shorten_path();
              st = S::Path;
            }
            break;

          case S::RelativeSlash:
            if (special() && (c == '/' || c == '\\')) {
              st = S::SpecialAuthorityIgnoreSlashes;
              ++p;
            } else if (c == '/') {
              st = S::Authority;
              ++p;
            } else {
              // An absolute-path reference such as "/a/b": the base authority is kept and the path
              // starts anew. The "/" already stepped over comes back because path() writes "/"
              // before each segment.
              copy_authority(*base_);
              begin_path();
              st = S::Path;
            }
            break;

          case S::SpecialAuthoritySlashes:
            // Missing slashes are tolerated, so "http:example.com" still reaches the authority.
            if (c == '/' && at(p + 1) == '/') p += 2;
            st = S::SpecialAuthorityIgnoreSlashes;
            break;

          // Any number of "/" or "\" before the authority are skipped.
          case S::SpecialAuthorityIgnoreSlashes:
            while (p < n_ && (s_[p] == '/' || s_[p] == '\\')) ++p;
            st = S::Authority;
            break;

          case S::Authority:
            if (!authority(p)) return false;
            st = S::PathStart;
            break;

          case S::File:
            // File URLs always get the "//" authority marker, with an empty host unless one
            // follows.
            h_.assign("file:");
            u_.scheme_end_ = 4;
            u_.type_ = SchemeType::File;
            begin_authority();
            end_host(HostKind::Empty);
            if (c == '/' || c == '\\') {
              st = S::FileSlash;
              ++p;
            } else if (base_ && base_->type_ == SchemeType::File) {
              set_host_from(*base_);
              copy_path(*base_);
              copy_query(*base_);
              if (c == kEof) return true;
              if (c != '#') drop_query();
              if (c == '?' || c == '#') {
                st = open_query_or_fragment(c, p);
              } else {
                // A drive letter in the input starts a fresh path instead of shortening the base
                // path.
                if (!starts_with_windows_drive_letter(rest(p)))
                  shorten_path();
                else
                  h_.resize(u_.path_begin_);
                st = S::Path;
              }
            } else {
              begin_path();
              st = S::Path;
            }
            break;

          case S::FileSlash:
            if (c == '/' || c == '\\') {
              st = S::FileHost;
              ++p;
              break;
            }
            // With a single slash, a file base lends its host and, unless the input has its own
            // drive letter, the base's leading "/C:" style drive segment.
            if (base_ && base_->type_ == SchemeType::File) {
              set_host_from(*base_);
              begin_path();
              if (!starts_with_windows_drive_letter(rest(p))) {
                const std::string_view bp = base_->pathname();
                // The base path's first segment, when it is a normalised drive letter.
                if (bp.size() >= 3 && bp[0] == '/' && is_ascii_alpha(bp[1]) && bp[2] == ':' &&
                    (bp.size() == 3 || bp[3] == '/'))
                  h_.append(bp.substr(0, 3));
              }
            } else {
              // Without a file base the path simply starts here, e.g. "file:/x" gives path "/x"
              // under an empty host.
              begin_path();
            }
            st = S::Path;
            break;

          case S::FileHost: {
            // The host runs to the next "/", "\", "?" or "#".
            std::size_t e = p;
            while (e < n_ && s_[e] != '/' && s_[e] != '\\' && s_[e] != '?' && s_[e] != '#') ++e;
            const std::string_view buffer(s_ + p, e - p);
            if (is_windows_drive_letter(buffer)) {
              // Drive-letter quirk: the letters are read again as the first
              // path segment.
              begin_path();
              st = S::Path;
              break;
            }
            if (!buffer.empty()) {
              h_.resize(u_.host_begin_);
              HostKind kind = HostKind::Empty;
              if (!parse_host(buffer, false, h_, kind)) return false;
              if (std::string_view(h_).substr(u_.host_begin_) == "localhost") {
                h_.resize(u_.host_begin_);
                kind = HostKind::Empty;
              }
              end_host(kind);
            }
            begin_path();
            // PathStart is entered with p at the byte that ended the host.
            p = e;
            st = S::PathStart;
            break;
          }

          case S::PathStart:
            if (special()) {
              if (c == '/' || c == '\\') ++p;
              st = S::Path;
            } else if (c == '?' || c == '#') {
              st = open_query_or_fragment(c, p);
            } else if (c == kEof) {
              return true;
            } else {
              // For other schemes a leading "/" is stepped over because path() writes its own. At
              // the end of the input the path stays empty.
              if (c == '/') ++p;
              st = S::Path;
            }
            break;

          case S::Path:
            // path() answers false at the end of the input, which ends the whole parse with
            // success.
            if (!path(p)) return true;
            st = open_query_or_fragment(at(p), p);
            break;

          case S::OpaquePath: {
            std::size_t e = p;
            while (e < n_ && s_[e] != '?' && s_[e] != '#') ++e;
            append_encoded(h_, s_ + p, s_ + e, set_bit(EncodeSet::C0Control), true);
            // A space right before the query or fragment is kept visible.
            if (e < n_ && e > p && s_[e - 1] == ' ') {
              h_.pop_back();
              h_.append("%20");
            }
            p = e;
            if (p == n_) return true;
            st = open_query_or_fragment(at(p), p);
            break;
          }

          case S::Query: {
            // The query runs to the first "#" in one scan; special schemes also escape "'".
            const void* hash = p < n_ ? std::memchr(s_ + p, '#', n_ - p) : nullptr;
            const std::size_t e = hash ? static_cast<std::size_t>(static_cast<const char*>(hash) - s_) : n_;
            append_encoded(h_, s_ + p, s_ + e,
                           set_bit(special() ? EncodeSet::SpecialQuery : EncodeSet::Query), true);
            p = e;
            if (p == n_) return true;
            st = open_query_or_fragment('#', p);
            break;
          }

          case S::Fragment:
            // The fragment takes the rest of the input, whatever it holds.
            append_encoded(h_, s_ + p, s_ + n_, set_bit(EncodeSet::Fragment), true);
            return true;
        }
      }
    }

    // Puts the last touches on the record once run() succeeded; false when
    // the serialisation outgrows the 32-bit offsets.
    bool finish() {
      // A path that starts with "//" without a host would read as one: "/."
      // goes before it.
      if (u_.host_kind_ == HostKind::None && !u_.opaque_path_ && h_.size() >= u_.path_begin_ + 2 &&
          h_[u_.path_begin_] == '/' && h_[u_.path_begin_ + 1] == '/') {
        // The offsets after the insertion shift by two. path_begin_ moves past the inserted "/."
        // so the pathname still reads "//...".
        h_.insert(u_.path_begin_, "/.");
        u_.path_begin_ += 2;
        if (u_.query_begin_ != Url::kNone) u_.query_begin_ += 2;
        if (u_.fragment_begin_ != Url::kNone) u_.fragment_begin_ += 2;
      }
      if (h_.size() > 0xFFFFFFF0u) return false;
      // path_end_ is derived last, after any shift, from whichever of query and fragment comes
      // first.
      u_.path_end_ = u_.query_begin_ != Url::kNone      ? u_.query_begin_
                     : u_.fragment_begin_ != Url::kNone ? u_.fragment_begin_
                                                        : pos();
      return true;
    }

   private:
    // Past the end reads as kEof (-1), which differs from every byte value 0..255.
    int at(std::size_t i) const { return i < n_ ? static_cast<unsigned char>(s_[i]) : kEof; }
    std::string_view rest(std::size_t i) const { return i < n_ ? std::string_view(s_ + i, n_ - i) : std::string_view(); }
    bool special() const { return u_.type_ != SchemeType::NotSpecial; }
    std::uint32_t pos() const { return static_cast<std::uint32_t>(h_.size()); }

    void set_scheme_from(const Url& b) {
      // Copies the base scheme and its ":", scheme_end_ + 1 bytes, replacing the whole href.
      h_.assign(b.href_, 0, b.scheme_end_ + 1);
      u_.scheme_end_ = b.scheme_end_;
      u_.type_ = b.type_;
    }
    // No authority: every authority offset sits at the end.
    void no_authority() {
      // Empty components placed at the current end keep the accessors consistent: every such slice
      // reads empty.
      u_.username_begin_ = u_.username_end_ = u_.password_begin_ = u_.password_end_ = pos();
      u_.host_begin_ = u_.host_end_ = u_.port_begin_ = u_.port_end_ = pos();
      u_.host_kind_ = HostKind::None;
      u_.port_ = -1;
    }
    void begin_authority() {
      h_.append("//");
      u_.username_begin_ = u_.username_end_ = u_.password_begin_ = u_.password_end_ = pos();
      u_.host_begin_ = pos();
    }
    // The host written since host_begin_ ends here; no port yet.
    void end_host(HostKind kind) {
      u_.host_kind_ = kind;
      u_.host_end_ = u_.port_begin_ = u_.port_end_ = pos();
      u_.port_ = -1;
    }
    void set_host_from(const Url& b) {
      // Only the base hostname is copied; end_host then clears the port.
      h_.resize(u_.host_begin_);
      h_.append(b.hostname());
      end_host(b.host_kind_);
    }
    void copy_authority(const Url& b) {
      // A base without an authority gives none, e.g. a non-special base like "a:/b".
      if (b.host_kind_ == HostKind::None) {
        no_authority();
        return;
      }
      const std::uint32_t from = b.scheme_end_ + 1;  // the "//"
      const std::uint32_t to = pos();
      h_.append(b.href_, from, b.port_end_ - from);
      // The copy runs from the "//" through port_end_, covering userinfo, host and port, and every
      // offset is shifted from the base href to this one.
      auto moved = [&](std::uint32_t offset) { return offset - from + to; };
      u_.username_begin_ = moved(b.username_begin_);
      u_.username_end_ = moved(b.username_end_);
      u_.password_begin_ = moved(b.password_begin_);
      u_.password_end_ = moved(b.password_end_);
      u_.host_begin_ = moved(b.host_begin_);
      u_.host_end_ = moved(b.host_end_);
      u_.port_begin_ = moved(b.port_begin_);
      u_.port_end_ = moved(b.port_end_);
      u_.host_kind_ = b.host_kind_;
      u_.port_ = b.port_;
    }
    void begin_path() { u_.path_begin_ = pos(); }
    void copy_path(const Url& b) {
      begin_path();
      h_.append(b.pathname());
    }
    void copy_query(const Url& b) {
      if (b.query_begin_ == Url::kNone) return;
      // The query is copied with its "?", up to the base's fragment or its end.
      const std::size_t end = b.fragment_begin_ == Url::kNone ? b.href_.size() : b.fragment_begin_;
      u_.query_begin_ = pos();
      h_.append(b.href_, b.query_begin_, end - b.query_begin_);
    }
    void drop_query() {
      if (u_.query_begin_ == Url::kNone) return;
      h_.resize(u_.query_begin_);
      u_.query_begin_ = Url::kNone;
    }
    // Removes the last path segment (the path is the tail of href).
    void shorten_path() {
      const std::size_t begin = u_.path_begin_;
      const std::size_t len = h_.size() - begin;
      if (u_.type_ == SchemeType::File && len == 3 && h_[begin] == '/' && is_ascii_alpha(h_[begin + 1]) &&
          h_[begin + 2] == ':')
        return;  // a lone normalised drive letter stays
      std::size_t i = h_.size();
      while (i > begin && h_[i - 1] != '/') --i;
      // Cuts at the last "/" after path_begin_, so "/a/b" becomes "/a" and "/a" becomes empty; an
      // empty path stays empty.
      if (i > begin) h_.resize(i - 1);
    }
    // Opens the query or fragment that `c` (at p) starts and steps over it.
    State open_query_or_fragment(int c, std::size_t& p) {
      // Steps over the byte of c. Both openers record their offset before writing the delimiter.
      ++p;
      if (c == '?') {
        u_.query_begin_ = pos();
        h_.push_back('?');
        return State::Query;
      }
      open_fragment();
      return State::Fragment;
    }
    void open_fragment() {
      u_.fragment_begin_ = pos();
      h_.push_back('#');
    }

    // Authority, host and port states over the whole authority at once:
    // userinfo up to the last "@", host up to a ":" outside brackets, port.
    bool authority(std::size_t& p) {
      begin_authority();
      const std::uint8_t end_bits = special() ? kAuthorityEndSpecial : kAuthorityEnd;
      // The authority's extent is found first, so that the last "@" inside it can be located.
      std::size_t end = p;
      while (end < n_ && !has_bits(s_[end], end_bits)) ++end;
      std::size_t last_at = std::string_view(s_ + p, end - p).rfind('@');
      if (last_at != std::string_view::npos) last_at += p;
      std::size_t host_start = p;
      if (last_at != std::string_view::npos) {
        // Earlier "@"s belong to the userinfo, encoded as "%40"; the first ":"
        // splits the user name from the password.
        const char* ub = s_ + p;
        const char* ue = s_ + last_at;
        const char* colon = static_cast<const char*>(std::memchr(ub, ':', static_cast<std::size_t>(ue - ub)));
        const std::uint8_t bit = set_bit(EncodeSet::Userinfo);
        append_encoded(h_, ub, colon ? colon : ue, bit, true);
        u_.username_end_ = u_.password_begin_ = u_.password_end_ = pos();
        // A password is written only when it is non-empty, so "user:@host" loses the colon.
        if (colon && colon + 1 < ue) {
          h_.push_back(':');
          u_.password_begin_ = pos();
          append_encoded(h_, colon + 1, ue, bit, true);
          u_.password_end_ = pos();
        }
        // The "@" is written only when the user name or the password is non-empty, so "@host"
        // serialises as just "host".
        if (u_.username_end_ > u_.username_begin_ || u_.password_end_ > u_.password_begin_) h_.push_back('@');
        host_start = last_at + 1;
        if (host_start == end) return false;  // "@" with no host after it
      }
      std::size_t colon = std::string_view::npos;
      // A ":" inside brackets belongs to an IPv6 address, not to the port.
      bool inside_brackets = false;
      for (std::size_t i = host_start; i < end; ++i) {
        const char c = s_[i];
        if (c == '[') {
          inside_brackets = true;
        } else if (c == ']') {
          inside_brackets = false;
        } else if (c == ':' && !inside_brackets) {
          colon = i;
          break;
        }
      }
      const std::size_t host_end = colon == std::string_view::npos ? end : colon;
      if (host_end == host_start && (colon != std::string_view::npos || special())) return false;
      // host_begin_ is set again after any userinfo and "@" were written.
      u_.host_begin_ = pos();
      HostKind kind = HostKind::None;
      if (!parse_host(std::string_view(s_ + host_start, host_end - host_start), !special(), h_, kind)) return false;
      end_host(kind);
      if (colon != std::string_view::npos) {
        std::uint32_t value = 0;
        for (std::size_t i = colon + 1; i < end; ++i) {
          const char c = s_[i];
          if (!is_ascii_digit(c)) return false;
          value = value * 10 + static_cast<std::uint32_t>(c - '0');
          // Checking each digit means any run of digits above 65535 fails without overflow;
          // leading zeros are accepted, so "0080" is 80.
          if (value > 65535) return false;
        }
        if (colon + 1 < end && static_cast<int>(value) != default_port(u_.type_)) {
          char digits[6];
          int len = 0;
          std::uint32_t v = value;
          // Digits come out least significant first and are pushed back in reverse below.
          do {
            digits[len++] = static_cast<char>('0' + v % 10);
            v /= 10;
          } while (v);
          h_.push_back(':');
          u_.port_begin_ = pos();
          while (len) h_.push_back(digits[--len]);
          u_.port_end_ = pos();
          u_.port_ = static_cast<std::int32_t>(value);
        }
      }
      // The path begins right after the host or port; p is left at the byte that ended the
      // authority.
      begin_path();
      p = end;
      return true;
    }

    // Path state: one segment per pass, written as "/" + its encoded bytes,
    // then dropped again when it is a dot segment. Answers false at the end of
    // the input, true when a "?" or "#" at p ends the path.
    bool path(std::size_t& p) {
      const bool sp = special();
      const std::uint8_t stop = sp ? kPathStopSpecial : kPathStop;
      const std::uint8_t bit = set_bit(EncodeSet::Path);
      for (;;) {
        // seg marks where this segment's "/" is written, so a dot segment can be cut back to it.
        const std::uint32_t seg = pos();
        h_.push_back('/');
        int c = kEof;
        for (;;) {
          const std::size_t run = p;
          while (p < n_ && !has_bits(s_[p], stop)) ++p;
          // Plain runs are copied as one block.
          if (p > run) h_.append(s_ + run, p - run);
          if (p == n_) break;
          const auto b = static_cast<unsigned char>(s_[p]);
          if (b == '/' || b == '?' || b == '#' || (sp && b == '\\')) {
            c = b;
            break;
          }
          // ASCII stop bytes other than separators are escaped one at a time; high bytes go as a
          // whole run through UTF-8 checking.
          if (b < 0x80) {
            append_escape(h_, b);
            ++p;
          } else {
            std::size_t e = p;
            while (e < n_ && static_cast<unsigned char>(s_[e]) >= 0x80) ++e;
            append_encoded(h_, s_ + p, s_ + e, bit, true);
            p = e;
          }
        }
        const bool slash = c == '/' || c == '\\';
        // Dot checks run on the written form. "%" is not in the path set, so "%2e" is kept as
        // written and counts as a dot.
        const std::string_view segment(h_.data() + seg + 1, h_.size() - seg - 1);
        if (is_double_dot(segment)) {
          h_.resize(seg);
          shorten_path();
          // A ".." or "." as the last segment still leaves a trailing "/": "/a/b/.." gives "/a/",
          // and "/a/." gives "/a/".
          if (!slash) h_.push_back('/');
        } else if (is_single_dot(segment)) {
          h_.resize(seg);
          if (!slash) h_.push_back('/');
        } else if (u_.type_ == SchemeType::File && seg == u_.path_begin_ && is_windows_drive_letter(segment)) {
          // The first segment of a file path that is a drive letter is normalised, so "C|" becomes
          // "C:".
          h_[seg + 2] = ':';
        }
        if (!slash) return c != kEof;
        ++p;
      }
    }

    // s_ and n_ view the trimmed input, and h_ is the Url's href, written in place.
    const char* s_;
    std::size_t n_;
    const Url* base_;
    Url& u_;
    std::string& h_;
  };
};

namespace {

// Every control byte and the space, the bytes trimmed from both ends.
inline bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The index of the first 8-byte word of `s` that may hold a byte below 0x0E
// (tab, line feed and carriage return are among them), or of the tail.
std::size_t first_control_candidate(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A byte b < 0x0E makes b - 0x0E borrow into its high bit; bytes with the
    // high bit set already are masked by ~w.
    if ((w - kOnes * 0x0E) & ~w & kHigh) break;
  }
  // The caller scans byte by byte from this index, so flagging a word that holds no such byte only
  // makes that scan longer.
  return i;
}

}  // namespace

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and
  // newlines removed anywhere; invalid UTF-8 is read as U+FFFD where a byte
  // outside ASCII is met.
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  if (input.size() > 0x7FFFFFF0u) return std::nullopt;  // offsets are 32-bit
  std::string stripped;
  // stripped is built only once a tab or newline is met; otherwise input stays a view of the
  // caller's text.
  for (std::size_t i = first_control_candidate(input); i < input.size(); ++i) {
    if (!has_bits(input[i], kTabOrNewline)) continue;
    stripped.reserve(input.size());
    // The prefix before the first tab or newline is copied whole, and the rest byte by byte.
    stripped.assign(input.substr(0, i));
    for (; i < input.size(); ++i)
      if (!has_bits(input[i], kTabOrNewline)) stripped.push_back(input[i]);
    input = stripped;
    break;
  }
  // Constructed in place, so that the parser can write into its href directly.
  std::optional<Url> out(std::in_place);
  UrlAccess::Parser parser(input, base, *out);
  if (!parser.run() || !parser.finish()) return std::nullopt;
  return out;
}

std::optional<Url> parse_url(std::string_view input, std::string_view base) {
  // A base that fails to parse makes the whole parse fail, even for an absolute input.
  auto b = parse_url(base);
  if (!b) return std::nullopt;
  return parse_url(input, &*b);
}

// Parsed without a base, so only an absolute URL gives an origin.
std::optional<std::string> url_origin(std::string_view input) {
  auto u = parse_url(input);
  if (!u) return std::nullopt;
  return u->origin();
}

}  // namespace qv::web
