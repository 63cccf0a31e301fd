#pragma once
// Capture judging: what a carrier page captured (DOM snapshots of the list,
// detail and history pages, an observed API answer, WHL's three rebuilt
// tables) is judged again in a fresh site-flow engine before it becomes the
// lookup's evidence. Each piece is checked against the recipe's capture rules
// and page origins, the payload is assembled and bounded, and the envelope
// filled. Nothing the page sent is taken on trust.
//
// Runs on the thread that calls it; the engine is made, used and dropped there.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/recipe_engine.hpp"
#include "lookup/lookup_outcome.hpp"
#include "site_flow/flow_state.hpp"
#include "web/url.hpp"

namespace qv::site_flow {

// What judging reads of a flow's settings.
struct CaptureRules {
  std::string carrier;                  // upper-case carrier code
  nlohmann::json recipe;                // the carrier's recipe
  nlohmann::json strategy;              // its site-flow strategy
  std::optional<nlohmann::json> detail_stage;  // declared stage, or the slots object
  std::vector<std::string> validators;  // the page-executor binding's validators
  std::string query_type;               // "bl", "booking" or "cntr"
  std::string reference;                // the normalised reference
  std::vector<std::string> allowed_page_origins;
  // IAL: the containers whose history pages the flow set out to read, in
  // order. A detail capture that ends without all of them lists the others
  // under "historiesMissing" in its payload, so a partial result never reads
  // as complete.
  std::vector<std::string> history_containers;
  // How the engine that judges is built.
  engine::EngineOptions engine;
};

// What judging reads of a flow's settings.
CaptureRules capture_rules(const FlowSettings& settings);

// The page-origin rule of carrier pages: https, no user information, and an
// origin serialisation byte-equal to an allowed one.
bool page_origin_allowed(const std::vector<std::string>& allowed, const web::Url& url);

// A judged capture, or the error word that refuses it.
using CaptureJudgement = std::variant<CarrierCapture, LookupErrorCode>;
// The recipe runtime's evidence record of one DOM capture, or a refusal.
using EvidenceJudgement = std::variant<nlohmann::json, LookupErrorCode>;

// Judges a site-flow capture of any carrier but WHL: the DOM path when the
// rules hold a detail stage, else the response path.
CaptureJudgement validate_site_flow_captures(const nlohmann::json& capture, const CaptureRules& rules,
                                             std::chrono::nanoseconds elapsed);

// Judges WHL's three page tables.
CaptureJudgement validate_whl_captures(const CaptureRules& rules, const nlohmann::json& capture,
                                       std::chrono::nanoseconds elapsed);

// One DOM capture against the rules: its page origin, status 200, no method,
// the recipe runtime's target rule, one of `slots`, a non-empty body.
EvidenceJudgement validate_dom_capture(const CaptureRules& rules, engine::RecipeEngine& engine,
                                       const nlohmann::json& capture, const std::vector<nlohmann::json>& slots);

// Exactly 11 bytes: four of "A"-"Z", then seven of "0"-"9".
bool is_container_number_text(std::string_view text);

// A copy of an optional JSON value, null when absent.
nlohmann::json clone_optional_json(const std::optional<nlohmann::json>& value);

// Whole milliseconds of a duration, never negative.
std::uint64_t elapsed_milliseconds(std::chrono::nanoseconds elapsed);

// Whether a response record the page relayed is an RCL or GSL answer that its
// capture script turned into a record with a status outside 200 to 299 (a
// reference limit, a redirect, a server error). Such a record can never be
// accepted: the flow ends at once with "invalid_response" instead of waiting
// for its deadline.
bool is_refused_api_record(const nlohmann::json& capture, const CaptureRules& rules);

}  // namespace qv::site_flow
