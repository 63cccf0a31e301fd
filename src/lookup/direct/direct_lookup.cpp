#include "lookup/direct/direct_lookup.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qv {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kCapability = "extension-direct-fetch";
constexpr std::string_view kRuntime = "QUOLVAT_PORTABLE_RECIPE_RUNTIME";
constexpr std::string_view kExecution = "QUOLVAT_DIRECT_EXECUTION";

// Moves the bodies of captures accepted since the last cycle out of the
// transition (each replaced by null) into `kept`.
void move_new_bodies(json& transition, std::vector<json>& kept) {
  if (!transition.is_object()) return;
  auto state = transition.find("state");
  if (state == transition.end() || !state->is_object()) return;
  auto captures = state->find("captures");
  if (captures == state->end() || !captures->is_array()) return;
  for (std::size_t i = kept.size(); i < captures->size(); ++i) {
    json& entry = (*captures)[i];
    json body = nullptr;
    if (entry.is_object()) {
      auto it = entry.find("body");
      if (it != entry.end()) body = std::move(*it);
      entry["body"] = nullptr;
    }
    kept.push_back(std::move(body));
  }
}

json event_for(const DirectExecution& result) {
  json event = json::object();
  if (auto* capture = std::get_if<EvidenceCapture>(&result)) {
    event["capture"] = evidence_capture_to_json(*capture);
  } else {
    const auto code = std::get<LookupErrorCode>(result);
    event["failure"] = lookup_error_word(code);
    event["fatal"] = code == LookupErrorCode::Timeout;
  }
  return event;
}

class DirectLookup {
 public:
  DirectLookup(const LookupRequest& request, const DirectLookupOptions& options)
      : request_(request), options_(options) {}

  LookupOutcome run() {
    // 1. The start and the diagnostics record.
    started_ = options_.started.value_or(SteadyClock::now());
    diagnostics_.stage = "selection";
    diagnostics_.failure_point = "prepare";

    // 2-3. The engine and the recipes.
    engine_ = options_.new_engine ? options_.new_engine() : engine::new_recipe_engine();
    if (!engine_) return fail(LookupErrorCode::EngineUnavailable);
    auto recipes = engine::read_engine_global(*engine_, "QUOLVAT_PORTABLE_CARRIER_RECIPES");
    if (!recipes) return fail(LookupErrorCode::EngineUnavailable);

    // 4. The carrier's recipe, or null.
    const std::string carrier(request_.carrier_text());
    json recipe = nullptr;
    if (recipes->is_object()) {
      auto it = recipes->find(carrier);
      if (it != recipes->end()) recipe = *it;
    }

    // 5. The direct strategy; none means a site flow runs instead.
    auto strategy = engine::call_engine_method(*engine_, kRuntime, "strategyForCapability",
                                               {recipe, json(std::string(kCapability))});
    if (!strategy) return fail(LookupErrorCode::EngineUnavailable);
    if (strategy->is_null()) {
      engine_.reset();
      return LookupOutcome::not_handled();
    }
    if (!strategy->is_object() && !strategy->is_array()) return fail(LookupErrorCode::EngineUnavailable);
    auto parsed_strategy = parse_strategy(*strategy);
    if (!parsed_strategy) return fail(LookupErrorCode::EngineUnavailable);

    // 6-8. The selection.
    const json query_type = query_type_to_json(request_.query_type);
    auto selections = engine::call_engine_method(*engine_, kRuntime, "supportedSelections", {*recipes});
    if (!selections) return fail(LookupErrorCode::EngineUnavailable);
    if (!selection_supported(selections->is_array() ? &*selections : nullptr, request_, parsed_strategy->id,
                             query_type)) {
      return fail(LookupErrorCode::SelectionUnsupported);
    }

    // 9. The worker reference.
    auto reference = engine::call_engine_method_text(*engine_, kRuntime, "normalizeReference",
                                                     {recipe, query_type, json(request_.reference)});
    if (!reference) return fail(LookupErrorCode::EngineUnavailable);
    if (!*reference) return fail(LookupErrorCode::InvalidReference);

    // 10. The recipe's security section.
    auto parsed_recipe = parse_recipe(recipe);
    if (!parsed_recipe) return fail(LookupErrorCode::EngineUnavailable);
    if (parsed_recipe->security.credentials != "omit" || parsed_recipe->security.redirects != "deny") {
      return fail(LookupErrorCode::RequestDenied);
    }

    // 11. The first transition.
    json start = json::object();
    start["recipe"] = recipe;
    start["strategy"] = *strategy;
    start["request"] = json{{"queryType", query_type},
                            {"workerReference", **reference},
                            {"strategyId", parsed_strategy->id}};
    auto transition = engine::call_engine_method(*engine_, kExecution, "start", {start});
    if (!transition) return fail(LookupErrorCode::RequestDenied);
    recipe = nullptr;
    *recipes = nullptr;

    // 12-13. The request cycle.
    DirectSession session{*engine_, request_, std::move(parsed_recipe->security), started_, options_.send};
    json t = std::move(*transition);
    for (;;) {
      if (t.is_object()) {
        auto error = t.find("error");
        if (error != t.end() && error->is_string()) {
          return fail(direct_error_code(error->get_ref<const std::string&>()));
        }
        if (t.contains("envelope")) return finish(t);
      }
      json spec_json = nullptr;
      if (t.is_object()) {
        auto it = t.find("spec");
        if (it != t.end()) spec_json = *it;
      }
      auto spec = parse_request_spec(spec_json);
      if (!spec) return fail(LookupErrorCode::RequestDenied);
      DirectExecution result = execute_direct_request(session, *spec, t, diagnostics_);
      json event = event_for(result);
      auto next = engine::call_engine_method(*engine_, kExecution, "advance", {t, event});
      if (!next) return fail(LookupErrorCode::RequestDenied);
      move_new_bodies(*next, kept_);
      t = std::move(*next);
    }
  }

 private:
  LookupOutcome fail(LookupErrorCode code) {
    engine_.reset();
    return LookupOutcome::failure(code, std::move(diagnostics_));
  }

  // 14. The envelope with the kept bodies back in place.
  LookupOutcome finish(json& transition) {
    engine_.reset();
    json envelope = std::move(transition["envelope"]);
    if (envelope.is_null()) envelope = json::object();
    if (!envelope.is_object()) return fail(LookupErrorCode::EngineUnavailable);
    auto captures = envelope.find("captures");
    if (captures == envelope.end() || !captures->is_array()) return fail(LookupErrorCode::EngineUnavailable);
    if (captures->size() < kept_.size()) return fail(LookupErrorCode::EngineUnavailable);
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      json& entry = (*captures)[i];
      if (!entry.is_object()) return fail(LookupErrorCode::EngineUnavailable);
      entry["body"] = std::move(kept_[i]);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started_).count();
    envelope["elapsedMs"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed));
    auto capture = parse_carrier_capture(envelope);
    if (!capture) return fail(LookupErrorCode::EngineUnavailable);
    return LookupOutcome::capture(std::move(*capture));
  }

  const LookupRequest& request_;
  const DirectLookupOptions& options_;
  SteadyClock::time_point started_{};
  LookupFailureDiagnostics diagnostics_;
  std::optional<engine::RecipeEngine> engine_;
  std::vector<json> kept_;
};

}  // namespace

LookupOutcome run_direct_lookup(const LookupRequest& request, const DirectLookupOptions& options) {
  return DirectLookup(request, options).run();
}

LookupOutcome run_direct_lookup(const LookupRequest& request) { return run_direct_lookup(request, {}); }

}  // namespace qv
