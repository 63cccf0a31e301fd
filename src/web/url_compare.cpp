/*
 * Each reading parses the input without a base, gives nullopt when it does not parse, and
 * otherwise works from the parsed Url's accessors.
 */
#include "web/url_compare.hpp"

#include "web/url.hpp"

namespace qv {

std::optional<std::string> serialize_url(std::string_view url) {
  auto parsed = web::parse_url(url);
  if (!parsed) return std::nullopt;
  return std::string(parsed->href());
}

std::optional<std::string> serialize_url_without_fragment(std::string_view url) {
  auto parsed = web::parse_url(url);
  if (!parsed) return std::nullopt;
  std::string_view href = parsed->href();
  // The fragment is the tail of href, so its size plus one also drops the "#", even when the
  // fragment is empty.
  if (auto hash = parsed->fragment()) href.remove_suffix(hash->size() + 1);
  return std::string(href);
}

std::optional<std::string> tuple_origin(std::string_view url) {
  auto parsed = web::parse_url(url);
  if (!parsed) return std::nullopt;
  std::string origin = parsed->origin();
  // origin() returns "null" when the origin is opaque.
  if (origin == "null") return std::nullopt;
  return origin;
}

}  // namespace qv
