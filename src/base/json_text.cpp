#include "base/json_text.hpp"

#include <cstring>
#include <set>
#include <string>

namespace qv {

using nlohmann::json;

std::optional<json> read_json_text(std::string_view text, RepeatedKeys keys) {
  // A NUL ends the input for the parser, so "[1]" NUL "garbage" would read
  // as "[1]"; JSON text never holds a raw NUL. A byte-order mark is skipped
  // by the parser but is not JSON white space.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  json value;
  if (keys == RepeatedKeys::Keep) {
    value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  } else {
    std::set<std::string> top_keys;
    bool repeated = false;
    auto on_event = [&](int depth, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::key && depth == 1 && !top_keys.insert(parsed.get<std::string>()).second)
        repeated = true;
      return true;
    };
    value = json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (repeated) return std::nullopt;
  }
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace qv
