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

// One direct lookup. Each phase either lets the lookup go on (nullopt) or
// answers how it ends.
class DirectLookup {
 public:
  DirectLookup(const LookupRequest& request, const DirectLookupOptions& options)
      : request_(request), options_(options) {}

  LookupOutcome run() {
    started_ = options_.started.value_or(SteadyClock::now());
    diagnostics_.stage = "selection";
    diagnostics_.failure_point = "prepare";
    if (auto ended = load_recipe()) return std::move(*ended);
    if (auto ended = choose_strategy()) return std::move(*ended);
    if (auto ended = admit_request()) return std::move(*ended);
    if (auto ended = start_execution()) return std::move(*ended);
    return run_request_cycle();
  }

 private:
  using Ended = std::optional<LookupOutcome>;

  // A fresh engine with the packaged recipes, and the carrier's recipe among
  // them (null when the carrier has none: the runtime then offers no strategy).
  Ended load_recipe() {
    engine_ = options_.new_engine ? options_.new_engine() : engine::new_recipe_engine();
    if (!engine_) return fail(LookupErrorCode::EngineUnavailable);
    recipes_ = engine::read_engine_global(*engine_, "QUOLVAT_PORTABLE_CARRIER_RECIPES");
    if (!recipes_) return fail(LookupErrorCode::EngineUnavailable);
    const std::string carrier(request_.carrier_text());
    recipe_ = nullptr;
    if (recipes_->is_object()) {
      auto it = recipes_->find(carrier);
      if (it != recipes_->end()) recipe_ = *it;
    }
    return std::nullopt;
  }

  // The recipe runtime's direct strategy for the recipe. None means this path
  // does not handle the carrier: the lookup ends not handled and a site flow
  // runs instead.
  Ended choose_strategy() {
    auto strategy = engine::call_engine_method(*engine_, kRuntime, "strategyForCapability",
                                               {recipe_, json(std::string(kCapability))});
    if (!strategy) return fail(LookupErrorCode::EngineUnavailable);
    if (strategy->is_null()) {
      engine_.reset();
      return LookupOutcome::not_handled();
    }
    if (!strategy->is_object() && !strategy->is_array()) return fail(LookupErrorCode::EngineUnavailable);
    auto parsed = parse_strategy(*strategy);
    if (!parsed) return fail(LookupErrorCode::EngineUnavailable);
    strategy_ = std::move(*strategy);
    strategy_id_ = std::move(parsed->id);
    return std::nullopt;
  }

  // What the recipe allows of this request before anything is sent: the
  // selection (carrier, strategy, query type) must be supported, the runtime
  // must accept the reference, and the recipe's security section must omit
  // credentials and deny redirects.
  Ended admit_request() {
    query_type_ = query_type_to_json(request_.query_type);
    auto selections = engine::call_engine_method(*engine_, kRuntime, "supportedSelections", {*recipes_});
    if (!selections) return fail(LookupErrorCode::EngineUnavailable);
    if (!selection_supported(selections->is_array() ? &*selections : nullptr, request_, strategy_id_, query_type_)) {
      return fail(LookupErrorCode::SelectionUnsupported);
    }

    auto reference = engine::call_engine_method_text(*engine_, kRuntime, "normalizeReference",
                                                     {recipe_, query_type_, json(request_.reference)});
    if (!reference) return fail(LookupErrorCode::EngineUnavailable);
    if (!*reference) return fail(LookupErrorCode::InvalidReference);
    worker_reference_ = std::move(**reference);

    auto parsed_recipe = parse_recipe(recipe_);
    if (!parsed_recipe) return fail(LookupErrorCode::EngineUnavailable);
    if (parsed_recipe->security.credentials != "omit" || parsed_recipe->security.redirects != "deny") {
      return fail(LookupErrorCode::RequestDenied);
    }
    security_ = std::move(parsed_recipe->security);
    return std::nullopt;
  }

  // The execution script's first transition for the recipe, strategy and
  // request. The recipes are dropped once it has them: the request cycle
  // works from the transition alone.
  Ended start_execution() {
    json start = json::object();
    start["recipe"] = recipe_;
    start["strategy"] = strategy_;
    start["request"] = json{{"queryType", query_type_},
                            {"workerReference", worker_reference_},
                            {"strategyId", strategy_id_}};
    auto transition = engine::call_engine_method(*engine_, kExecution, "start", {start});
    if (!transition) return fail(LookupErrorCode::RequestDenied);
    transition_ = std::move(*transition);
    recipe_ = nullptr;
    *recipes_ = nullptr;
    return std::nullopt;
  }

  // Executes the request each transition names and feeds the outcome back,
  // until a transition carries an error word or the envelope. The response
  // bodies stay outside the engine (kept_) until the envelope is assembled.
  LookupOutcome run_request_cycle() {
    DirectSession session{*engine_, request_, std::move(security_), started_, options_.send};
    json t = std::move(transition_);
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

  LookupOutcome fail(LookupErrorCode code) {
    engine_.reset();
    return LookupOutcome::failure(code, std::move(diagnostics_));
  }

  // The capture from the envelope with the kept bodies back in place and the
  // lookup's elapsed time.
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
  std::optional<json> recipes_;  // every packaged recipe, until the execution starts
  json recipe_ = nullptr;        // the carrier's recipe, until the execution starts
  json strategy_ = nullptr;
  std::string strategy_id_;
  json query_type_ = nullptr;
  std::string worker_reference_;
  Security security_;
  json transition_ = nullptr;  // the first transition, until the cycle takes it
  std::vector<json> kept_;
};

}  // namespace

LookupOutcome run_direct_lookup(const LookupRequest& request, const DirectLookupOptions& options) {
  return DirectLookup(request, options).run();
}

LookupOutcome run_direct_lookup(const LookupRequest& request) { return run_direct_lookup(request, {}); }

}  // namespace qv
