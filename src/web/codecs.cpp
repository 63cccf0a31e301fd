/*
 * Turns the results of the URL and form parsers into the compact JSON texts the script engine
 * reads, turns a JSON pair list back into form encoding, and yields UTF-8 bytes for the encoder.
 * JSON output is written by hand through append_json_string, with one fixed key order per object.
 * Only codec_encode_form reads JSON, through nlohmann::json with exceptions turned off.
 */
#include "web/codecs.hpp"

#include <nlohmann/json.hpp>

#include "web/form.hpp"
#include "web/url.hpp"
#include "web/utf8.hpp"

namespace qv::web {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, 6);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string codec_parse_url(std::string_view input, std::optional<std::string_view> base) {
  std::optional<Url> base_url;
  if (base) {
    base_url = parse_url(*base);
    // A base that fails to parse answers "null" even when the input would parse on its own as an
    // absolute URL.
    if (!base_url) return "null";
  }
  const auto url = parse_url(input, base_url ? &*base_url : nullptr);
  if (!url) return "null";
  const std::string origin = url->origin();
  std::string out;
  // A capacity guess: the field values together are about one href long, plus the origin, the
  // keys, the quotes and some escapes.
  out.reserve(url->href().size() * 2 + origin.size() + 128);
  const std::pair<const char*, std::string_view> fields[] = {
      {"href", url->href()},         {"origin", origin},
      {"protocol", url->protocol()}, {"username", url->username()},
      {"password", url->password()}, {"hostname", url->hostname()},
      {"port", url->port()},         {"pathname", url->pathname()},
      {"search", url->search()},     {"hash", url->hash()},
  };
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(key);
    out.append("\":");
    append_json_string(out, value);
  }
  out.push_back('}');
  return out;
}

std::string codec_parse_form(std::string_view text) {
  const FormPairs pairs = parse_form(text);
  std::string out;
  // A capacity guess from the input size plus the brackets and about eight bytes of punctuation
  // per pair; replaced or escaped bytes can make the output longer.
  out.reserve(text.size() + 2 + pairs.size() * 8);
  out.push_back('[');
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    append_json_string(out, pairs[i].first);
    out.push_back(',');
    append_json_string(out, pairs[i].second);
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

std::optional<std::string> codec_encode_form(std::string_view pairs_json) {
  // Parsed without exceptions: malformed text (or trailing text) gives a
  // discarded value.
  const nlohmann::json doc = nlohmann::json::parse(pairs_json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& pair : doc) {
    // Any entry that is not a list of exactly two strings rejects the whole text, even after
    // earlier pairs were encoded; an empty list gives the empty text.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
    if (!first) out.push_back('&');
    first = false;
    form_encode_append(out, pair[0].get_ref<const std::string&>());
    out.push_back('=');
    form_encode_append(out, pair[1].get_ref<const std::string&>());
  }
  return out;
}

std::vector<std::uint8_t> codec_utf8(std::string_view text_utf8) {
  std::string storage;
  // utf8_sanitize may answer a view into storage, so the bytes are copied out here while storage
  // is still alive.
  const std::string_view valid = utf8_sanitize(text_utf8, storage);
  return std::vector<std::uint8_t>(valid.begin(), valid.end());
}

std::vector<std::uint8_t> codec_utf8(std::u16string_view text_utf16) {
  const std::string bytes = utf16_to_utf8(text_utf16);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace qv::web
