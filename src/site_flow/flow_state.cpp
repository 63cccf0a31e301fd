/*
 * Implements the shared helpers over the single Flow kept in Flows::slot: building a flow and its
 * first document, naming it, finding it by label, and reading its deadlines, stage and challenge
 * marks. Functions that take a Flows lock Flows::mutex themselves, except
 * note_flow_engine_failure; those handed a Flow expect the caller to hold that lock. Each settings
 * question reads the recipe or strategy JSON, and a missing member or a wrong type gives the
 * negative answer. The set-up helpers at the end only inspect JSON and need no flow.
 */
#include "site_flow/flow_state.hpp"

#include <algorithm>

#include "lookup/carrier_diagnostics.hpp"
#include "platform/shell.hpp"

namespace qv::site_flow {

using nlohmann::json;

FlowDocument initial_flow_document(const web::Url& start_url) {
  FlowDocument d;
  d.url = start_url;
  d.announced_origins.push_back(start_url.origin());
  return d;
}

Flow make_flow(std::string label, FlowEventSender events, FlowSettings settings, Clock::SteadyTime start,
               LookupDiagnostics& diagnostics, const Clock& clock) {
  Flow f;
  f.label = std::move(label);
  f.events = std::move(events);
  // With a budget of 90 s, a flow starting at t gets a deadline of t + 90 s; it reads the
  // parameter before settings is moved into the flow.
  f.deadline = start + settings.flow_budget;
  f.settings = std::move(settings);
  f.diagnostics = &diagnostics;
  f.clock = &clock;
  f.start = start;
  return f;
}

// Example: carrier "MSC" while the counter holds 3 gives "carrier-msc-3". fetch_add returns the
// old value, so concurrent callers get distinct numbers.
std::string take_flow_label(Flows& flows, std::string_view carrier) {
  std::string label = "carrier-";
  // Adding 32 lower-cases only ASCII A-Z; every other byte is kept as it is.
  for (char c : carrier) label.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  label.push_back('-');
  label += std::to_string(flows.label_counter.fetch_add(1));
  return label;
}

Flow* flow_for_label(Flows& flows, std::string_view label) {
  // There is only one slot, so an empty slot or a different label both give nullptr.
  if (!flows.slot || flows.slot->label != label) return nullptr;
  return &*flows.slot;
}

const Clock& SiteFlowApp::clock() const { return shell->clock(); }

void SiteFlowApp::record(std::string_view key, std::string_view event, std::string_view point) const {
  if (diagnostics) diagnostics->record_event(key, event, point);
}

// The diagnostics event is recorded whatever the settings are; only the stored stage-event list is
// gated and capped.
void push_stage_event(Flow& flow, std::string_view event, ChallengeResumeTarget stage) {
  if (flow.diagnostics) flow.diagnostics->record_event(flow.label, event, challenge_resume_target_word(stage));
  if (!native_challenge_resume_enabled(flow.settings) || flow.stage_events.size() >= kMaxStageEvents) return;
  std::uint64_t elapsed = 0;
  if (flow.clock) {
    auto since = flow.clock->steady_now() - flow.start;
    // Elapsed stays 0 without a clock or when the clock reads at or before the flow's start.
    if (since.count() > 0) elapsed = static_cast<std::uint64_t>(std::chrono::duration_cast<Millis>(since).count());
  }
  flow.stage_events.push_back(StageEvent{std::string(event), elapsed, stage});
}

// A resume deadline exists only after a resume was granted with no interrupted stage still
// recorded and no document challenged; once a list capture is held, it also needs
// resume_after_list. The value returned may itself be empty when no form deadline is set.
std::optional<Clock::SteadyTime> resume_stage_deadline(const Flow& flow) {
  const ContinuationState& c = flow.continuation;
  if (!native_challenge_resume_enabled(flow.settings) || c.resume_count == 0 || c.interrupted_stage ||
      has_challenged_document(flow) || (flow.list_capture && !c.resume_after_list)) {
    return std::nullopt;
  }
  return flow.form_deadline;
}

std::variant<Millis, LookupErrorCode> flow_time_left(Flows& flows, std::string_view label, const Clock& clock) {
  std::lock_guard lock(flows.mutex);
  const Flow* flow = flow_for_label(flows, label);
  // A missing flow is checked before cancellation, so a dropped flow always reads as timeout.
  if (!flow) return LookupErrorCode::Timeout;
  if (flow->cancelled) return LookupErrorCode::ChallengeRequired;
  Clock::SteadyTime limit = flow->deadline;
  // Example: deadline in 40 s, response deadline in 10 s and no resume deadline gives 10000 ms.
  if (flow->response_deadline) limit = std::min(limit, *flow->response_deadline);
  if (auto resume = resume_stage_deadline(*flow)) limit = std::min(limit, *resume);
  auto now = clock.steady_now();
  // A passed limit gives zero rather than an error code.
  if (limit <= now) return Millis{0};
  return std::chrono::duration_cast<Millis>(limit - now);
}

std::optional<Millis> challenge_reveal_delay(const FlowSettings& settings) {
  // contains() is checked first because const operator[] on a missing key is undefined in
  // nlohmann::json.
  const json* carrier = settings.recipe.is_object() && settings.recipe.contains("carrier")
                            ? &settings.recipe["carrier"]
                            : nullptr;
  if (carrier && carrier->is_string() && carrier->get_ref<const std::string&>() == "WHL") return std::nullopt;
  return settings.reveal_delay;
}

namespace {

// strategy.page.<key> is exactly the text `word`.
bool page_setting_is(const FlowSettings& settings, const char* key, std::string_view word) {
  if (!settings.strategy.is_object()) return false;
  auto page = settings.strategy.find("page");
  if (page == settings.strategy.end() || !page->is_object()) return false;
  auto value = page->find(key);
  return value != page->end() && value->is_string() && value->get_ref<const std::string&>() == word;
}

}  // namespace

bool native_challenge_resume_enabled(const FlowSettings& settings) {
  return page_setting_is(settings, "nativeChallengeResume", "interrupted-stage-twice");
}

bool native_challenge_resubmit_enabled(const FlowSettings& settings) {
  return page_setting_is(settings, "nativeChallengeResubmit", "once-on-form-return");
}

// True when any document of the flow is marked challenged.
bool has_challenged_document(const Flow& flow) {
  return std::any_of(flow.documents.begin(), flow.documents.end(),
                     [](const auto& entry) { return entry.second.challenged; });
}

const std::pair<const std::string, FlowDocument>* next_flow_document(const Flow& flow, const std::string* after) {
  // upper_bound finds the first key strictly after `after`, so callers can walk the map by passing
  // back the previous key without holding an iterator.
  auto it = after ? flow.documents.upper_bound(*after) : flow.documents.begin();
  return it == flow.documents.end() ? nullptr : &*it;
}

const std::pair<const std::string, FlowDocument>* first_challenged_document(const Flow& flow) {
  for (const auto* d = next_flow_document(flow); d != nullptr; d = next_flow_document(flow, &d->first)) {
    if (d->second.challenged) return d;
  }
  return nullptr;
}

ChallengeResumeTarget current_stage(const Flow& flow) {
  // A held list capture wins over the submitted mark.
  if (flow.list_capture) return ChallengeResumeTarget::DetailNavigation;
  return flow.submitted ? ChallengeResumeTarget::List : ChallengeResumeTarget::FormSubmit;
}

void request_flow_cancel(Flows& flows, std::string_view request_id, std::string_view webview_label) {
  std::lock_guard lock(flows.mutex);
  Flow* flow = flow_for_label(flows, request_id);
  // The cancel must come from a webview the flow owns; the stopped check makes repeated requests
  // do nothing.
  if (!flow || flow->stopped || flow->documents.find(std::string(webview_label)) == flow->documents.end()) return;
  push_stage_event(*flow, "cancelled", current_stage(*flow));
  // The send result is ignored, so the flow is marked cancelled and stopped even if the event
  // could not be delivered.
  flow->events.send(FlowEvent{flow->label, event::Cancel{}});
  flow->cancelled = true;
  flow->stopped = true;
}

void note_flow_engine_failure(Flows& flows, std::string_view label, std::uint64_t failures_before) {
  const engine::EngineFailures& failures = engine::engine_failures_on_this_thread();
  // An unchanged count means this thread noted no engine failure since `failures_before` was read.
  // This function does not take the lock.
  if (failures.count == failures_before) return;
  if (Flow* flow = flow_for_label(flows, label)) flow->engine_failure = failures.last;
}

bool flow_challenge_pending(Flows& flows, std::string_view label) {
  std::lock_guard lock(flows.mutex);
  const Flow* flow = flow_for_label(flows, label);
  if (!flow || flow->stopped || !has_challenged_document(*flow)) return false;
  // Pending means a reveal delay is not configured, or the challenge window has already been
  // revealed.
  return !challenge_reveal_delay(flow->settings) || flow->revealed_label.has_value();
}

bool flow_window_live(Flows& flows, std::string_view label, const Clock& clock) {
  std::lock_guard lock(flows.mutex);
  const Flow* flow = flow_for_label(flows, label);
  // The deadline is exclusive: at exactly the deadline the window is no longer live.
  return flow && !flow->stopped && clock.steady_now() < flow->deadline;
}

bool strategy_allows_query(const json& selections, const json& strategy, const json& query_type) {
  if (!selections.is_array()) return false;
  const json strategy_id = strategy.is_object() && strategy.contains("id") ? strategy["id"] : json();
  // Without this guard, a strategy with no id would compare as null and match entries whose
  // strategyId is null.
  const bool has_id = strategy.is_object() && strategy.contains("id");
  for (const json& entry : selections) {
    if (!entry.is_object()) continue;
    auto id = entry.find("strategyId");
    if (id == entry.end() || !has_id || *id != strategy_id) continue;
    auto capture_only = entry.find("captureOnly");
    // Entries marked captureOnly never grant a query, even when their types list it.
    if (capture_only != entry.end() && capture_only->is_boolean() && capture_only->get<bool>()) continue;
    auto types = entry.find("queryTypes");
    if (types == entry.end() || !types->is_array()) continue;
    if (std::find(types->begin(), types->end(), query_type) != types->end()) return true;
  }
  return false;
}

bool has_cma_reference_form_hook(const json& actions) {
  if (!actions.is_array()) return false;
  return std::any_of(actions.begin(), actions.end(), [](const json& a) {
    if (!a.is_object()) return false;
    auto hook = a.find("hookId");
    return hook != a.end() && hook->is_string() && hook->get_ref<const std::string&>() == "cma-reference-form";
  });
}

bool is_same_document_press(const std::optional<json>& detail_stage) {
  if (!detail_stage || !detail_stage->is_object()) return false;
  auto appears = detail_stage->find("appearsIn");
  // appearsIn must be exactly the one-element array ["same-document"]; any extra element fails.
  if (appears == detail_stage->end() || *appears != json::array({"same-document"})) return false;
  auto reach = detail_stage->find("reach");
  if (reach == detail_stage->end() || !reach->is_object()) return false;
  auto op = reach->find("op");
  return op != reach->end() && op->is_string() && op->get_ref<const std::string&>() == "press";
}

std::optional<std::vector<std::string>> read_allowed_page_origins(const json& recipe) {
  if (!recipe.is_object()) return std::nullopt;
  auto security = recipe.find("security");
  if (security == recipe.end() || !security->is_object()) return std::nullopt;
  auto list = security->find("allowedPageOrigins");
  if (list == security->end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& item : *list) {
    // Any single refused item rejects the whole list. An empty array gives an empty list, not
    // nullopt.
    if (!item.is_string()) return std::nullopt;
    const std::string& text = item.get_ref<const std::string&>();
    if (text.find('*') != std::string::npos) return std::nullopt;
    auto url = web::parse_url(text);
    // The text must equal the origin computed from its own parse, so only a bare https origin
    // without credentials passes.
    if (!url || url->scheme() != "https" || url->has_credentials() ||
        url->origin() != text) {
      return std::nullopt;
    }
    out.push_back(text);
  }
  return out;
}

const json* page_executor_binds(const json& bindings, const json& recipe, const json& strategy,
                                const json& query_type) {
  if (!bindings.is_array()) return nullptr;
  // A missing or non-object member reads as null, which is then compared with the binding's fields
  // like any other value.
  auto member = [](const json& object, const char* key) -> json {
    if (!object.is_object()) return json();
    auto it = object.find(key);
    return it == object.end() ? json() : *it;
  };
  const json recipe_id = member(recipe, "id");
  const json strategy_id = member(strategy, "id");
  for (const json& entry : bindings) {
    if (!entry.is_object()) continue;
    auto r = entry.find("recipeId");
    auto m = entry.find("methodId");
    auto q = entry.find("queryType");
    if (r == entry.end() || m == entry.end() || q == entry.end()) continue;
    // The returned pointer points into `bindings` and is valid only while that array lives
    // unchanged.
    if (*r == recipe_id && *m == strategy_id && *q == query_type) return &entry;
  }
  return nullptr;
}

std::vector<StageEvent> clone_stage_events(const Flow& flow) { return flow.stage_events; }

std::optional<std::vector<std::string>> clone_popup_origin_counts(const Flow& flow) {
  return flow.popup.popup_open_origins;
}

std::map<std::string, std::uint16_t> clone_new_window_rejected(const Flow& flow) {
  return flow.popup.new_window_rejected;
}

// Resetting destroys the Flow, and with it the flow's event sender.
void drop_flow(std::optional<Flow>& slot) { slot.reset(); }

}  // namespace qv::site_flow
