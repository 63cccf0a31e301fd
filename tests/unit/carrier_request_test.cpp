// Reading and validating lookup requests: carrier codes, query types, the
// reference rules and their order of checks, the flow-mode arguments.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lookup/carrier_request.hpp"

namespace qv {
namespace {

using nlohmann::json;

// Reduces a parse result to one comparable string: either the error word, or
// "CARRIER|queryType|reference" using the upper-case carrier and the trimmed reference.
std::string outcome(const json& value) {
  auto r = parse_lookup_request(value);
  if (auto* e = std::get_if<LookupRequestError>(&r)) return std::string(lookup_request_error_word(*e));
  const auto& req = std::get<LookupRequest>(r);
  return std::string(req.carrier_text()) + "|" + std::string(query_type_word(req.query_type)) + "|" + req.reference;
}

// Takes JSON values rather than strings so that cases can put numbers, nulls, objects or arrays
// into any field.
json req(json carrier, json query_type, json reference) {
  return json{{"carrier", carrier}, {"queryType", query_type}, {"reference", reference}};
}

// The table order is the enum order, since index i cast to CarrierCode must give the same word.
// Matching ignores ASCII case and trims Unicode blanks such as U+3000, tabs and newlines from both
// ends.
TEST(CarrierCodes, TableOrderAndAnyCaseMatch) {
  const char* expected[] = {"KMTC", "HMM", "MSC", "CMA", "HLC", "OOCL", "COSCO", "EVG", "ONE", "MAERSK",
                            "SML", "HAL", "NSL", "DYS", "DJSL", "PCSL", "CKL", "SNKO", "SITC", "TSL",
                            "RCL", "WHL", "IAL", "YML", "ZIM", "ANL", "APL", "CNC", "GSL"};
  ASSERT_EQ(kCarrierCodes.size(), 29u);
  for (std::size_t i = 0; i < 29; ++i) {
    EXPECT_EQ(kCarrierCodes[i], expected[i]);
    auto code = static_cast<CarrierCode>(i);
    EXPECT_EQ(carrier_code_word(code), expected[i]);
    std::string lower(expected[i]);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(match_carrier_code(lower), code) << lower;
    // Blanks around the code are trimmed before the lookup, but a blank inside the code, as in "H
    // LC", is not.
    EXPECT_EQ(match_carrier_code("\u3000 " + lower + "\t\n"), code) << lower;
  }
}

TEST(CarrierRequest, ValidationTable) {
  // Exactly 256 one-byte characters: the largest reference that is accepted.
  const std::string k256(256, 'A');
  std::string hangul;  // 256 characters of 3 bytes each
  // Each pass appends one three-byte UTF-8 character, giving 768 bytes but 256 characters.
  // Acceptance of this string shows the limit counts characters, not bytes.
  for (int i = 0; i < 256; ++i) hangul += "\xEA\xB0\x80";
  struct Case {
    json value;
    std::string expected;
  } cases[] = {
      // carrier: any case, blanks around, recorded upper case
      {req("hlc", "bl", "X1"), "HLC|bl|X1"},
      {req("HlC", "booking", "X1"), "HLC|booking|X1"},
      {req("  hlc  ", "cntr", " X1 "), "HLC|cntr|X1"},
      {req("\xC2\xA0hlc\xE2\x80\x83", "bl", "\xE3\x80\x80X1\xC2\x85"), "HLC|bl|X1"},  // Unicode White_Space
      {req("HLÇ", "bl", "X1"), "unknown_carrier"},                                      // non-ASCII letter
      {req("\xC4\xB1", "bl", "X1"), "unknown_carrier"},                                 // dotless i stays
      {req("XYZ", "bl", "X1"), "unknown_carrier"},
      {req("", "bl", "X1"), "unknown_carrier"},
      {req("H LC", "bl", "X1"), "unknown_carrier"},
      // query type: exact words, or the one-key object with null
      {req("HLC", "BL", "X1"), "invalid_request"},
      {req("HLC", "Booking", "X1"), "invalid_request"},
      {req("HLC", json{{"bl", nullptr}}, "X1"), "HLC|bl|X1"},
      {req("HLC", json{{"cntr", nullptr}}, "X1"), "HLC|cntr|X1"},
      {req("HLC", json{{"bl", 1}}, "X1"), "invalid_request"},
      {req("HLC", json{{"bl", nullptr}, {"booking", nullptr}}, "X1"), "invalid_request"},
      {req("HLC", json::object(), "X1"), "invalid_request"},
      {req("HLC", json::array({"bl"}), "X1"), "invalid_request"},
      {req("HLC", nullptr, "X1"), "invalid_request"},
      // types and shape
      {req(1, "bl", "X1"), "invalid_request"},
      {req("HLC", "bl", 12345), "invalid_request"},
      {req("HLC", "bl", nullptr), "invalid_request"},
      {json{{"carrier", "HLC"}, {"queryType", "bl"}}, "invalid_request"},  // no reference key
      {json{{"carrier", "HLC"}, {"queryType", "bl"}, {"reference", "X"}, {"x", 1}}, "invalid_request"},
      {json{{"carrier", "HLC"}, {"queryType", "bl"}, {"reference", "X"}, {"requestId", "a"}}, "invalid_request"},
      {json::array({"HLC", "bl", "X1"}), "invalid_request"},
      {json("HLC bl X1"), "invalid_request"},
      {json(nullptr), "invalid_request"},
      // reference length counts characters before trimming, then emptiness
      {req("HLC", "bl", k256), "HLC|bl|" + k256},
      {req("HLC", "bl", k256 + "A"), "reference_too_long"},
      {req("HLC", "bl", k256 + " "), "reference_too_long"},
      {req("HLC", "bl", hangul), "HLC|bl|" + hangul},
      {req("HLC", "bl", hangul + "\xEA\xB0\x80"), "reference_too_long"},
      {req("HLC", "bl", std::string(300, ' ')), "reference_too_long"},
      {req("HLC", "bl", std::string(256, ' ')), "empty_reference"},
      {req("HLC", "bl", ""), "empty_reference"},
      {req("HLC", "bl", "\t\r\n\u2028"), "empty_reference"},
      // order of checks: carrier before length before emptiness; shape first
      {req("XYZ", "bl", ""), "unknown_carrier"},
      {req("XYZ", "bl", std::string(300, 'A')), "unknown_carrier"},
      {req("XYZ", "BL", ""), "invalid_request"},
      // inner blanks and case of the reference are kept
      {req("HLC", "bl", " ab  Cd "), "HLC|bl|ab  Cd"},
  };
  // Any mismatch prints the input JSON so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.value), c.expected) << c.value.dump();
}

// Only a-z become upper case. Digits, the hyphen and a multi-byte letter pass through unchanged.
// Query-type words match only in exact lower case.
TEST(CarrierRequest, UppercaseChangesOnlyAsciiLetters) {
  EXPECT_EQ(uppercase_carrier_code("hlc-\xC3\xA7x9"), "HLC-\xC3\xA7X9");
  EXPECT_EQ(query_type_to_json(QueryType::Booking), json("booking"));
  EXPECT_EQ(query_type_from_word("cntr"), QueryType::Cntr);
  EXPECT_EQ(query_type_from_word("Cntr"), std::nullopt);
}

// Trimming removes only complete, well-formed blank characters from the ends, and stops at the
// first byte that does not decode as a blank.
TEST(CarrierRequest, TrimLeavesMalformedBytesAlone) {
  // The 0xFF and 0x80 bytes are not valid characters, so they count as non-blank and nothing is
  // removed, including the spaces next to them.
  EXPECT_EQ(trim_white_space("\xFF X \x80"), "\xFF X \x80");
  // The leading space is trimmed, but the cut-off three-byte sequence is not a blank character, so
  // it stays.
  EXPECT_EQ(trim_white_space(" \xE3\x80"), "\xE3\x80");  // truncated U+3000
  // The complete three-byte blank is trimmed, leaving an empty string.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80"), "");
}

// The command form requires requestId, carrier, queryType and reference as strings. It also allows
// action and generation, which may be absent, null or a string. Any other key rejects the whole
// object.
TEST(LookupCommandRequestReading, AcceptsTheSixKeysOnly) {
  json base{{"requestId", "r-1"}, {"carrier", "HLC"}, {"queryType", "bl"}, {"reference", "X"}};
  auto read = read_lookup_command_request(base);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->request_id, "r-1");
  EXPECT_FALSE(read->action);
  EXPECT_FALSE(read->generation);

  // A null action or generation reads the same as an absent one.
  json with_nulls = base;
  with_nulls["action"] = nullptr;
  with_nulls["generation"] = nullptr;
  read = read_lookup_command_request(with_nulls);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->action);
  EXPECT_FALSE(read->generation);

  json full = base;
  full["action"] = "progress";
  full["generation"] = "7";
  read = read_lookup_command_request(full);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->action, "progress");
  EXPECT_EQ(read->generation, "7");

  auto refused = [&](json v) { EXPECT_FALSE(read_lookup_command_request(v)) << v.dump(); };
  // Each required key is refused when missing, when null, and when it is a number.
  for (const char* key : {"requestId", "carrier", "queryType", "reference"}) {
    json missing = base;
    missing.erase(key);
    refused(missing);
    json null_value = base;
    null_value[key] = nullptr;
    refused(null_value);
    json number = base;
    number[key] = 5;
    refused(number);
  }
  json extra = base;
  extra["extra"] = true;
  refused(extra);
  json bad_action = base;
  bad_action["action"] = 1;
  refused(bad_action);
  json bad_generation = base;
  // The generation must be text, so the number 7 is refused even though "7" is accepted.
  bad_generation["generation"] = 7;
  refused(bad_generation);
  // The one-key object form of queryType, which the plain request parser accepts, is refused in
  // the command form.
  json object_query = base;
  object_query["queryType"] = json{{"bl", nullptr}};
  refused(object_query);
  refused(json::array());
  refused(json("r-1"));
}

// A request id is 1 to 80 characters, each an ASCII letter, digit or hyphen. Underscores, spaces
// and non-ASCII bytes are refused.
TEST(LookupCommandRequestReading, RequestIdRule) {
  EXPECT_TRUE(valid_request_id(std::string(80, 'a')));
  EXPECT_TRUE(valid_request_id("Az09-x-"));
  EXPECT_FALSE(valid_request_id(std::string(81, 'a')));
  EXPECT_FALSE(valid_request_id(""));
  EXPECT_FALSE(valid_request_id("a_b"));
  EXPECT_FALSE(valid_request_id("a b"));
  EXPECT_FALSE(valid_request_id("caf\xC3\xA9"));
}

}  // namespace
}  // namespace qv
