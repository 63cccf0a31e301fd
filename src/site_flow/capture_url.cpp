/*
 * Strips a page URL of path parameters and of query and fragment parameters whose names look
 * sensitive. sanitize_capture_url splits off the fragment, then the query, drops each ";" segment
 * from what remains, and passes the query and the fragment through keep_parameters.
 * keep_parameters decodes each parameter name and asks holds_sensitive_identifier whether to drop
 * it.
 */
#include "site_flow/capture_url.hpp"

#include <array>

#include "web/ascii.hpp"
#include "web/url.hpp"

namespace qv::site_flow {

namespace {

// Matched as substrings of the lowercased name, so "sessionId" is caught, and so is any name that
// merely contains one of these words.
constexpr std::array<std::string_view, 13> kSensitiveIdentifiers = {
    "cookie", "token", "sensor", "viewstate", "authorization", "csrf", "xsrf",
    "nonce",  "session", "jsessionid", "jwt", "secret", "bearer"};

// "+" read as a blank, then percent-decoded, as the relay inspects names.
std::string decode_for_inspection(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  // Replacing '+' before percent-decoding means an encoded "%2B" comes out as a literal '+' rather
  // than a blank.
  return web::percent_decode(spaced);
}

// The "&"-separated parameters of `part` whose decoded name is not sensitive.
std::string keep_parameters(std::string_view part) {
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = part.find('&', start);
    // For the last item end is npos, so the substring runs to the end; an empty part still yields
    // one empty item.
    const std::string_view item = part.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t equals = item.find('=');
    // Without '=' the whole item is the name. An empty name holds no identifier, so empty items,
    // such as the one between "&&", are kept.
    if (!holds_sensitive_identifier(decode_for_inspection(item.substr(0, equals)))) {
      if (!first) out += '&';
      out += item;
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

bool holds_sensitive_identifier(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = web::ascii_lower(c);
  for (const auto word : kSensitiveIdentifiers) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string sanitize_capture_url(std::string_view raw) {
  std::string_view rest = raw;
  std::optional<std::string_view> fragment;
  // The fragment is split off first, so a '?' after '#' stays in the fragment instead of starting
  // a query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  std::string out;
  // Example: "/a;jsessionid=1/b;x;y" becomes "/a/b". Each skip stops before the next ';' or '/',
  // the '/' is copied, and a ';' starts a new skip.
  for (std::size_t i = 0; i < rest.size();) {
    if (rest[i] == ';') {
      std::size_t end = i + 1;
      while (end < rest.size() && rest[end] != ';' && rest[end] != '/') ++end;
      i = end;
      continue;
    }
    out += rest[i++];
  }
  if (query) {
    const std::string kept = keep_parameters(*query);
    // "?" is written only if a parameter survives, so "?token=1" disappears entirely.
    if (!kept.empty()) out += "?" + kept;
  }
  if (fragment) {
    const std::string kept = keep_parameters(*fragment);
    if (!kept.empty()) out += "#" + kept;
  }
  return out;
}

}  // namespace qv::site_flow
