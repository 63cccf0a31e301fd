#pragma once
// Unicode case mapping of UTF-8 text.
#include <string>
#include <string_view>

namespace qv::web {

// The text with the Unicode lower-case mapping applied (root locale); invalid
// UTF-8 sequences become U+FFFD first.
std::string utf8_to_lower(std::string_view text);

}  // namespace qv::web
