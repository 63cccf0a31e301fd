/*
 * Parses and writes application/x-www-form-urlencoded text. parse_form splits the input and
 * decodes each name and value through decode_component; form_encode_append writes one component,
 * and serialize_form joins pairs with it. For pairs of valid UTF-8, parse_form reads the output of
 * serialize_form back as the same pairs.
 */
#include "web/form.hpp"

#include "web/url.hpp"
#include "web/utf8.hpp"

namespace qv::web {
namespace {

// "+" becomes a space, then percent-escapes are decoded, then the bytes are
// read as UTF-8 (lossily).
std::string decode_component(std::string_view s) {
  std::string bytes;
  const bool has_plus = s.find('+') != std::string_view::npos;
  const bool has_percent = s.find('%') != std::string_view::npos;
  // The common case, with neither "+" nor "%", skips the copy and the rewrite.
  if (!has_plus && !has_percent) {
    bytes.assign(s);
  } else {
    std::string spaced(s);
    if (has_plus)
      for (char& c : spaced)
        if (c == '+') c = ' ';
    // Plus signs become spaces before percent-escapes are decoded, so "%2B" still decodes to a
    // literal "+".
    bytes = has_percent ? percent_decode(spaced) : std::move(spaced);
  }
  if (is_valid_utf8(bytes)) return bytes;
  return utf8_decode_lossy(bytes);
}

}  // namespace

FormPairs parse_form(std::string_view input) {
  FormPairs out;
  std::size_t start = 0;
  // The "<=" lets a trailing "&" or an empty input run one last pass, which finds an empty
  // sequence and adds nothing; "a&&b" gives two pairs.
  while (start <= input.size()) {
    auto amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    const std::string_view seq = input.substr(start, amp - start);
    if (!seq.empty()) {
      const auto eq = seq.find('=');
      const std::string_view name = seq.substr(0, eq);
      // A sequence without "=" is a name with an empty value: "a&b=" gives ("a","") and ("b","").
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : seq.substr(eq + 1);
      out.emplace_back(decode_component(name), decode_component(value));
    }
    start = amp + 1;
  }
  return out;
}

void form_encode_append(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      const char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 3);
    }
  }
}

std::string serialize_form(const FormPairs& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    form_encode_append(out, pairs[i].first);
    out.push_back('=');
    form_encode_append(out, pairs[i].second);
  }
  return out;
}

}  // namespace qv::web
