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

constexpr bool in_chars(unsigned c, const char* chars) {
  for (; *chars; ++chars)
    if (static_cast<unsigned char>(*chars) == c) return true;
  return false;
}

constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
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

inline void encode_byte(std::string& out, unsigned char b, std::uint8_t bit) {
  if (kEncodeTable[b] & bit) {
    const char esc[3] = {'%', kHexUpper[b >> 4], kHexUpper[b & 15]};
    out.append(esc, 3);
  } else {
    out.push_back(static_cast<char>(b));
  }
}

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
  const std::uint8_t bit = set_bit(set);
  for (char ch : bytes) encode_byte(out, static_cast<unsigned char>(ch), bit);
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  percent_encode_append(out, bytes, set);
  return out;
}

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
  if (query_begin_ == kNone) return {};
  const std::uint32_t end = fragment_begin_ == kNone ? static_cast<std::uint32_t>(href_.size()) : fragment_begin_;
  if (end - query_begin_ <= 1) return {};
  return slice(query_begin_, end);
}

std::string_view Url::hash() const noexcept {
  if (fragment_begin_ == kNone || href_.size() - fragment_begin_ <= 1) return {};
  return slice(fragment_begin_, static_cast<std::uint32_t>(href_.size()));
}

std::optional<std::string_view> Url::query() const noexcept {
  if (query_begin_ == kNone) return std::nullopt;
  const std::uint32_t end = fragment_begin_ == kNone ? static_cast<std::uint32_t>(href_.size()) : fragment_begin_;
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
      out.append(host());
      return out;
    }
    case SchemeType::NotSpecial:
      if (scheme() == "blob") {
        // A blob URL's origin is that of the URL its path names, when that is
        // an http(s) URL; otherwise it is opaque.
        auto inner = parse_url(pathname());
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

inline bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

inline bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

const UIDNA* uts46() {
  // WHATWG flags: CheckBidi, CheckJoiners, nontransitional; CheckHyphens,
  // UseSTD3ASCIIRules and VerifyDnsLength off. The object is immutable and
  // shared by all threads for the life of the process.
  static const UIDNA* const idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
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
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < domain.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(domain[i + k]) & 0x3F);
    const char32_t mapped = len > 1 ? current_idna_mapping(cp) : 0;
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

bool domain_to_ascii_into(std::string_view domain, std::string& out) {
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
    if (!idna || domain.size() > 0x10000000) return false;
    std::string storage, remapped;
    domain = utf8_sanitize(domain, storage);
    if (apply_current_idna_mappings(domain, remapped)) domain = remapped;
    out.resize(domain.size() * 2 + 16);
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
      if (info.errors & ~kIgnoredIdnaErrors) return false;
      out.resize(static_cast<std::size_t>(len));
      break;
    }
  }
  if (out.empty()) return false;
  for (char c : out)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

// Parses one IPv4 part; nullopt on failure. Values are capped well above
// 2^32 so that overflow cannot wrap.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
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
    if (value > (1ull << 40)) value = 1ull << 40;
  }
  return value;
}

bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;  // the only part was empty
  }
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
  return parse_ipv4_number(last).has_value();
}

bool parse_ipv4(std::string_view s, std::uint32_t& address) {
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  std::uint64_t numbers[4];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) return false;
    auto n = parse_ipv4_number(part);
    if (!n) return false;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return false;
  const std::uint64_t last = numbers[count - 1];
  if (last >= (1ull << (8 * (5 - count)))) return false;
  std::uint64_t v = last;
  for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  address = static_cast<std::uint32_t>(v);
  return true;
}

void serialize_ipv4(std::string& out, std::uint32_t a) {
  for (int i = 3; i >= 0; --i) {
    out.append(std::to_string((a >> (8 * i)) & 0xFF));
    if (i) out.push_back('.');
  }
}

bool parse_ipv6(std::string_view in, std::uint16_t (&address)[8]) {
  for (auto& piece : address) piece = 0;
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return false;
    if (at(p) == ':') {
      if (compress != -1) return false;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return false;
        }
        if (!is_ascii_digit(at(p))) return false;
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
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
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return false;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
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
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out.append(i == 0 ? "::" : ":");
      ignore0 = true;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      if (d || started || shift == 0) {
        out.push_back(kHexLower[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// Host parser. Writes the host's serialisation into `out`.
bool parse_host(std::string_view input, bool is_opaque, std::string& out, HostKind& kind) {
  out.clear();
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    std::uint16_t address[8];
    if (!parse_ipv6(input.substr(1, input.size() - 2), address)) return false;
    serialize_ipv6(out, address);
    kind = HostKind::IPv6;
    return true;
  }
  if (is_opaque) {
    for (char c : input)
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return false;
    percent_encode_append(out, input, EncodeSet::C0Control);
    kind = out.empty() ? HostKind::Empty : HostKind::Opaque;
    return true;
  }
  const bool has_percent = input.find('%') != std::string_view::npos;
  std::string decoded;
  std::string_view domain = input;
  if (has_percent) {
    decoded = percent_decode(input);
    domain = decoded;
  }
  std::string ascii;
  if (!domain_to_ascii_into(domain, ascii)) return false;
  if (ends_in_a_number(ascii)) {
    std::uint32_t v4;
    if (!parse_ipv4(ascii, v4)) return false;
    serialize_ipv4(out, v4);
    kind = HostKind::IPv4;
    return true;
  }
  out = std::move(ascii);
  kind = HostKind::Domain;
  return true;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  if (!domain_to_ascii_into(domain, out)) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------
// The basic URL parser

struct UrlAccess {
  // The URL record while it is being built.
  struct Builder {
    std::string scheme;
    SchemeType type = SchemeType::NotSpecial;
    std::string username, password;
    HostKind host_kind = HostKind::None;
    std::string host;
    std::int32_t port = -1;
    bool opaque_path = false;
    // A list path is kept as its serialisation: every segment preceded by "/".
    std::string path;
    bool has_query = false;
    std::string query;
    bool has_fragment = false;
    std::string fragment;

    bool special() const { return type != SchemeType::NotSpecial; }

    void copy_authority(const Url& base) {
      username.assign(base.username());
      password.assign(base.password());
      host_kind = base.host_kind_;
      host.assign(base.hostname());
      port = base.port_;
    }
    void copy_query(const Url& base) {
      auto q = base.query();
      has_query = q.has_value();
      if (q)
        query.assign(*q);
      else
        query.clear();
    }
    void set_empty_host() {
      host_kind = HostKind::Empty;
      host.clear();
    }
    void shorten_path() {
      if (type == SchemeType::File && path.size() == 3 && path[0] == '/' && is_ascii_alpha(path[1]) &&
          path[2] == ':')
        return;  // a lone normalised drive letter stays
      const auto slash = path.rfind('/');
      if (slash != std::string::npos) path.resize(slash);
    }
  };

  static bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
  }
  static bool starts_with_windows_drive_letter(std::string_view s) {
    return s.size() >= 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|') &&
           (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
  }
  static bool is_single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
  }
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

  enum class State : std::uint8_t {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  static bool run(std::string_view in, const Url* base, Builder& url) {
    using S = State;
    constexpr int kEof = -1;
    State state = S::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    std::uint32_t port_value = 0;
    bool port_digits = false;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
    auto rest_from = [&](std::ptrdiff_t i) { return in.substr(static_cast<std::size_t>(std::min(i, n))); };
    auto at = [&](std::ptrdiff_t i) -> int { return i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof; };
    // The code points that end the authority, the host and the port.
    auto ends_authority = [&](int ch) {
      return ch == kEof || ch == '/' || ch == '?' || ch == '#' || (url.special() && ch == '\\');
    };
    auto open_fragment = [&] {
      url.has_fragment = true;
      url.fragment.clear();
      state = S::Fragment;
    };
    // Opens the query or the fragment that `ch` starts; false for any other
    // code point.
    auto open_query_or_fragment = [&](int ch) {
      if (ch == '?') {
        url.has_query = true;
        url.query.clear();
        state = S::Query;
        return true;
      }
      if (ch == '#') {
        open_fragment();
        return true;
      }
      return false;
    };

    for (std::ptrdiff_t p = 0;; ++p) {
      const int c = at(p);
      switch (state) {
        case S::SchemeStart:
          if (is_ascii_alpha(c)) {
            buffer.push_back(ascii_lower(static_cast<char>(c)));
            state = S::Scheme;
          } else {
            state = S::NoScheme;
            --p;
          }
          break;

        case S::Scheme:
          if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer.push_back(ascii_lower(static_cast<char>(c)));
          } else if (c == ':') {
            url.scheme = std::move(buffer);
            buffer.clear();
            url.type = scheme_type(url.scheme);
            if (url.type == SchemeType::File) {
              state = S::File;
            } else if (url.special() && base && base->scheme() == url.scheme) {
              state = S::SpecialRelativeOrAuthority;
            } else if (url.special()) {
              state = S::SpecialAuthoritySlashes;
            } else if (at(p + 1) == '/') {
              state = S::PathOrAuthority;
              ++p;
            } else {
              url.opaque_path = true;
              url.path.clear();
              state = S::OpaquePath;
            }
          } else {
            buffer.clear();
            state = S::NoScheme;
            p = -1;  // start over from the first code point
          }
          break;

        case S::NoScheme:
          if (!base || (base->opaque_path_ && c != '#')) return false;
          if (base->opaque_path_ && c == '#') {
            url.scheme.assign(base->scheme());
            url.type = base->type_;
            url.opaque_path = true;
            url.path.assign(base->pathname());
            url.copy_query(*base);
            open_fragment();
          } else if (base->type_ != SchemeType::File) {
            state = S::Relative;
            --p;
          } else {
            state = S::File;
            --p;
          }
          break;

        case S::SpecialRelativeOrAuthority:
          if (c == '/' && at(p + 1) == '/') {
            state = S::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = S::Relative;
            --p;
          }
          break;

        case S::PathOrAuthority:
          if (c == '/') {
            state = S::Authority;
          } else {
            state = S::Path;
            --p;
          }
          break;

        case S::Relative:
          url.scheme.assign(base->scheme());
          url.type = base->type_;
          if (c == '/' || (url.special() && c == '\\')) {
            state = S::RelativeSlash;
          } else {
            url.copy_authority(*base);
            url.path.assign(base->pathname());
            url.copy_query(*base);
            if (!open_query_or_fragment(c) && c != kEof) {
              url.has_query = false;
              url.query.clear();
              url.shorten_path();
              state = S::Path;
              --p;
            }
          }
          break;

        case S::RelativeSlash:
          if (url.special() && (c == '/' || c == '\\')) {
            state = S::SpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = S::Authority;
          } else {
            url.copy_authority(*base);
            state = S::Path;
            --p;
          }
          break;

        case S::SpecialAuthoritySlashes:
          state = S::SpecialAuthorityIgnoreSlashes;
          if (c == '/' && at(p + 1) == '/')
            ++p;
          else
            --p;
          break;

        case S::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = S::Authority;
            --p;
          }
          break;

        case S::Authority:
          if (c == '@') {
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char ch : buffer) {
              if (ch == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              encode_byte(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                          set_bit(EncodeSet::Userinfo));
            }
            buffer.clear();
          } else if (ends_authority(c)) {
            if (at_sign_seen && buffer.empty()) return false;
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = S::Host;
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;

        case S::Host:
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return false;
            if (!parse_host(buffer, !url.special(), url.host, url.host_kind)) return false;
            buffer.clear();
            state = S::Port;
          } else if (ends_authority(c)) {
            --p;
            if (url.special() && buffer.empty()) return false;
            if (!parse_host(buffer, !url.special(), url.host, url.host_kind)) return false;
            buffer.clear();
            state = S::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer.push_back(static_cast<char>(c));
          }
          break;

        case S::Port:
          if (is_ascii_digit(c)) {
            port_digits = true;
            port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
            if (port_value > 65535) return false;
          } else if (ends_authority(c)) {
            if (port_digits) {
              url.port = static_cast<int>(port_value) == default_port(url.type) ? -1 : static_cast<int>(port_value);
            }
            port_digits = false;
            port_value = 0;
            state = S::PathStart;
            --p;
          } else {
            return false;
          }
          break;

        case S::File:
          url.scheme = "file";
          url.type = SchemeType::File;
          url.set_empty_host();
          if (c == '/' || c == '\\') {
            state = S::FileSlash;
          } else if (base && base->type_ == SchemeType::File) {
            url.host_kind = base->host_kind_;
            url.host.assign(base->hostname());
            url.path.assign(base->pathname());
            url.copy_query(*base);
            if (!open_query_or_fragment(c) && c != kEof) {
              url.has_query = false;
              url.query.clear();
              if (!starts_with_windows_drive_letter(rest_from(p)))
                url.shorten_path();
              else
                url.path.clear();
              state = S::Path;
              --p;
            }
          } else {
            state = S::Path;
            --p;
          }
          break;

        case S::FileSlash:
          if (c == '/' || c == '\\') {
            state = S::FileHost;
          } else {
            if (base && base->type_ == SchemeType::File) {
              url.host_kind = base->host_kind_;
              url.host.assign(base->hostname());
              if (!starts_with_windows_drive_letter(rest_from(p))) {
                const std::string_view bp = base->pathname();
                // The base path's first segment, when it is a normalised drive letter.
                if (bp.size() >= 3 && bp[0] == '/' && is_ascii_alpha(bp[1]) && bp[2] == ':' &&
                    (bp.size() == 3 || bp[3] == '/'))
                  url.path.append(bp.substr(0, 3));
              }
            }
            state = S::Path;
            --p;
          }
          break;

        case S::FileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (is_windows_drive_letter(buffer)) {
              // Drive-letter quirk: the buffer becomes the first path segment.
              state = S::Path;
            } else if (buffer.empty()) {
              url.set_empty_host();
              state = S::PathStart;
            } else {
              if (!parse_host(buffer, false, url.host, url.host_kind)) return false;
              if (url.host == "localhost") url.set_empty_host();
              buffer.clear();
              state = S::PathStart;
            }
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;

        case S::PathStart:
          if (url.special()) {
            state = S::Path;
            if (c != '/' && c != '\\') --p;
          } else if (!open_query_or_fragment(c) && c != kEof) {
            state = S::Path;
            if (c != '/') --p;
          }
          break;

        case S::Path: {
          const bool slash = c == '/' || (url.special() && c == '\\');
          if (c == kEof || slash || c == '?' || c == '#') {
            if (is_double_dot(buffer)) {
              url.shorten_path();
              if (!slash) url.path.push_back('/');
            } else if (is_single_dot(buffer)) {
              if (!slash) url.path.push_back('/');
            } else {
              if (url.type == SchemeType::File && url.path.empty() && is_windows_drive_letter(buffer))
                buffer[1] = ':';
              url.path.push_back('/');
              url.path.append(buffer);
            }
            buffer.clear();
            open_query_or_fragment(c);
          } else {
            encode_byte(buffer, static_cast<unsigned char>(c), set_bit(EncodeSet::Path));
          }
          break;
        }

        case S::OpaquePath:
          if (open_query_or_fragment(c)) break;
          if (c == ' ') {
            const int next = at(p + 1);
            if (next == '?' || next == '#')
              url.path.append("%20");
            else
              url.path.push_back(' ');
          } else if (c != kEof) {
            encode_byte(url.path, static_cast<unsigned char>(c), set_bit(EncodeSet::C0Control));
          }
          break;

        case S::Query:
          if (c == '#') {
            open_fragment();
          } else if (c != kEof) {
            encode_byte(url.query, static_cast<unsigned char>(c),
                        set_bit(url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query));
          }
          break;

        case S::Fragment:
          if (c != kEof) encode_byte(url.fragment, static_cast<unsigned char>(c), set_bit(EncodeSet::Fragment));
          break;
      }
      if (p >= n) break;
    }
    return true;
  }

  static Url finish(Builder& b) {
    Url u;
    std::string& h = u.href_;
    h.reserve(b.scheme.size() + b.username.size() + b.password.size() + b.host.size() + b.path.size() +
              b.query.size() + b.fragment.size() + 16);
    auto pos = [&h] { return static_cast<std::uint32_t>(h.size()); };
    h.append(b.scheme);
    u.scheme_end_ = pos();
    h.push_back(':');
    if (b.host_kind != HostKind::None) {
      h.append("//");
      u.username_begin_ = u.username_end_ = u.password_begin_ = u.password_end_ = pos();
      if (!b.username.empty() || !b.password.empty()) {
        h.append(b.username);
        u.username_end_ = u.password_begin_ = u.password_end_ = pos();
        if (!b.password.empty()) {
          h.push_back(':');
          u.password_begin_ = pos();
          h.append(b.password);
          u.password_end_ = pos();
        }
        h.push_back('@');
      }
      u.host_begin_ = pos();
      h.append(b.host);
      u.host_end_ = u.port_begin_ = u.port_end_ = pos();
      if (b.port >= 0) {
        h.push_back(':');
        u.port_begin_ = pos();
        h.append(std::to_string(b.port));
        u.port_end_ = pos();
      }
    } else {
      u.username_begin_ = u.username_end_ = u.password_begin_ = u.password_end_ = pos();
      u.host_begin_ = u.host_end_ = u.port_begin_ = u.port_end_ = pos();
      if (!b.opaque_path && b.path.size() >= 2 && b.path[0] == '/' && b.path[1] == '/') h.append("/.");
    }
    u.path_begin_ = pos();
    h.append(b.path);
    u.path_end_ = pos();
    if (b.has_query) {
      u.query_begin_ = pos();
      h.push_back('?');
      h.append(b.query);
    }
    if (b.has_fragment) {
      u.fragment_begin_ = pos();
      h.push_back('#');
      h.append(b.fragment);
    }
    u.port_ = b.port;
    u.type_ = b.type;
    u.host_kind_ = b.host_kind;
    u.opaque_path_ = b.opaque_path;
    return u;
  }
};

namespace {

inline bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
inline bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and
  // newlines removed anywhere; invalid UTF-8 is read as U+FFFD.
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  if (input.size() > 0x7FFFFFF0u) return std::nullopt;  // offsets are 32-bit
  std::string storage;
  bool needs_copy = false;
  for (char c : input)
    if (is_tab_or_newline(c) || static_cast<unsigned char>(c) >= 0x80) {
      needs_copy = true;
      break;
    }
  if (needs_copy) {
    std::string stripped;
    stripped.reserve(input.size());
    for (char c : input)
      if (!is_tab_or_newline(c)) stripped.push_back(c);
    if (is_valid_utf8(stripped))
      storage = std::move(stripped);
    else
      storage = utf8_decode_lossy(stripped);
    input = storage;
  }
  UrlAccess::Builder b;
  if (!UrlAccess::run(input, base, b)) return std::nullopt;
  const std::size_t total = b.scheme.size() + b.username.size() + b.password.size() + b.host.size() +
                            b.path.size() + b.query.size() + b.fragment.size() + 32;
  if (total > 0xFFFFFFF0u) return std::nullopt;
  return UrlAccess::finish(b);
}

std::optional<Url> parse_url(std::string_view input, std::string_view base) {
  auto b = parse_url(base);
  if (!b) return std::nullopt;
  return parse_url(input, &*b);
}

std::optional<std::string> url_origin(std::string_view input) {
  auto u = parse_url(input);
  if (!u) return std::nullopt;
  return u->origin();
}

}  // namespace qv::web
