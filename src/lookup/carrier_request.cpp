/*
 * Parses lookup requests and flow-mode command payloads from JSON and maps the carrier codes,
 * query types and request error words to and from their enums by table position.
 * parse_lookup_request checks a request's shape, then its carrier, then its reference. Carrier
 * texts and references are trimmed of Unicode White_Space by a small UTF-8 decoder that reads one
 * character at either end. read_lookup_command_request only checks key names and value types,
 * leaving validation to parse_lookup_request on the object that request_object rebuilds.
 */
#include "lookup/carrier_request.hpp"

namespace qv {
namespace {

// Indexed by the QueryType value, so the order must stay Bl, Booking, Cntr.
constexpr std::array<std::string_view, 3> kQueryTypeWords = {"bl", "booking", "cntr"};
// Indexed by the LookupRequestError value, so the order must match the enum.
constexpr std::array<std::string_view, 4> kRequestErrorWords = {
    "invalid_request", "unknown_carrier", "empty_reference", "reference_too_long"};

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence of exactly `len` bytes at `p`; nullopt when it is
// not one well-formed character.
std::optional<char32_t> decode(const unsigned char* p, std::size_t len) {
  if (len == 1) {
    if (p[0] < 0x80) return p[0];
    return std::nullopt;
  }
  char32_t c;
  char32_t min;
  // Each branch keeps the lead byte's payload bits and sets the smallest code point that needs
  // this length, so overlong forms are rejected: C0 80 decodes to 0, which is below 0x80.
  if (len == 2 && (p[0] & 0xE0) == 0xC0) {
    c = p[0] & 0x1F;
    min = 0x80;
  } else if (len == 3 && (p[0] & 0xF0) == 0xE0) {
    c = p[0] & 0x0F;
    min = 0x800;
  } else if (len == 4 && (p[0] & 0xF8) == 0xF0) {
    c = p[0] & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (p[i] & 0x3F);
  }
  // Also rejects UTF-16 surrogate code points and values past the Unicode range.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // Continuation bytes and leads from F8 up get length 1, which decode then rejects, so they never
  // count as white space.
  return 1;
}

// Length in bytes of the white-space character at the front, or 0.
std::size_t white_prefix(std::string_view s) {
  if (s.empty()) return 0;
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t len = sequence_length(p[0]);
  // A truncated sequence at the end of the text is not white space.
  if (len > s.size()) return 0;
  auto c = decode(p, len);
  return c && is_white_space(*c) ? len : 0;
}

// Length in bytes of the white-space character at the back, or 0.
std::size_t white_suffix(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // Walks back at most four bytes to the lead byte of the last character. For U+3000 (E3 80 80),
  // lengths 1 and 2 land on continuation bytes and length 3 decodes to white space, giving 3.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const unsigned char* start = p + s.size() - len;
    if ((*start & 0xC0) == 0x80) continue;  // continuation byte: look further back
    auto c = decode(start, len);
    // A lead byte whose sequence is not exactly the bytes after it stops the search with 0.
    return c && is_white_space(*c) ? len : 0;
  }
  // Reached for empty text or four trailing continuation bytes.
  return 0;
}

}  // namespace

std::string_view carrier_code_word(CarrierCode code) {
  // The code must be a valid enumerator, since the value is used as an unchecked index.
  return kCarrierCodes[static_cast<std::size_t>(code)];
}

std::optional<CarrierCode> match_carrier_code(std::string_view text) {
  // Trims before upper-casing, so " msc\t" becomes "MSC" and matches MSC. Non-ASCII letters are
  // left as they are and never match.
  const std::string upper = uppercase_carrier_code(trim_white_space(text));
  for (std::size_t i = 0; i < kCarrierCodes.size(); ++i) {
    if (kCarrierCodes[i] == upper) return static_cast<CarrierCode>(i);
  }
  return std::nullopt;
}

std::string_view query_type_word(QueryType type) {
  return kQueryTypeWords[static_cast<std::size_t>(type)];
}

nlohmann::json query_type_to_json(QueryType type) { return std::string(query_type_word(type)); }

std::optional<QueryType> query_type_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kQueryTypeWords.size(); ++i) {
    if (kQueryTypeWords[i] == word) return static_cast<QueryType>(i);
  }
  return std::nullopt;
}

std::string_view lookup_request_error_word(LookupRequestError error) {
  return kRequestErrorWords[static_cast<std::size_t>(error)];
}

std::string uppercase_carrier_code(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters are at least 0x80, so only ASCII letters change.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Each pass strips one character, so the loops end when neither end is white space.
std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = white_suffix(text)) text.remove_suffix(n);
  return text;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // Counts every byte that is not a continuation byte, so an invalid byte counts as one
    // character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::variant<LookupRequest, LookupRequestError> parse_lookup_request(const nlohmann::json& value) {
  // Shape: exactly the three keys, each present.
  if (!value.is_object() || value.size() != 3) return LookupRequestError::InvalidRequest;
  auto carrier = value.find("carrier");
  auto query = value.find("queryType");
  auto reference = value.find("reference");
  if (carrier == value.end() || query == value.end() || reference == value.end()) {
    return LookupRequestError::InvalidRequest;
  }
  // queryType is not checked here because it may also be an object.
  if (!carrier->is_string() || !reference->is_string()) return LookupRequestError::InvalidRequest;
  std::optional<QueryType> type;
  if (query->is_string()) {
    type = query_type_from_word(query->get_ref<const std::string&>());
  } else if (query->is_object() && query->size() == 1 && query->begin().value().is_null()) {
    // The unit-variant form {"bl": null}.
    type = query_type_from_word(query->begin().key());
  }
  if (!type) return LookupRequestError::InvalidRequest;

  // The carrier is checked only once the shape is valid, so a malformed request never reports
  // unknown_carrier.
  auto code = match_carrier_code(carrier->get_ref<const std::string&>());
  if (!code) return LookupRequestError::UnknownCarrier;

  const auto& ref = reference->get_ref<const std::string&>();
  // Counted on the raw text, so 250 characters plus 10 trailing spaces (260) is too long even
  // though the trimmed text would fit.
  if (count_chars(ref) > kMaxReferenceChars) return LookupRequestError::ReferenceTooLong;
  std::string_view trimmed = trim_white_space(ref);
  if (trimmed.empty()) return LookupRequestError::EmptyReference;

  // Copies the trimmed view because it points into the JSON value.
  return LookupRequest{*code, *type, std::string(trimmed)};
}

std::optional<LookupCommandRequest> read_lookup_command_request(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  LookupCommandRequest out;
  bool have_id = false, have_carrier = false, have_query = false, have_reference = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const auto& v = it.value();
    // A required key must hold a string; its flag records that it was seen.
    auto required = [&](std::string& field, bool& seen) {
      if (!v.is_string()) return false;
      field = v.get<std::string>();
      seen = true;
      return true;
    };
    auto optional_text = [&](std::optional<std::string>& field) {
      // Null leaves the field absent.
      if (v.is_null()) return true;
      if (!v.is_string()) return false;
      field = v.get<std::string>();
      return true;
    };
    bool ok;
    if (key == "requestId") {
      ok = required(out.request_id, have_id);
    } else if (key == "carrier") {
      ok = required(out.carrier, have_carrier);
    } else if (key == "queryType") {
      ok = required(out.query_type, have_query);
    } else if (key == "reference") {
      ok = required(out.reference, have_reference);
    } else if (key == "action") {
      ok = optional_text(out.action);
    } else if (key == "generation") {
      ok = optional_text(out.generation);
    } else {
      // Any unknown key rejects the whole object.
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  if (!have_id || !have_carrier || !have_query || !have_reference) return std::nullopt;
  return out;
}

// Holds the three texts as received, so parse_lookup_request can validate them.
nlohmann::json request_object(const LookupCommandRequest& request) {
  return nlohmann::json{{"carrier", request.carrier},
                        {"queryType", request.query_type},
                        {"reference", request.reference}};
}

bool valid_request_id(std::string_view id) {
  // Checks the length in bytes; every accepted byte is ASCII.
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qv
