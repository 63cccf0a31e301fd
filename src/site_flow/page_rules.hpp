#pragma once
// The rules that decide which URLs may carry a carrier page, how two page URLs
// differ, and what of a refused URL may reach the diagnostics (never the
// lookup reference).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lookup/lookup_outcome.hpp"  // UrlMismatch
#include "site_flow/port_message.hpp"  // FailurePoint
#include "site_flow/url_equivalence.hpp"
#include "web/url.hpp"

namespace qv::site_flow {

// The two lookup references that diagnostics must never carry: the normalised
// reference and the reference as the user entered it.
struct LookupReferences {
  std::string_view reference;
  std::string_view input_reference;
};

// A text's ASCII letters and digits, lower-cased.
std::string reduced_text(std::string_view text);

// scheme_denied (not exactly "https"), userinfo_denied (a user name or a
// password), origin_denied (the origin is not one of `allowed`), or none.
std::optional<FailurePoint> page_origin_failure(const std::vector<std::string>& allowed, const web::Url& url);

// The query's name=value pairs sorted by name then value, undecoded; parts
// without "=" are dropped. nullopt when there is no query, or a non-empty one
// without any part holding "="; an empty query gives an empty list.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> sorted_query_pairs(const web::Url& url);

// The URL's path when it is a plain path of 1 to 128 bytes that holds no
// lookup reference; nullopt otherwise.
std::optional<std::string> sanitize_diagnostic_path(const LookupReferences& refs, const web::Url& url);

// Which of origin, path and query differ ("multiple" for two or more, or none),
// with both sanitised paths.
UrlMismatch describe_url_mismatch(const web::Url& expected, const web::Url& actual, const LookupReferences& refs);

// The origin of an http(s) URL whose host is a plain lower-case domain name,
// at most 128 bytes, holding no lookup reference; nullopt otherwise.
std::optional<std::string> normalize_popup_origin(const LookupReferences& refs, const web::Url& url);

// The scheme of a refused URL when it is a plain scheme of 1 to 32 characters
// that holds no lookup reference; nullopt otherwise.
std::optional<std::string> sanitize_denied_scheme(const LookupReferences& refs, const web::Url& url);

}  // namespace qv::site_flow
