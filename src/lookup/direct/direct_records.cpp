/*
 * Reads the JSON records that the recipe engine returns (security, recipe, strategy, request spec,
 * evidence capture, carrier capture) into typed values, and writes a request spec back. Most
 * records accept either an object read by key or an array of a fixed length read by position,
 * through Fields. Each field reader returns nullopt on a wrong type, and any failing field rejects
 * the whole record. Engine error words are mapped to LookupErrorCode, and selection_supported
 * checks a request against the runtime's supported selections.
 */
#include "lookup/direct/direct_records.hpp"

#include <limits>

namespace qv {

using nlohmann::json;

namespace {

// The fields of a record in object or array form.
class Fields {
 public:
  // Nothing when `value` is neither an object nor an array of `count` values.
  static std::optional<Fields> of(const json& value, std::size_t count, bool allow_array = true) {
    // The object form wins. An array must have exactly the record's field count.
    if (value.is_object()) return Fields(value, false);
    if (allow_array && value.is_array() && value.size() == count) return Fields(value, true);
    return std::nullopt;
  }

  // The field's value; null when the key is missing (array form always has it).
  const json* get(std::size_t index, const char* key) const {
    // In array form the key is ignored and the index must be below the count given to of().
    if (array_) return &value_[index];
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }

 private:
  Fields(const json& value, bool array) : value_(value), array_(array) {}
  // A reference, so a Fields must not outlive the JSON it reads.
  const json& value_;
  bool array_;
};

std::optional<std::string> read_text(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Absent for a missing key or null; an error (outer nullopt) for another type.
std::optional<std::optional<std::string>> read_optional_text(const json* v) {
  // Three outcomes: absent (missing or null), a string, or an error for any other type.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::nullopt;
  return std::optional<std::string>{v->get<std::string>()};
}

std::optional<std::uint64_t> read_unsigned(const json* v, std::uint64_t max) {
  if (!v) return std::nullopt;
  // Unsigned values are tried first. Negative integers and floating-point numbers such as 3.0 are
  // rejected.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n <= max) return n;
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> read_text_list(const json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // One non-string item rejects the whole list.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<RequestMethod> read_method(const json* v) {
  if (!v) return std::nullopt;
  return parse_request_method(*v);
}

std::optional<std::uint16_t> read_status(const json* v) {
  // The status must fit 16 bits: 70000 is rejected.
  auto n = read_unsigned(v, std::numeric_limits<std::uint16_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

}  // namespace

// Accepts the plain word "GET" or "POST", or the unit-variant object {"GET": null}. The match is
// case-sensitive.
std::optional<RequestMethod> parse_request_method(const json& value) {
  const json* word = &value;
  if (value.is_object()) {
    if (value.size() != 1 || !value.begin().value().is_null()) return std::nullopt;
    const std::string& key = value.begin().key();
    if (key == "GET") return RequestMethod::Get;
    if (key == "POST") return RequestMethod::Post;
    return std::nullopt;
  }
  if (!word->is_string()) return std::nullopt;
  const auto& text = word->get_ref<const std::string&>();
  if (text == "GET") return RequestMethod::Get;
  if (text == "POST") return RequestMethod::Post;
  return std::nullopt;
}

std::optional<Security> parse_security(const json& value) {
  auto f = Fields::of(value, 4);
  if (!f) return std::nullopt;
  auto credentials = read_text(f->get(0, "credentials"));
  auto redirects = read_text(f->get(1, "redirects"));
  auto origins = read_text_list(f->get(2, "allowedRequestOrigins"));
  auto max_bytes = read_unsigned(f->get(3, "maxResponseBytes"), std::numeric_limits<std::uint64_t>::max());
  if (!credentials || !redirects || !origins || !max_bytes) return std::nullopt;
  return Security{std::move(*credentials), std::move(*redirects), std::move(*origins), *max_bytes};
}

std::optional<Recipe> parse_recipe(const json& value) {
  // The array form is [security]. The object form ignores every key but "security".
  auto f = Fields::of(value, 1);
  if (!f) return std::nullopt;
  const json* security = f->get(0, "security");
  if (!security) return std::nullopt;
  auto parsed = parse_security(*security);
  if (!parsed) return std::nullopt;
  return Recipe{std::move(*parsed)};
}

std::optional<Strategy> parse_strategy(const json& value) {
  // Only the id is read. The object form ignores other keys, and the array form is [id].
  auto f = Fields::of(value, 1);
  if (!f) return std::nullopt;
  auto id = read_text(f->get(0, "id"));
  if (!id) return std::nullopt;
  return Strategy{std::move(*id)};
}

std::optional<RequestSpec> parse_request_spec(const json& value) {
  // Positional order: url, method, headers, body, endpointId, slot. The reads below run out of
  // that order, but each index matches its key.
  auto f = Fields::of(value, 6);
  if (!f) return std::nullopt;
  RequestSpec spec;
  auto url = read_text(f->get(0, "url"));
  auto method = read_method(f->get(1, "method"));
  auto endpoint = read_text(f->get(4, "endpointId"));
  auto slot = read_text(f->get(5, "slot"));
  auto body = read_optional_text(f->get(3, "body"));
  // Every field is checked before the spec is filled, so a failure returns nothing half-built.
  if (!url || !method || !endpoint || !slot || !body) return std::nullopt;
  const json* headers = f->get(2, "headers");
  // Missing or null headers leave the spec without a header map. Any non-string header value
  // rejects the spec.
  if (headers && !headers->is_null()) {
    if (!headers->is_object()) return std::nullopt;
    std::map<std::string, std::string> map;
    for (const auto& [name, v] : headers->items()) {
      if (!v.is_string()) return std::nullopt;
      map.emplace(name, v.get<std::string>());
    }
    spec.headers = std::move(map);
  }
  spec.url = std::move(*url);
  spec.method = *method;
  spec.body = std::move(*body);
  spec.endpoint_id = std::move(*endpoint);
  spec.slot = std::move(*slot);
  return spec;
}

std::optional<EvidenceCapture> parse_evidence_capture(const json& value) {
  // Positional order: body, contentType, endpointId, method, slot, status.
  auto f = Fields::of(value, 6);
  if (!f) return std::nullopt;
  const json* body = f->get(0, "body");
  auto content_type = read_text(f->get(1, "contentType"));
  auto endpoint = read_text(f->get(2, "endpointId"));
  auto method = read_method(f->get(3, "method"));
  auto slot = read_text(f->get(4, "slot"));
  auto status = read_status(f->get(5, "status"));
  // The body may be any JSON value, null included, but its key must be present.
  if (!body || !content_type || !endpoint || !method || !slot || !status) return std::nullopt;
  return EvidenceCapture{*body, std::move(*content_type), std::move(*endpoint), *method, std::move(*slot), *status};
}

std::optional<CarrierCapture> parse_carrier_capture(const json& value) {
  // Object form only, read by key.
  if (!value.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> const json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  CarrierCapture capture;
  auto content_type = read_text(field("contentType"));
  auto status = read_status(field("status"));
  auto elapsed = read_unsigned(field("elapsedMs"), std::numeric_limits<std::uint64_t>::max());
  auto recipe_id = read_optional_text(field("recipeId"));
  auto recipe_version = read_optional_text(field("recipeVersion"));
  auto strategy_id = read_optional_text(field("strategyId"));
  auto kind = read_text(field("strategy"));
  // recipeId, recipeVersion and strategyId may be null or missing. The other fields are required.
  if (!content_type || !status || !elapsed || !recipe_id || !recipe_version || !strategy_id || !kind) {
    return std::nullopt;
  }
  capture.content_type = std::move(*content_type);
  capture.status = *status;
  capture.elapsed_ms = *elapsed;
  capture.recipe_id = std::move(*recipe_id);
  capture.recipe_version = std::move(*recipe_version);
  capture.strategy_id = std::move(*strategy_id);

  // The "strategy" word picks the variant and the extra fields it needs. Any other word rejects
  // the capture.
  if (*kind == "direct_api") {
    const json* payload = field("payload");
    auto url = read_text(field("url"));
    if (!payload || !url) return std::nullopt;
    capture.strategy = DirectApiStrategy{*payload, std::move(*url)};
  } else if (*kind == "site_flow") {
    auto capabilities = read_text_list(field("capabilities"));
    const json* payload = field("payload");
    auto url = read_text(field("url"));
    auto endpoint = read_optional_text(field("endpointId"));
    auto slot = read_optional_text(field("slot"));
    if (!capabilities || !payload || !url || !endpoint || !slot) return std::nullopt;
    // The method starts at its default and is set below only when the key is present and not null.
    SiteFlowStrategy site{std::move(*capabilities), *payload, std::move(*url), std::move(*endpoint), {}, std::move(*slot)};
    const json* method = field("method");
    if (method && !method->is_null()) {
      auto m = parse_request_method(*method);
      if (!m) return std::nullopt;
      site.method = *m;
    }
    capture.strategy = std::move(site);
  } else if (*kind == "extension_direct") {
    const json* captures = field("captures");
    if (!captures || !captures->is_array()) return std::nullopt;
    ExtensionDirectStrategy direct;
    direct.captures.reserve(captures->size());
    // One capture that fails to parse rejects the whole envelope.
    for (const auto& item : *captures) {
      auto c = parse_evidence_capture(item);
      if (!c) return std::nullopt;
      direct.captures.push_back(std::move(*c));
    }
    capture.strategy = std::move(direct);
  } else {
    return std::nullopt;
  }
  return capture;
}

// Always writes the object form. Headers and body are left out when absent rather than written as
// null.
json request_spec_to_json(const RequestSpec& spec) {
  json out = json::object();
  out["url"] = spec.url;
  out["method"] = request_method_word(spec.method);
  if (spec.headers) {
    json headers = json::object();
    for (const auto& [name, value] : *spec.headers) headers[name] = value;
    out["headers"] = std::move(headers);
  }
  if (spec.body) out["body"] = *spec.body;
  out["endpointId"] = spec.endpoint_id;
  out["slot"] = spec.slot;
  return out;
}

LookupErrorCode direct_error_code(std::string_view word) {
  // The direct-specific words are mapped first, before the shared table.
  if (word == "direct_flow_unavailable") return LookupErrorCode::SelectionUnsupported;
  if (word == "direct_response_too_large") return LookupErrorCode::ResponseTooLarge;
  if (word == "direct_content_type_denied" || word == "direct_required_capture_missing") {
    return LookupErrorCode::InvalidResponse;
  }
  // substr clamps on short words. "direct_http_404", for example, maps to InvalidResponse.
  if (word.substr(0, 12) == "direct_http_") return LookupErrorCode::InvalidResponse;
  // A word from the shared table maps by its position, which must match the enum order.
  for (std::size_t i = 0; i < kLookupErrorWords.size(); ++i) {
    if (word == kLookupErrorWords[i]) return static_cast<LookupErrorCode>(i);
  }
  // Any other word counts as a denied request.
  return LookupErrorCode::RequestDenied;
}

bool selection_supported(const json* selections, const LookupRequest& request, std::string_view strategy_id,
                         const json& query_type) {
  // A missing or non-array list supports nothing.
  if (!selections || !selections->is_array()) return false;
  for (const auto& entry : *selections) {
    if (!entry.is_object()) continue;
    auto carrier = entry.find("carrier");
    if (carrier == entry.end() || !carrier->is_string() ||
        carrier->get_ref<const std::string&>() != request.carrier_text()) {
      continue;
    }
    auto id = entry.find("strategyId");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != strategy_id) continue;
    auto capture_only = entry.find("captureOnly");
    // Only a true boolean excludes an entry. Any other captureOnly value is treated as false.
    if (capture_only != entry.end() && capture_only->is_boolean() && capture_only->get<bool>()) continue;
    auto types = entry.find("queryTypes");
    if (types == entry.end() || !types->is_array()) continue;
    for (const auto& t : *types) {
      // JSON equality, so the query type must be in the same form as the entries, for example the
      // string "bl".
      if (t == query_type) return true;
    }
  }
  return false;
}

}  // namespace qv
