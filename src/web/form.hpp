// application/x-www-form-urlencoded parsing and serialisation.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::web {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits `input` at "&" (empty sequences skipped), each sequence at its first
// "=", reads "+" as a space, decodes percent-escapes and decodes the bytes as
// UTF-8 with U+FFFD for invalid sequences. Names and values are UTF-8.
FormPairs parse_form(std::string_view input);

// Appends one name or value in form encoding: ASCII letters, digits and
// "*-._" stay, space becomes "+", every other byte becomes %XX.
void form_encode_append(std::string& out, std::string_view text);

// name=value pairs joined by "&"; an empty list gives the empty text.
std::string serialize_form(const FormPairs& pairs);

}  // namespace qv::web
