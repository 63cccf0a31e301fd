/*
 * Decides whether a page URL may carry a carrier page (https, no credentials, an allowed origin),
 * classifies how an expected and an actual page URL differ, and extracts the parts of a refused
 * URL that diagnostics may record: path, popup origin or scheme. Each extractor first requires a
 * strict character shape and then drops the value when its reduced form (lower-case ASCII letters
 * and digits) contains a reduced lookup reference. Because of this, a reference written with other
 * case or punctuation is still caught. sorted_query_pairs drives the query comparison inside
 * describe_url_mismatch.
 */
#include "site_flow/page_rules.hpp"

#include <algorithm>

namespace qv::site_flow {

namespace {

// ASCII only: each byte of a multi-byte UTF-8 character fails this test, so reduced_text drops it.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True when a non-empty reduced reference occurs in `reduced`.
bool holds_reference(const LookupReferences& refs, std::string_view reduced) {
  // An empty reduced reference is skipped, because find of an empty string matches at position 0
  // in any text.
  for (std::string_view r : {refs.input_reference, refs.reference}) {
    std::string rr = reduced_text(r);
    if (!rr.empty() && reduced.find(rr) != std::string_view::npos) return true;
  }
  return false;
}

// Strips a single slash only, so "/a" and "/a/" compare equal but "/a" and "/a//" do not.
std::string_view without_trailing_slash(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool same_tuple_origin(const web::Url& a, const web::Url& b) {
  std::string oa = a.origin();
  if (oa == "null") return false;  // an opaque origin equals only itself
  return oa == b.origin();
}

// Two URLs with no query both give nullopt and compare equal; a query with no "=" part also gives
// nullopt, which is why the caller separately compares query presence.
bool same_query(const web::Url& a, const web::Url& b) { return sorted_query_pairs(a) == sorted_query_pairs(b); }

bool domain_label_ok(std::string_view label) {
  // Allows only lower-case letters, digits and inner hyphens in a label of 1 to 63 bytes; upper
  // case and underscores fail.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

// Example: "AB-12 c" becomes "ab12c".
std::string reduced_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!ascii_alnum(c)) continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::optional<FailurePoint> page_origin_failure(const std::vector<std::string>& allowed, const web::Url& url) {
  // The checks run in order, so an http URL that also carries credentials reports SchemeDenied.
  if (url.scheme() != "https") return FailurePoint::SchemeDenied;
  if (url.has_credentials()) return FailurePoint::UserinfoDenied;
  std::string origin = url.origin();
  // The origin is matched as a whole string against each entry, with no case folding or trimming
  // of `allowed`.
  if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) return FailurePoint::OriginDenied;
  return std::nullopt;
}

std::optional<std::vector<std::pair<std::string_view, std::string_view>>> sorted_query_pairs(const web::Url& url) {
  auto query = url.query();
  if (!query) return std::nullopt;
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::string_view rest = *query;
  bool any_part = false;
  while (true) {
    // Splits on "&"; a part without "=" (including the empty parts from "&&") is dropped. Example:
    // "a=1&b&c=" gives ("a","1") and ("c","").
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    auto eq = part.find('=');
    if (eq != std::string_view::npos) {
      pairs.emplace_back(part.substr(0, eq), part.substr(eq + 1));
      any_part = true;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // "?" alone gives an empty list, while "?x&y" has no "=" anywhere and gives nullopt.
  if (!query->empty() && !any_part) return std::nullopt;
  // Sorting by name then value makes "b=1&a=2" equal "a=2&b=1"; duplicates are kept, so "a=1&a=1"
  // differs from "a=1".
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

std::optional<std::string> sanitize_diagnostic_path(const LookupReferences& refs, const web::Url& url) {
  std::string_view path = url.pathname();
  // A path starting with "//" is refused along with empty, over-long or non-absolute paths.
  if (path.empty() || path.size() > 128 || path.front() != '/' || path.substr(0, 2) == "//") return std::nullopt;
  for (char c : path) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != '_') return std::nullopt;
  }
  // When neither reference reduces to any letter or digit, there is nothing to check against, so
  // the path is withheld.
  if (reduced_text(refs.reference).empty() && reduced_text(refs.input_reference).empty()) return std::nullopt;
  // Example: reference "ABC-123" reduces to "abc123"; path "/track/abc123" reduces to
  // "trackabc123", which contains it, so nullopt.
  if (holds_reference(refs, reduced_text(path))) return std::nullopt;
  return std::string(path);
}

UrlMismatch describe_url_mismatch(const web::Url& expected, const web::Url& actual, const LookupReferences& refs) {
  bool origin = !same_tuple_origin(expected, actual);
  bool path = without_trailing_slash(expected.pathname()) != without_trailing_slash(actual.pathname());
  // A query present on one side only counts as a query difference even when sorted_query_pairs
  // gives nullopt for both.
  bool query = expected.query().has_value() != actual.query().has_value() || !same_query(expected, actual);
  // Example: only the path differs gives count 1 and "path"; origin and query differing gives
  // count 2 and "multiple"; count 0 also lands in "multiple".
  int count = int(origin) + int(path) + int(query);
  UrlMismatch m;
  if (count == 1) {
    m.kind = origin ? "origin" : path ? "path" : "query";
  } else {
    m.kind = "multiple";
  }
  m.expected_path = sanitize_diagnostic_path(refs, expected);
  m.actual_path = sanitize_diagnostic_path(refs, actual);
  return m;
}

std::optional<std::string> normalize_popup_origin(const LookupReferences& refs, const web::Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https") return std::nullopt;
  if (url.host_kind() != web::HostKind::Domain) return std::nullopt;
  std::string_view host = url.hostname();
  // Validates every dot-separated label, so "a..b" or a trailing dot gives an empty label and
  // fails.
  while (true) {
    auto dot = host.find('.');
    if (!domain_label_ok(host.substr(0, dot))) return std::nullopt;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  std::string origin = url.origin();
  // The 128-byte limit applies to the full serialised origin, scheme and any port included.
  if (origin.size() > 128) return std::nullopt;
  // Only the hostname is tested for a reference, not the scheme or port.
  if (holds_reference(refs, reduced_text(url.hostname()))) return std::nullopt;
  return origin;
}

std::optional<std::string> sanitize_denied_scheme(const LookupReferences& refs, const web::Url& url) {
  std::string_view scheme = url.scheme();
  // A scheme must start with a lower-case letter; any upper-case character later fails the loop
  // below.
  if (scheme.empty() || scheme.size() > 32 || !(scheme.front() >= 'a' && scheme.front() <= 'z')) return std::nullopt;
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
    if (!ok) return std::nullopt;
  }
  if (holds_reference(refs, reduced_text(scheme))) return std::nullopt;
  return std::string(scheme);
}

}  // namespace qv::site_flow
