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

namespace {

// The value of the four hex digits at `p`, or -1.
int hex4(std::string_view text, std::size_t p) {
  if (p + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t i = p; i < p + 4; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text) {
  std::optional<std::string> out;
  std::size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    if (text[i + 1] != 'u') {
      i = text.find('\\', i + 2);
      continue;
    }
    const int unit = hex4(text, i + 2);
    std::size_t next = i + 6;
    bool lone = false;
    if (is_high_surrogate(unit)) {
      const bool paired = next + 1 < text.size() && text[next] == '\\' && text[next + 1] == 'u' &&
                          is_low_surrogate(hex4(text, next + 2));
      if (paired) {
        next += 6;
      } else {
        lone = true;
      }
    } else if (is_low_surrogate(unit)) {
      lone = true;
    } else if (unit < 0) {
      next = i + 2;  // no escape: the parser refuses the text
    }
    if (lone) {
      if (!out) out.emplace(text);
      out->replace(i + 2, 4, "fffd");
    }
    i = next < text.size() ? text.find('\\', next) : std::string_view::npos;
  }
  return out;
}

std::optional<json> read_page_json(std::string_view text) {
  const std::optional<std::string> mended = replace_lone_surrogate_escapes(text);
  return read_json_text(mended ? std::string_view(*mended) : text);
}

}  // namespace qv
