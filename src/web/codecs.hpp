// The four text codecs behind the engine's URL, URLSearchParams and
// TextEncoder globals. They are pure: texts in, texts or bytes out.
//
// Every text argument is UTF-8 (the engine converts script strings with
// utf16_to_utf8 / latin1_to_utf8 from web/utf8.hpp, which turn lone
// surrogates into U+FFFD); invalid UTF-8 is read as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::web {

// parseUrl(input, base): the compact JSON object of the ten URL fields
// (href, origin, protocol, username, password, hostname, port, pathname,
// search, hash), or the text "null" when `base` is given and does not parse,
// or `input` does not parse. `base` nullopt means no base (script null or
// undefined).
std::string codec_parse_url(std::string_view input, std::optional<std::string_view> base);

// parseForm(text): compact JSON list of [name, value] string pairs; "[]" for
// an empty text.
std::string codec_parse_form(std::string_view text);

// encodeForm(text): `pairs_json` must be the JSON text of a list whose
// entries are lists of exactly two strings. Answers the form serialisation,
// or nullopt when the text is not such a list (the engine then throws).
std::optional<std::string> codec_encode_form(std::string_view pairs_json);

// utf8(text): the UTF-8 bytes of the text, one entry per byte (0..255).
std::vector<std::uint8_t> codec_utf8(std::string_view text_utf8);
std::vector<std::uint8_t> codec_utf8(std::u16string_view text_utf16);

// Appends `s` as a JSON string literal (quotes included).
void append_json_string(std::string& out, std::string_view s);

}  // namespace qv::web
