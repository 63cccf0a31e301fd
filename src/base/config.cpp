#include "base/config.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/assets.hpp"
#include "base/fatal.hpp"

namespace qv::config {

namespace {

constexpr std::string_view kHttpsScheme = "https://";

// The host of a key of the origins table that must exist.
std::string_view required_host(std::string_view key) {
  std::string_view o = origin_of(key);
  if (o.empty()) fatal(std::string(key) + " origin missing from the compiled-in origins table");
  return o.substr(kHttpsScheme.size());
}

}  // namespace

std::string_view product_origin() {
  // A function-local static, so the lookup and its check run once, on the first call; later calls
  // return the cached view.
  static const std::string_view origin = [] {
    std::string_view o = origin_of("product");
    if (o.empty()) fatal("product origin missing from the compiled-in origins table");
    return o;
  }();
  return origin;
}

std::string_view product_host() { return product_origin().substr(kHttpsScheme.size()); }

std::string_view login_provider_host() { return required_host("login"); }
std::string_view hosted_backend_domain() { return required_host("backend"); }
std::string_view platform_sign_in_host() { return required_host("signin"); }

const std::string& start_url() {
  static const std::string url = std::string(product_origin()) + "/mini";
  return url;
}

bool is_product_or_dev_origin(std::string_view origin) {
  if (origin == product_origin()) return true;
  for (std::string_view dev : kDevOrigins) {
    if (origin == dev) return true;
  }
  return false;
}

namespace {

bool parse_number(std::string_view part, unsigned& out) {
  // An empty part or a leading zero is refused, so "0" passes and "01" fails; from_chars must
  // consume the whole part, so "1a" or a value too large for unsigned also fails.
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && p == part.data() + part.size();
}

bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    // The text is dot-separated identifiers, each non-empty and made of ASCII letters, digits or
    // '-': "rc.1" passes, while "rc..1" and "rc." fail.
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool parse_semver(std::string_view text, SemVer& out) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is split off first, at the first '+', so a '-' inside it stays in build:
  // "1.2.3-rc.1+b-7" gives pre "rc.1" and build "b-7".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build)) return false;
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return false;
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return false;
  auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch)) {
    return false;
  }
  // out changes only on success.
  out = std::move(v);
  return true;
}

}  // namespace qv::config
