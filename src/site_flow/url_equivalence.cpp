/*
 * Compares two parsed URLs part by part and stops at the first difference: origin, then the whole
 * href for opaque origins, then user name and password, then the path, then the query as a sorted
 * list of name=value pairs.
 */
#include "site_flow/url_equivalence.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::site_flow {

namespace {

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// The query's name=value pairs, sorted; none for no query and for a non-empty
// query without any "=" part, an empty list for "?".
std::optional<Pairs> query_pairs(const web::Url& url) {
  const auto query = url.query();
  if (!query) return std::nullopt;
  Pairs pairs;
  std::size_t start = 0;
  // The `<=` lets the last part after the final '&' be read; find gives npos there, min turns it
  // into size(), and start = size() + 1 ends the loop.
  while (start <= query->size()) {
    const std::size_t end = std::min(query->find('&', start), query->size());
    const std::string_view part = query->substr(start, end - start);
    // A part with no '=' is dropped, so "a=1&b" keeps only ("a", "1").
    if (const auto equals = part.find('='); equals != std::string_view::npos) {
      pairs.emplace_back(part.substr(0, equals), part.substr(equals + 1));
    }
    start = end + 1;
  }
  // A query such as "?x" gives nullopt, which compares equal to a URL with no query at all.
  if (!query->empty() && pairs.empty()) return std::nullopt;
  // Sorting makes "b=2&a=1" match "a=1&b=2"; repeated pairs are kept, so "a=1&a=1" does not match
  // "a=1".
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

std::string_view without_trailing_slash(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

bool urls_equivalent(const web::Url& a, const web::Url& b) {
  const std::string origin_a = a.origin();
  if (origin_a != b.origin()) return false;
  // Every opaque origin prints as "null", so matching origin text proves nothing there and the
  // whole href must match.
  if (origin_a == "null" && a.href() != b.href()) return false;
  if (a.username() != b.username() || a.password() != b.password()) return false;
  if (without_trailing_slash(a.pathname()) != without_trailing_slash(b.pathname())) return false;
  return query_pairs(a) == query_pairs(b);
}

bool parsed_url_equivalent(const std::optional<web::Url>& a, const web::Url& b) {
  return a.has_value() && urls_equivalent(*a, b);
}

}  // namespace qv::site_flow
