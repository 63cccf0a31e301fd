#pragma once
// What a lookup asks for: carrier codes, query types, the validated request
// and the flow-mode command arguments, with the four command error words.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace qv {

// The 29 carrier codes, in the order in which a carrier text is matched.
enum class CarrierCode : std::uint8_t {
  KMTC, HMM, MSC, CMA, HLC, OOCL, COSCO, EVG, ONE, MAERSK,
  SML, HAL, NSL, DYS, DJSL, PCSL, CKL, SNKO, SITC, TSL,
  RCL, WHL, IAL, YML, ZIM, ANL, APL, CNC, GSL,
};

inline constexpr std::array<std::string_view, 29> kCarrierCodes = {
    "KMTC", "HMM",  "MSC",  "CMA",  "HLC",  "OOCL", "COSCO", "EVG", "ONE", "MAERSK",
    "SML",  "HAL",  "NSL",  "DYS",  "DJSL", "PCSL", "CKL",   "SNKO", "SITC", "TSL",
    "RCL",  "WHL",  "IAL",  "YML",  "ZIM",  "ANL",  "APL",   "CNC", "GSL",
};

std::string_view carrier_code_word(CarrierCode code);
// Trims the text (Unicode White_Space), upper-cases ASCII letters and matches
// it byte for byte against the codes in table order.
std::optional<CarrierCode> match_carrier_code(std::string_view text);

enum class QueryType : std::uint8_t { Bl, Booking, Cntr };

std::string_view query_type_word(QueryType type);
nlohmann::json query_type_to_json(QueryType type);
// Exact, case-sensitive match of "bl", "booking" or "cntr".
std::optional<QueryType> query_type_from_word(std::string_view word);

// A validated request: the carrier in upper case, the query type and the
// trimmed, non-empty reference (at most 256 characters before trimming).
struct LookupRequest {
  CarrierCode carrier = CarrierCode::KMTC;
  QueryType query_type = QueryType::Bl;
  std::string reference;

  std::string_view carrier_text() const { return carrier_code_word(carrier); }
  bool operator==(const LookupRequest&) const = default;
};

enum class LookupRequestError : std::uint8_t {
  InvalidRequest,
  UnknownCarrier,
  EmptyReference,
  ReferenceTooLong,
};

std::string_view lookup_request_error_word(LookupRequestError error);

inline constexpr std::size_t kMaxReferenceChars = 256;

// Reads and validates a request object {"carrier","queryType","reference"}.
// Checks, in order: shape ("invalid_request"), carrier ("unknown_carrier"),
// length before trimming ("reference_too_long"), emptiness after trimming
// ("empty_reference"). Pure; any thread.
std::variant<LookupRequest, LookupRequestError> parse_lookup_request(const nlohmann::json& value);

// A copy of the text with "a".."z" replaced by "A".."Z"; every other byte kept.
std::string uppercase_carrier_code(std::string_view text);

// The text without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view text);
// Number of Unicode scalar values of UTF-8 text (bytes that start a character).
std::size_t count_chars(std::string_view text);

// The flow-mode payload: requestId, carrier, queryType, reference (required
// strings), action and generation (string or null; null reads as absent).
struct LookupCommandRequest {
  std::string request_id;
  std::string carrier;
  std::string query_type;
  std::string reference;
  std::optional<std::string> action;
  std::optional<std::string> generation;
};

// Reads the object; nullopt for any other key, a missing required key or a
// value of another type. Nothing is trimmed or validated here.
std::optional<LookupCommandRequest> read_lookup_command_request(const nlohmann::json& value);

// The request object {"carrier","queryType","reference"} with the texts as sent.
nlohmann::json request_object(const LookupCommandRequest& request);

// A requestId is 1 to 80 ASCII letters, digits or "-".
bool valid_request_id(std::string_view id);

}  // namespace qv
