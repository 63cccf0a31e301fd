#pragma once
// Records of the direct lookup path and their readers from JSON: the parts of
// a recipe the host reads, one request as the direct execution script asks
// for it, and the evidence the script hands back. Also the mapping of the
// script's error words to lookup error codes and the selection test.
//
// Reading rules shared by every record: the object form takes each field from
// the key of its name (unknown keys ignored, a missing required field is an
// error); every record but CarrierCapture also reads from an array holding
// exactly its fields in order; any other JSON type is an error. Texts must be
// JSON strings, unsigned numbers JSON integers within the field's range.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lookup/lookup_outcome.hpp"
#include "lookup/carrier_request.hpp"

namespace qv {

// A recipe's security section.
struct Security {
  std::string credentials;
  std::string redirects;
  std::vector<std::string> allowed_request_origins;
  std::uint64_t max_response_bytes = 0;
};

// The part of a carrier recipe the host reads.
struct Recipe {
  Security security;
};

// The strategy a recipe offers for "extension-direct-fetch", as the host reads it.
struct Strategy {
  std::string id;
};

// One request of a direct lookup. Headers are ordered by ascending byte order
// of their names.
struct RequestSpec {
  std::string url;
  RequestMethod method = RequestMethod::Get;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::string endpoint_id;
  std::string slot;
};

std::optional<Recipe> parse_recipe(const nlohmann::json& value);
std::optional<Strategy> parse_strategy(const nlohmann::json& value);
std::optional<Security> parse_security(const nlohmann::json& value);
std::optional<RequestSpec> parse_request_spec(const nlohmann::json& value);
std::optional<EvidenceCapture> parse_evidence_capture(const nlohmann::json& value);
// Object form only; the "strategy" word selects the keys of the strategy part.
std::optional<CarrierCapture> parse_carrier_capture(const nlohmann::json& value);
// "GET" or "POST" exactly, or an object whose one key is that word with null.
std::optional<RequestMethod> parse_request_method(const nlohmann::json& value);

// {url, method, headers (when present), body (when present), endpointId, slot}.
nlohmann::json request_spec_to_json(const RequestSpec& spec);

// The lookup error code of an error word of the direct execution script.
LookupErrorCode direct_error_code(std::string_view word);

// Whether one entry of `selections` (the recipe runtime's supported
// selections; none when it gave no array) offers this carrier, strategy and
// query type for a full lookup.
bool selection_supported(const nlohmann::json* selections, const LookupRequest& request,
                         std::string_view strategy_id, const nlohmann::json& query_type);

}  // namespace qv
