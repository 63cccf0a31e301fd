/*
 * Judges what a site flow captured from carrier pages before it becomes a lookup result. Each
 * capture is checked against the recipe, the strategy and the allowed page origins, and a fresh
 * recipe engine runs the recipe runtime's validators. The capture then either becomes a
 * CarrierCapture envelope holding a SiteFlowStrategy or maps to a LookupErrorCode.
 * validate_site_flow_captures picks the DOM path when the rules carry a detail stage, and the
 * response path for recorded responses otherwise; validate_whl_captures judges a fixed three-page
 * HTML capture. capture_rules copies FlowSettings into the rules that every judge reads.
 */
#include "site_flow/capture_judging.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "web/url.hpp"

namespace qv::site_flow {

namespace {

using nlohmann::json;
using engine::JsonArgs;
using engine::RecipeEngine;

// Engine globals that this file reads with read_engine_global or calls methods on with
// call_engine_method.
constexpr std::string_view kRecipeRuntime = "QUOLVAT_PORTABLE_RECIPE_RUNTIME";
constexpr std::string_view kCarrierRuntime = "QUOLVAT_CARRIER_RUNTIME";
constexpr std::string_view kProtocol = "QUOLVAT_EXTENSION_PROTOCOL";
constexpr std::string_view kConfigs = "QUOLVAT_CARRIER_CONFIGS";
constexpr std::string_view kWhlSiteFlow = "QUOLVAT_WHL_SITE_FLOW";
// Compared verbatim with the binding's validator names; when present, it switches on the reference
// check in response_path.
constexpr std::string_view kMaerskValidator = "QUOLVAT_CARRIER_RUNTIME.matchesMaerskCaptureReference";
// Cap on IAL container histories in one DOM capture; a 21st history makes the whole capture
// invalid.
constexpr std::size_t kMaxHistories = 20;
// Per-page bound on each of the three WHL HTML strings; the serialised whole must still fit the
// recipe's maxResponseBytes.
constexpr std::size_t kMaxWhlHtmlBytes = 250'000;

// A JSON member, or null when `value` is no object or lacks it.
const json& member(const json& value, std::string_view key) {
  // The function-local static lets the missing case return a reference that outlives the call.
  // Because a null input yields null, chained calls like member(member(x, a), b) need no checks in
  // between.
  static const json kNull;
  if (!value.is_object()) return kNull;
  const auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

std::optional<std::string> text_member(const json& value, std::string_view key) {
  const json& item = member(value, key);
  if (!item.is_string()) return std::nullopt;
  return item.get<std::string>();
}

// A JSON integer that fits an unsigned 64-bit count.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  // Unsigned JSON numbers are taken whole, and signed ones only when non-negative; -1 and 3.5 both
  // give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// The recipe's response size limit; a missing or non-integer limit is none.
std::optional<std::uint64_t> max_response_bytes(const json& recipe) {
  // Example: {"security":{"maxResponseBytes":500000}} gives 500000, while a recipe without a
  // security object gives nothing through member's null.
  return non_negative_integer(member(member(recipe, "security"), "maxResponseBytes"));
}

// The protocol's capture capabilities, or nothing when the global or the list
// is not as packaged.
std::optional<std::vector<std::string>> capture_capabilities(RecipeEngine& engine) {
  // A single non-string entry discards the whole list rather than being skipped, so a malformed
  // protocol global makes callers answer EngineUnavailable.
  const auto protocol = engine::read_engine_global(engine, kProtocol);
  if (!protocol) return std::nullopt;
  const json& list = member(*protocol, "captureCapabilities");
  if (!list.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The envelope every judgement fills the same way.
CarrierCapture envelope(const CaptureRules& rules, std::uint16_t status, std::string content_type,
                        std::chrono::nanoseconds elapsed, SiteFlowStrategy strategy) {
  // Ids and version are optional: a recipe without a string id leaves recipe_id empty instead of
  // failing the judgement.
  CarrierCapture capture;
  capture.strategy_id = text_member(rules.strategy, "id");
  capture.recipe_id = text_member(rules.recipe, "id");
  capture.recipe_version = text_member(rules.recipe, "recipeVersion");
  capture.status = status;
  capture.content_type = std::move(content_type);
  capture.elapsed_ms = elapsed_milliseconds(elapsed);
  capture.strategy = std::move(strategy);
  return capture;
}

// detail stays empty when the key is absent or JSON null; histories stays empty when the key is
// absent or its array is empty.
struct CaptureRecord {
  json list;
  std::optional<json> detail;
  std::vector<json> histories;
};

// The site-flow capture record: an object with "list" and optionally
// "detail" and "histories", nothing else.
std::optional<CaptureRecord> read_capture_record(const json& capture) {
  // An unknown key, or histories that are no array, rejects the whole record, whereas list may be
  // any JSON value, null included.
  if (!capture.is_object() || !capture.contains("list")) return std::nullopt;
  CaptureRecord record;
  for (const auto& [key, value] : capture.items()) {
    if (key == "list") {
      record.list = value;
    } else if (key == "detail") {
      if (!value.is_null()) record.detail = value;
    } else if (key == "histories") {
      if (!value.is_array()) return std::nullopt;
      record.histories.assign(value.begin(), value.end());
    } else {
      return std::nullopt;
    }
  }
  return record;
}

// Requires rules.detail_stage to be set, which validate_site_flow_captures checks. The payload is
// either the list page's HTML string alone, or an object of list and detail HTML. That object may
// be enriched with projected detail data, IAL histories and the containers whose histories are
// missing. The final size is checked against the recipe limit.
CaptureJudgement dom_path(const json& capture, const CaptureRules& rules, RecipeEngine& engine,
                          std::chrono::nanoseconds elapsed) {
  const auto read = read_capture_record(capture);
  if (!read) return LookupErrorCode::InvalidResponse;
  const CaptureRecord& record = *read;
  const json& stage_slots = *rules.detail_stage;

  // HLC captures may skip the list page: a null list with a detail and no histories is judged on
  // the detail alone, and the payload then has no listHtml.
  const bool hlc_shortcut =
      rules.carrier == "HLC" && record.histories.empty() && record.detail.has_value() && record.list.is_null();

  std::optional<std::string> url = text_member(record.list, "url");
  if (hlc_shortcut) url = text_member(*record.detail, "url");
  // Whenever a detail exists, its URL replaces the list's, so the strategy URL is that of the
  // detail page.
  if (record.detail) {
    if (auto detail_url = text_member(*record.detail, "url")) url = std::move(detail_url);
  }
  if (!url) return LookupErrorCode::InvalidResponse;

  // Null without a detail; it feeds only the projection below.
  const json detail_record = record.detail ? member(*record.detail, "record") : json();
  // The outer optional reports a failed call, which rejects the capture; an empty inner value only
  // skips the projection.
  const auto stage = engine::call_detail_stage(engine, rules.strategy);
  if (!stage) return LookupErrorCode::InvalidResponse;
  json projected;
  if (*stage) {
    // Projection runs only when the stage's settles.data is an object. Whatever
    // projectDeclaredRecord returns is kept, but it is used below only if it is an object.
    const json& data = member(member(**stage, "settles"), "data");
    if (data.is_object()) {
      const auto kept = engine::call_engine_method(engine, kRecipeRuntime, "projectDeclaredRecord",
                                                   JsonArgs{data, detail_record});
      if (!kept) return LookupErrorCode::InvalidResponse;
      projected = *kept;
    }
  }

  // The miss and direct slots are acceptable for the list page only when nothing else was
  // captured; with a detail or histories the list page must land on listSlot.
  std::vector<json> list_slots{member(stage_slots, "listSlot")};
  if (!record.detail && record.histories.empty()) {
    for (const char* extra : {"missSlot", "directSlot"}) {
      const json& slot = member(stage_slots, extra);
      if (slot.is_string()) list_slots.push_back(slot);
    }
  }

  json list_evidence;
  if (!hlc_shortcut) {
    // Each page goes through validate_dom_capture, which rejects a disallowed origin, a status
    // other than 200, a present method, an unexpected slot or an empty body.
    auto judged = validate_dom_capture(rules, engine, record.list, list_slots);
    if (auto* error = std::get_if<LookupErrorCode>(&judged)) return *error;
    list_evidence = std::get<json>(std::move(judged));
  } else if (!record.detail) {
    return LookupErrorCode::InvalidResponse;
  }

  json payload;
  std::string content_type;
  json detail_evidence;
  // Without a detail, the payload is the list HTML string itself, served as text/html; with one,
  // it is a JSON object served as application/json.
  if (!record.detail) {
    payload = member(list_evidence, "body");
    content_type = "text/html";
  } else {
    auto judged = validate_dom_capture(rules, engine, *record.detail, {member(stage_slots, "detailSlot")});
    if (auto* error = std::get_if<LookupErrorCode>(&judged)) return *error;
    detail_evidence = std::get<json>(std::move(judged));
    payload = json::object();
    if (!hlc_shortcut) payload["listHtml"] = member(list_evidence, "body");
    payload["detailHtml"] = member(detail_evidence, "body");
    content_type = "application/json";
  }

  // detailData is optional and is added only when the enlarged payload still fits. With a
  // 100000-byte limit, a 120000-byte candidate is dropped and the smaller payload goes on to the
  // final check. A missing limit counts as 0 here.
  const std::uint64_t limit = max_response_bytes(rules.recipe).value_or(0);
  if (projected.is_object() && payload.is_object()) {
    json candidate = payload;
    candidate["detailData"] = projected;
    const auto size = engine::call_serialized_byte_length(engine, candidate);
    if (!size) return LookupErrorCode::InvalidResponse;
    if (*size <= limit) payload = std::move(candidate);
  }

  // Histories are accepted only for IAL, at most kMaxHistories of them, and only alongside a
  // detail, because only then is payload an object. Each entry needs a container number text and a
  // result page on historySlot.
  if (!record.histories.empty()) {
    if (rules.carrier != "IAL" || record.histories.size() > kMaxHistories || !payload.is_object()) {
      return LookupErrorCode::InvalidResponse;
    }
    json items = json::array();
    for (const auto& history : record.histories) {
      const auto number = text_member(history, "containerNo");
      if (!number || !is_container_number_text(*number)) return LookupErrorCode::InvalidResponse;
      auto judged = validate_dom_capture(rules, engine, member(history, "result"), {member(stage_slots, "historySlot")});
      if (auto* error = std::get_if<LookupErrorCode>(&judged)) return *error;
      items.push_back(json{{"containerNo", *number}, {"html", member(std::get<json>(judged), "body")}});
    }
    payload["histories"] = std::move(items);
  }
  // Lists each expected container whose history the capture lacks; when there are no histories,
  // every expected container is listed.
  if (rules.carrier == "IAL" && record.detail && payload.is_object()) {
    json missing = json::array();
    for (const auto& container : rules.history_containers) {
      const bool held = std::any_of(record.histories.begin(), record.histories.end(), [&](const json& history) {
        return text_member(history, "containerNo") == container;
      });
      if (!held) missing.push_back(container);
    }
    if (!missing.empty()) payload["historiesMissing"] = std::move(missing);
  }

  // The engine measures the serialised payload. A missing declared limit is InvalidResponse, while
  // exceeding the limit is ResponseTooLarge.
  const auto size = engine::call_serialized_byte_length(engine, payload);
  if (!size) return LookupErrorCode::InvalidResponse;
  const auto declared_limit = max_response_bytes(rules.recipe);
  if (!declared_limit) return LookupErrorCode::InvalidResponse;
  if (*size > *declared_limit) return LookupErrorCode::ResponseTooLarge;

  auto capabilities = capture_capabilities(engine);
  if (!capabilities) return LookupErrorCode::EngineUnavailable;

  // endpointId and slot come from the detail page's evidence when there is a detail, and from the
  // list page's otherwise.
  const json& evidence = record.detail ? detail_evidence : list_evidence;
  SiteFlowStrategy strategy;
  strategy.capabilities = std::move(*capabilities);
  strategy.payload = std::move(payload);
  strategy.url = std::move(*url);
  strategy.endpoint_id = text_member(evidence, "endpointId");
  strategy.slot = text_member(evidence, "slot");
  return envelope(rules, 200, std::move(content_type), elapsed, std::move(strategy));
}

// The validator name of the capture script that checks this carrier's
// response records, when the binding names one.
std::optional<std::string_view> script_validator(const CaptureRules& rules) {
  // In binding order, the first of the two known capture-script validators wins; the returned
  // value names the engine global whose validatedResult is called.
  for (const auto& name : rules.validators) {
    if (name == "QUOLVAT_RCL_CAPTURE.validatedResult") return "QUOLVAT_RCL_CAPTURE";
    if (name == "QUOLVAT_GSL_CAPTURE.validatedResult") return "QUOLVAT_GSL_CAPTURE";
  }
  return std::nullopt;
}

// The capture script's record of a response, the response itself without a
// script validator; nothing when the call fails.
std::optional<json> validated_result(const CaptureRules& rules, RecipeEngine& engine, const json& capture) {
  const auto script = script_validator(rules);
  // Without a script validator, the raw capture is judged as it is.
  if (!script) return capture;
  return engine::call_engine_method(engine, *script, "validatedResult",
                                    JsonArgs{capture, rules.query_type, rules.reference});
}

bool is_success_status(const json& status) {
  // Only 2xx counts: a missing, negative or fractional status is no success.
  const auto value = non_negative_integer(status);
  return value && *value >= 200 && *value <= 299;
}

// The order of checks decides the error. The optional reference check runs before the status
// check, so a foreign reference is RequestDenied even for a failed response. Next,
// matchesResponseCapture checks method and URL against the recipe and strategy. Finally,
// validateResponseCapture produces the evidence that fills the strategy.
CaptureJudgement response_path(const json& capture, const CaptureRules& rules, RecipeEngine& engine,
                               std::chrono::nanoseconds elapsed) {
  const auto result = validated_result(rules, engine, capture);
  if (!result) return LookupErrorCode::InvalidResponse;

  // The binding lists more than one validator: the reference check applies
  // whenever this one is among them, so an answer for another reference is
  // never taken.
  if (std::find(rules.validators.begin(), rules.validators.end(), kMaerskValidator) != rules.validators.end()) {
    const auto configs = engine::read_engine_global(engine, kConfigs);
    if (!configs) return LookupErrorCode::EngineUnavailable;
    const auto carrier = text_member(rules.recipe, "carrier");
    // A recipe without a carrier string is refused, since its config entry cannot be looked up.
    if (!carrier) return LookupErrorCode::RequestDenied;
    const auto matches =
        engine::call_engine_method_flag(engine, kCarrierRuntime, "matchesMaerskCaptureReference",
                                        JsonArgs{member(*configs, *carrier), rules.reference, member(*result, "url")});
    if (!matches) return LookupErrorCode::InvalidResponse;
    if (!*matches) return LookupErrorCode::RequestDenied;
  }

  // A null validated result or a non-2xx status is invalid here; is_refused_api_record is what
  // tells refused responses apart.
  if (result->is_null() || !is_success_status(member(*result, "status"))) return LookupErrorCode::InvalidResponse;

  const auto matches = engine::call_engine_method_flag(
      engine, kRecipeRuntime, "matchesResponseCapture",
      JsonArgs{json{{"method", member(*result, "method")},
                    {"rawUrl", member(*result, "url")},
                    {"recipe", rules.recipe},
                    {"strategy", rules.strategy}}});
  if (!matches) return LookupErrorCode::InvalidResponse;
  if (!*matches) return LookupErrorCode::RequestDenied;

  const auto evidence = engine::call_engine_method(
      engine, kRecipeRuntime, "validateResponseCapture",
      JsonArgs{json{{"recipe", rules.recipe}, {"result", *result}, {"strategy", rules.strategy}}});
  if (!evidence || evidence->is_null()) return LookupErrorCode::InvalidResponse;

  if (!engine::read_engine_global(engine, kProtocol)) return LookupErrorCode::EngineUnavailable;
  const auto content_type = text_member(*evidence, "contentType");
  const auto status = non_negative_integer(member(*evidence, "status"));
  // The evidence status must fit the envelope's 16-bit field: 70000 is rejected rather than
  // truncated to 4464.
  if (!content_type || !status || *status > std::numeric_limits<std::uint16_t>::max()) {
    return LookupErrorCode::InvalidResponse;
  }
  auto capabilities = capture_capabilities(engine);
  if (!capabilities) return LookupErrorCode::EngineUnavailable;
  auto url = text_member(*result, "url");
  if (!url) return LookupErrorCode::InvalidResponse;

  SiteFlowStrategy strategy;
  strategy.capabilities = std::move(*capabilities);
  strategy.payload = member(*evidence, "body");
  strategy.url = std::move(*url);
  strategy.endpoint_id = text_member(*evidence, "endpointId");
  strategy.slot = text_member(*evidence, "slot");
  return envelope(rules, static_cast<std::uint16_t>(*status), *content_type, elapsed, std::move(strategy));
}

}  // namespace

CaptureRules capture_rules(const FlowSettings& settings) {
  CaptureRules rules;
  rules.carrier = settings.carrier;
  rules.recipe = settings.recipe;
  rules.strategy = settings.strategy;
  rules.detail_stage = settings.detail_stage;
  rules.validators = settings.validators;
  // A non-string query_type becomes an empty string, which is what validatedResult then receives.
  rules.query_type = settings.query_type.is_string() ? settings.query_type.get<std::string>() : std::string();
  rules.reference = settings.reference;
  rules.allowed_page_origins = settings.allowed_page_origins;
  rules.engine = settings.engine;
  return rules;
}

bool page_origin_allowed(const std::vector<std::string>& allowed, const web::Url& url) {
  // Only https URLs without user info pass, and then only when url.origin() equals an allowed
  // entry as an exact string; an empty list allows nothing.
  if (url.scheme() != "https" || url.has_credentials()) return false;
  const std::string origin = url.origin();
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

bool is_container_number_text(std::string_view text) {
  // Four ASCII capital letters followed by seven digits: "ABCU1234567" passes, while "abcu1234567"
  // and "ABC12345678" fail.
  if (text.size() != 11) return false;
  for (std::size_t i = 0; i < 11; ++i) {
    const char c = text[i];
    if (i < 4 ? (c < 'A' || c > 'Z') : (c < '0' || c > '9')) return false;
  }
  return true;
}

// An absent value becomes JSON null.
json clone_optional_json(const std::optional<json>& value) { return value ? *value : json(); }

std::uint64_t elapsed_milliseconds(std::chrono::nanoseconds elapsed) {
  // Non-positive durations clamp to 0 and the rest truncate: 1999999 ns gives 1.
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Checks a single DOM page capture: a URL on an allowed origin, an integer status of exactly 200,
// and no method (absent or null). After that, the runtime's evidence must name one of `slots` and
// carry a non-empty string body. The returned evidence is the runtime's object, unchanged.
EvidenceJudgement validate_dom_capture(const CaptureRules& rules, RecipeEngine& engine, const json& capture,
                                       const std::vector<json>& slots) {
  const auto url_text = text_member(capture, "url");
  if (!url_text) return LookupErrorCode::InvalidResponse;
  const auto url = web::parse_url(*url_text);
  if (!url || !page_origin_allowed(rules.allowed_page_origins, *url)) return LookupErrorCode::InvalidResponse;
  const json& status = member(capture, "status");
  if (!status.is_number_integer() || status.get<std::int64_t>() != 200) return LookupErrorCode::InvalidResponse;
  if (!member(capture, "method").is_null()) return LookupErrorCode::InvalidResponse;

  auto evidence = engine::call_engine_method(
      engine, kRecipeRuntime, "validateTargetDomCapture",
      JsonArgs{json{{"recipe", rules.recipe}, {"result", capture}, {"strategy", rules.strategy}}});
  if (!evidence || evidence->is_null()) return LookupErrorCode::InvalidResponse;

  const json& slot = member(*evidence, "slot");
  if (std::find(slots.begin(), slots.end(), slot) == slots.end()) return LookupErrorCode::InvalidResponse;
  const json& body = member(*evidence, "body");
  if (!body.is_string() || body.get_ref<const std::string&>().empty()) return LookupErrorCode::InvalidResponse;
  return std::move(*evidence);
}

CaptureJudgement validate_site_flow_captures(const json& capture, const CaptureRules& rules,
                                             std::chrono::nanoseconds elapsed) {
  // Every judgement creates its engine from rules.engine, and a failure to create it is
  // EngineUnavailable.
  auto engine = engine::new_site_flow_engine(rules.engine);
  if (!engine) return LookupErrorCode::EngineUnavailable;
  if (rules.detail_stage) {
    if (!capture.is_object()) return LookupErrorCode::InvalidResponse;
    return dom_path(capture, rules, *engine, elapsed);
  }
  return response_path(capture, rules, *engine, elapsed);
}

CaptureJudgement validate_whl_captures(const CaptureRules& rules, const json& capture,
                                       std::chrono::nanoseconds elapsed) {
  // The capture needs exactly three keys, each a string of 1 to 250000 bytes. Unlike the DOM path,
  // a size over the recipe limit is InvalidResponse here. The strategy URL is the runtime's
  // searchUrl rather than a captured URL.
  if (!capture.is_object() || capture.size() != 3) return LookupErrorCode::InvalidResponse;
  for (const char* key : {"listHtml", "detailHtml", "movementHtml"}) {
    const json& html = member(capture, key);
    if (!html.is_string()) return LookupErrorCode::InvalidResponse;
    const std::size_t size = html.get_ref<const std::string&>().size();
    if (size < 1 || size > kMaxWhlHtmlBytes) return LookupErrorCode::InvalidResponse;
  }
  auto engine = engine::new_site_flow_engine(rules.engine);
  if (!engine) return LookupErrorCode::EngineUnavailable;
  const auto size = engine::call_serialized_byte_length(*engine, capture);
  if (!size) return LookupErrorCode::InvalidResponse;
  const auto limit = max_response_bytes(rules.recipe);
  if (!limit || *limit < *size) return LookupErrorCode::InvalidResponse;

  if (!engine::read_engine_global(*engine, kProtocol)) return LookupErrorCode::EngineUnavailable;
  const auto site_flow = engine::read_engine_global(*engine, kWhlSiteFlow);
  if (!site_flow) return LookupErrorCode::EngineUnavailable;
  auto search_url = text_member(*site_flow, "searchUrl");
  if (!search_url) return LookupErrorCode::EngineUnavailable;
  auto capabilities = capture_capabilities(*engine);
  if (!capabilities) return LookupErrorCode::EngineUnavailable;

  SiteFlowStrategy strategy;
  strategy.capabilities = std::move(*capabilities);
  strategy.payload = capture;
  strategy.url = std::move(*search_url);
  // endpointId and slot come from the strategy's first declared page capture, when there is one.
  const json& captures = member(member(rules.strategy, "page"), "captures");
  if (captures.is_array() && !captures.empty()) {
    strategy.endpoint_id = text_member(captures[0], "endpointId");
    strategy.slot = text_member(captures[0], "slot");
  }
  return envelope(rules, 200, "application/json", elapsed, std::move(strategy));
}

bool is_refused_api_record(const json& capture, const CaptureRules& rules) {
  // True only for a script-validated record whose status is a non-negative integer outside 200 to
  // 299, such as 403. A missing status, no script validator or a failing engine all count as not
  // refused.
  if (!script_validator(rules)) return false;
  auto engine = engine::new_site_flow_engine(rules.engine);
  if (!engine) return false;
  const auto result = validated_result(rules, *engine, capture);
  return result && result->is_object() && !is_success_status(member(*result, "status")) &&
         non_negative_integer(member(*result, "status")).has_value();
}

}  // namespace qv::site_flow
