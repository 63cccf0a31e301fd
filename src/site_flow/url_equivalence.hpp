#pragma once
// When two URLs name the same carrier page: same origin and user information,
// the same path up to one trailing "/", and the same query pairs in any order.
// The fragment is ignored and nothing is decoded.
#include <optional>

#include "web/url.hpp"

namespace qv::site_flow {

bool urls_equivalent(const web::Url& a, const web::Url& b);
// False when `a` is absent.
bool parsed_url_equivalent(const std::optional<web::Url>& a, const web::Url& b);

}  // namespace qv::site_flow
