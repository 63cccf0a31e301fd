/*
 * Lower-cases UTF-8 text with ICU's root-locale mapping, after invalid sequences are replaced, so
 * fromUTF8 only ever sees valid input.
 */
#include "web/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "web/utf8.hpp"

namespace qv::web {

std::string utf8_to_lower(std::string_view text) {
  const std::string valid = utf8_decode_lossy(text);
  std::string out;
  icu::UnicodeString::fromUTF8(valid).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace qv::web
