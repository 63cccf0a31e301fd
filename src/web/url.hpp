// WHATWG URL parsing (UTF-8 input), host parsing and percent-encoding.
//
// A parsed Url keeps its serialisation (href) in one buffer; every component
// accessor is a view into that buffer, so a Url costs one allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::web {

// The percent-encode sets of the URL standard.
enum class EncodeSet : std::uint8_t {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
  FormUrlencoded,  // application/x-www-form-urlencoded (space is not special here)
};

// Percent-encodes every byte of `bytes` that is in `set` (all bytes >= 0x80
// are in every set, so UTF-8 text is encoded code point by code point).
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set);
std::string percent_encode(std::string_view bytes, EncodeSet set);
// Decodes every "%" followed by two hex digits; other bytes are kept.
std::string percent_decode(std::string_view bytes);

enum class HostKind : std::uint8_t { None, Domain, IPv4, IPv6, Opaque, Empty };

enum class SchemeType : std::uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };

SchemeType scheme_type(std::string_view lower_scheme) noexcept;
// The default port of a special scheme, -1 when it has none.
int default_port(SchemeType type) noexcept;

class Url {
 public:
  // The whole serialisation.
  std::string_view href() const noexcept { return href_; }
  // ASCII serialisation of the origin, "null" for an opaque origin.
  std::string origin() const;
  // Scheme followed by ":".
  std::string_view protocol() const noexcept { return std::string_view(href_).substr(0, scheme_end_ + 1); }
  std::string_view scheme() const noexcept { return std::string_view(href_).substr(0, scheme_end_); }
  std::string_view username() const noexcept { return slice(username_begin_, username_end_); }
  std::string_view password() const noexcept { return slice(password_begin_, password_end_); }
  // Host with ":port" when the port is not the scheme's default; empty when no host.
  std::string_view host() const noexcept { return slice(host_begin_, port_end_); }
  // The host's serialisation (IPv6 in brackets), empty when there is no host.
  std::string_view hostname() const noexcept { return slice(host_begin_, host_end_); }
  // Decimal port, empty when absent or the scheme's default.
  std::string_view port() const noexcept { return slice(port_begin_, port_end_); }
  std::optional<std::uint16_t> port_number() const noexcept {
    if (port_ < 0) return std::nullopt;
    return static_cast<std::uint16_t>(port_);
  }
  std::string_view pathname() const noexcept { return slice(path_begin_, path_end_); }
  // "?" + query when the query is present and not empty, else empty.
  std::string_view search() const noexcept;
  // "#" + fragment when the fragment is present and not empty, else empty.
  std::string_view hash() const noexcept;
  // The query / fragment without the leading "?" / "#"; nullopt when absent.
  std::optional<std::string_view> query() const noexcept;
  std::optional<std::string_view> fragment() const noexcept;

  bool has_host() const noexcept { return host_kind_ != HostKind::None; }
  HostKind host_kind() const noexcept { return host_kind_; }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  bool has_credentials() const noexcept {
    return username_end_ > username_begin_ || password_end_ > password_begin_;
  }
  SchemeType scheme_type() const noexcept { return type_; }
  bool is_special() const noexcept { return type_ != SchemeType::NotSpecial; }

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend struct UrlAccess;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::string_view slice(std::uint32_t b, std::uint32_t e) const noexcept {
    return std::string_view(href_).substr(b, e - b);
  }

  std::string href_;
  std::uint32_t scheme_end_ = 0;  // index of the ":" after the scheme
  std::uint32_t username_begin_ = 0, username_end_ = 0;
  std::uint32_t password_begin_ = 0, password_end_ = 0;
  std::uint32_t host_begin_ = 0, host_end_ = 0;
  std::uint32_t port_begin_ = 0, port_end_ = 0;
  std::uint32_t path_begin_ = 0, path_end_ = 0;
  std::uint32_t query_begin_ = kNone;     // index of "?"
  std::uint32_t fragment_begin_ = kNone;  // index of "#"
  std::int32_t port_ = -1;
  SchemeType type_ = SchemeType::NotSpecial;
  HostKind host_kind_ = HostKind::None;
  bool opaque_path_ = false;
};

// Parses `input` (UTF-8; invalid sequences are read as U+FFFD) against an
// optional base URL. nullopt when the input does not parse.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);
// Parses `base` first; nullopt when the base or the input does not parse.
std::optional<Url> parse_url(std::string_view input, std::string_view base);
// The origin serialisation of `input` parsed without a base.
std::optional<std::string> url_origin(std::string_view input);

// The URL standard's "domain to ASCII" (not strict): IDNA UTS #46 through ICU
// followed by the forbidden domain code point check. `domain` is UTF-8.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace qv::web
