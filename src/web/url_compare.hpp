#pragma once
// URL readings shared by the shell's caller checks and the update flow.
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The URL's serialisation (WHATWG rules); nullopt when it does not parse.
std::optional<std::string> serialize_url(std::string_view url);
// The same with the fragment removed.
std::optional<std::string> serialize_url_without_fragment(std::string_view url);
// The ASCII serialisation of the URL's tuple origin ("scheme://host[:port]");
// nullopt when the URL does not parse or its origin is opaque.
std::optional<std::string> tuple_origin(std::string_view url);

}  // namespace qv
