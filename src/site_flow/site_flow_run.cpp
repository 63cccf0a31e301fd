#include "site_flow/site_flow_run.hpp"

#include <algorithm>

#include "engine/recipe_engine.hpp"
#include "lookup/advertisement.hpp"
#include "site_flow/capture_judging.hpp"
#include "site_flow/carrier_window.hpp"
#include "site_flow/document_port.hpp"
#include "site_flow/site_cleanup.hpp"
#include "site_flow/window_ops.hpp"

namespace qv::site_flow {

namespace {

using nlohmann::json;
using engine::JsonArgs;
using Judgement = std::variant<CarrierCapture, LookupErrorCode>;

constexpr std::string_view kRecipes = "QUOLVAT_PORTABLE_CARRIER_RECIPES";
constexpr std::string_view kRecipeRuntime = "QUOLVAT_PORTABLE_RECIPE_RUNTIME";
constexpr std::string_view kConfigs = "QUOLVAT_CARRIER_CONFIGS";
constexpr std::string_view kSiteFlowCapability = "extension-site-flow-capture";

const json& member(const json& value, std::string_view key) {
  static const json kNull;
  if (!value.is_object()) return kNull;
  const auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

std::optional<std::uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

LookupOutcome setup_failure(LookupErrorCode code) {
  LookupFailureDiagnostics diagnostics;
  diagnostics.stage = "selection";
  diagnostics.failure_point = "prepare";
  return LookupOutcome::failure(code, std::move(diagnostics));
}

// The containers of the IAL history pages the flow set out to read.
std::vector<std::string> history_containers(const Flow& flow) {
  std::vector<std::string> containers;
  for (const auto& link : flow.ial_history_links) containers.push_back(link.container_no);
  return containers;
}

Judgement judge(const FlowSettings& settings, const json& capture, std::chrono::nanoseconds elapsed,
                std::vector<std::string> containers) {
  CaptureRules rules = capture_rules(settings);
  rules.history_containers = std::move(containers);
  if (settings.carrier == "WHL") return validate_whl_captures(rules, capture, elapsed);
  return validate_site_flow_captures(capture, rules, elapsed);
}

// The error word of a failure point the page hooks or the message handling
// recorded.
LookupErrorCode failure_point_error(FailurePoint point) {
  switch (point) {
    case FailurePoint::UrlMismatch:
      return LookupErrorCode::InvalidResponse;
    case FailurePoint::OriginDenied:
    case FailurePoint::SchemeDenied:
    case FailurePoint::UserinfoDenied:
      return LookupErrorCode::RequestDenied;
    case FailurePoint::Deadline:
      return LookupErrorCode::Timeout;
    case FailurePoint::ScriptInstall:
      return LookupErrorCode::SiteWindowUnavailable;
    default:
      return LookupErrorCode::InvalidResponse;
  }
}

// The run's working record: how far the site got and what it was doing.
struct RunState {
  std::string label;
  std::string stage = "first_page";
  std::string step = "begin";
  bool window_shown = false;
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> byte_length;
};

class FlowRun {
 public:
  FlowRun(const SiteFlowApp& app, std::shared_ptr<const FlowSettings> settings,
          std::shared_ptr<LookupProgress> progress, const PollPass& poll)
      : app_(app), clock_(app.clock()), settings_(std::move(settings)), progress_(std::move(progress)), poll_(poll) {}

  LookupOutcome run();

 private:
  // A flow ends with a judged capture or an error word.
  using Answer = Judgement;

  void record(std::string_view event, std::string_view point) const { app_.record(state_.label, event, point); }
  bool cancelled() const { return progress_ && progress_cancelled(*progress_); }
  void add_stages(const std::vector<std::string>& words) const {
    if (progress_) add_progress_stages(*progress_, words);
  }
  std::chrono::nanoseconds elapsed() const { return clock_.steady_now() - start_; }

  // Under the lock: a failure point ends the run; else the deadline is taken
  // over. With `progress` also the Flow's progress words.
  bool read_flow(bool progress);
  std::optional<Answer> loop();
  std::optional<Answer> reveal();
  std::optional<Answer> handle(FlowEvent event);
  LookupOutcome finish(WindowLease& lease, Answer answer);
  Answer timeout_answer();
  Answer operation_failed(LookupErrorCode error);

  const SiteFlowApp app_;
  const Clock& clock_;
  std::shared_ptr<const FlowSettings> settings_;
  std::shared_ptr<LookupProgress> progress_;
  const PollPass& poll_;
  FlowRunContext context_;
  Clock::SteadyTime start_{};
  RunState state_;
  std::optional<FlowEventReceiver> events_;
  bool opened_ = false;  // the carrier window was opened
};

bool FlowRun::read_flow(bool progress) {
  std::lock_guard lock(app_.flows->mutex);
  if (!app_.flows->slot) return false;
  Flow& flow = *app_.flows->slot;
  if (flow.failure_point) return true;
  context_.deadline = flow.deadline;
  if (progress && !flow.progress_words.empty()) {
    add_stages(flow.progress_words);
    state_.stage = flow.progress_words.back();
  }
  return false;
}

std::optional<FlowRun::Answer> FlowRun::reveal() {
  std::optional<std::string> candidate;
  {
    std::lock_guard lock(app_.flows->mutex);
    Flow* flow = flow_for_label(*app_.flows, state_.label);
    if (!flow || flow->stopped) return std::nullopt;
    const auto delay = challenge_reveal_delay(flow->settings);
    if (!delay || !flow->challenge_first_seen || flow->revealed_label) return std::nullopt;
    if (!flow->revealed && clock_.steady_now() < *flow->challenge_first_seen + *delay) return std::nullopt;
    const auto* first = first_challenged_document(*flow);
    if (!first) return std::nullopt;
    candidate = first->first;
    flow->revealed_label = candidate;
    flow->revealed = true;
  }
  state_.step = "show_challenge";
  record("show_requested", "challenge_reveal");
  if (auto error = show_challenge_window(context_, *candidate)) return operation_failed(*error);
  record("show_completed", "challenge_reveal");
  focus_challenge_window(context_, *candidate);
  state_.window_shown = true;
  std::lock_guard lock(app_.flows->mutex);
  if (app_.flows->slot) push_stage_event(*app_.flows->slot, "window_shown", current_stage(*app_.flows->slot));
  return std::nullopt;
}

std::optional<FlowRun::Answer> FlowRun::handle(FlowEvent event) {
  if (event.label != state_.label) return Answer(LookupErrorCode::InvalidResponse);
  return std::visit(
      [&](auto& body) -> std::optional<Answer> {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, event::Capture>) {
          record("result_collected", "capture_packet");
          state_.stage = "result_collection";
          state_.step = "capture";
          const auto status = non_negative_integer(member(body.capture, "status"));
          if (status && *status <= 65535) state_.status = static_cast<std::uint16_t>(*status);
          if (body.capture.is_object() && body.capture.contains("payload")) {
            state_.byte_length = payload_text_length(body.capture["payload"]);
          }
          std::vector<std::string> containers;
          {
            std::lock_guard lock(app_.flows->mutex);
            if (const Flow* flow = flow_for_label(*app_.flows, state_.label)) containers = history_containers(*flow);
          }
          return judge(*settings_, body.capture, elapsed(), std::move(containers));
        } else if constexpr (std::is_same_v<T, event::ShowChallenge>) {
          state_.step = "show_challenge";
          if (auto error = show_challenge_window(context_, body.window)) return operation_failed(*error);
          state_.window_shown = true;
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, event::HideWindow>) {
          bool challenged = true;
          {
            std::lock_guard lock(app_.flows->mutex);
            Flow* flow = flow_for_label(*app_.flows, state_.label);
            if (!flow || flow->revealed_label) return std::nullopt;
            challenged = has_challenged_document(*flow);
          }
          if (!challenged && !hide_flow_window(context_, body.window)) {
            std::lock_guard lock(app_.flows->mutex);
            if (app_.flows->slot) push_stage_event(*app_.flows->slot, "window_hidden", current_stage(*app_.flows->slot));
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, event::Navigate>) {
          state_.step = "navigate";
          if (auto error = navigate_flow_window(context_, body.window, body.url)) return operation_failed(*error);
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, event::PageGone>) {
          state_.step = "page_failed";
          return Answer(LookupErrorCode::InvalidResponse);
        } else if constexpr (std::is_same_v<T, event::Cancel> || std::is_same_v<T, event::ResumeLimit>) {
          return Answer(LookupErrorCode::ChallengeRequired);
        } else {
          return std::nullopt;  // ChildWindow, Wake: the next pass reads the Flow again
        }
      },
      event.body);
}

FlowRun::Answer FlowRun::timeout_answer() {
  state_.step = receive_timeout_stage(*app_.flows, state_.label, clock_);
  record("timeout_fired", state_.step);
  return finish_with_held_captures(app_, state_.label, elapsed());
}

// The deadline passing while a poll pass or a window operation was out is
// the flow running out of time like any other: a challenge seen or a list
// held still decides the answer, not the moment the deadline fell on.
FlowRun::Answer FlowRun::operation_failed(LookupErrorCode error) {
  if (error == LookupErrorCode::Timeout && clock_.steady_now() >= context_.deadline) return timeout_answer();
  return Answer(error);
}

std::optional<FlowRun::Answer> FlowRun::loop() {
  while (true) {
    if (cancelled()) return Answer(LookupErrorCode::ChallengeRequired);
    if (read_flow(false)) return std::nullopt;  // a failure point: the end reads it

    auto left = flow_time_left(*app_.flows, state_.label, clock_);
    if (auto* code = std::get_if<LookupErrorCode>(&left)) return Answer(*code);
    if (std::get<Millis>(left) <= Millis::zero()) return timeout_answer();

    state_.step = "poll";
    if (auto error = poll_(context_)) return operation_failed(*error);

    if (read_flow(true)) return std::nullopt;
    if (auto ended = reveal()) return ended;

    state_.step = "receive";
    left = flow_time_left(*app_.flows, state_.label, clock_);
    if (auto* code = std::get_if<LookupErrorCode>(&left)) return Answer(*code);
    const Millis remaining = std::get<Millis>(left);
    if (remaining <= Millis::zero()) return timeout_answer();

    auto received = events_->recv_until(clock_, clock_.steady_now() + std::min(remaining, kReceivePass));
    if (auto* event = std::get_if<FlowEvent>(&received)) {
      if (auto ended = handle(std::move(*event))) return ended;
    } else if (std::holds_alternative<RecvDisconnected>(received)) {
      return finish_with_held_captures(app_, state_.label, elapsed());
    }
  }
}

LookupOutcome FlowRun::finish(WindowLease& lease, Answer answer) {
  LookupFailureDiagnostics diagnostics;
  {
    std::lock_guard lock(app_.flows->mutex);
    Flow* flow = app_.flows->slot ? &*app_.flows->slot : nullptr;
    if (flow && flow->failure_point) {
      if (!flow->progress_words.empty()) state_.stage = flow->progress_words.back();
      state_.step = std::string(failure_point_word(*flow->failure_point));
      answer = failure_point_error(*flow->failure_point);
      switch (*flow->failure_point) {
        case FailurePoint::UrlMismatch:
          diagnostics.url_mismatch = flow->url_mismatch;
          break;
        case FailurePoint::OriginDenied:
        case FailurePoint::UserinfoDenied:
          diagnostics.denied_origin = flow->denied_origin;
          break;
        case FailurePoint::SchemeDenied:
          diagnostics.denied_origin = flow->denied_origin;
          diagnostics.denied_scheme = flow->denied_scheme;
          break;
        default:
          break;
      }
    }
  }
  const auto* code = std::get_if<LookupErrorCode>(&answer);
  if (!code) {
    add_stages({"result_collection"});
  } else {
    const bool refine = state_.step == "receive" || state_.step == "page_failed" || state_.step == "form_deadline" ||
                        state_.step == "form_unavailable" ||
                        (state_.step == "poll" && *code == LookupErrorCode::Timeout);
    if (refine) {
      std::lock_guard lock(app_.flows->mutex);
      if (app_.flows->slot) {
        const Flow& flow = *app_.flows->slot;
        if (has_challenged_document(flow)) {
          state_.step = "challenge";
        } else if (state_.step != "form_deadline" && flow.form_progress) {
          if (*flow.form_progress == FormProgressPoint::AfterClick && *code == LookupErrorCode::Timeout) {
            // One test for a started child window, whether or not it was built.
            state_.step = flow.child_window_number > 0 ? "receive" : "popup_missing";
          } else {
            state_.step = std::string(form_progress_word(*flow.form_progress));
          }
        }
      }
    }
  }
  std::optional<std::string> engine_failure;
  {
    std::lock_guard lock(app_.flows->mutex);
    if (const Flow* flow = flow_for_label(*app_.flows, state_.label)) {
      engine_failure = flow->engine_failure;
      diagnostics.stage_events = clone_stage_events(*flow);
      if (native_challenge_resubmit_enabled(flow->settings)) {
        diagnostics.challenge_resubmitted = flow->challenge_resubmitted;
      }
      const bool counted = flow->popup.new_window_requests > 0 || flow->popup.popup_open_calls.value_or(0) > 0;
      if (opened_ || counted) diagnostics.popup = flow->popup;
    }
  }
  const bool timed_out = code && *code == LookupErrorCode::Timeout;
  record(timed_out ? "timeout_fired" : "flow_return", state_.step);
  record("close_requested", code ? std::string_view(state_.step) : std::string_view("run_result_captured"));

  std::shared_ptr<SiteCleanup> cleanup = cleanup_flow_windows(lease);
  record("cleanup_return", cleanup_status_word(read_cleanup_status(*cleanup)));

  LookupOutcome outcome;
  if (!code) {
    outcome = LookupOutcome::capture(std::get<CarrierCapture>(std::move(answer)));
  } else {
    diagnostics.stage = state_.stage;
    diagnostics.failure_point = state_.step;
    diagnostics.status = state_.status;
    diagnostics.byte_length = state_.byte_length;
    diagnostics.window_shown = state_.window_shown;
    outcome = LookupOutcome::failure(*code, std::move(diagnostics));
  }
  outcome.cleanup = std::move(cleanup);
  outcome.engine_failure = std::move(engine_failure);
  return outcome;
}

LookupOutcome FlowRun::run() {
  state_.label.clear();
  context_.app = app_;
  context_.progress = progress_;
  start_ = clock_.steady_now();
  {
    std::lock_guard lock(app_.flows->mutex);
    if (app_.flows->slot) {
      LookupFailureDiagnostics diagnostics;
      diagnostics.stage = "first_page";
      diagnostics.failure_point = "begin";
      return LookupOutcome::failure(LookupErrorCode::SiteBusy, std::move(diagnostics));
    }
    state_.label = take_flow_label(*app_.flows, settings_->carrier);
    auto [sender, receiver] = make_channel<FlowEvent>();
    app_.flows->slot.emplace(make_flow(state_.label, std::move(sender), *settings_, start_, *app_.diagnostics, clock_));
    events_.emplace(std::move(receiver));
  }
  context_.deadline = start_ + settings_->flow_budget;
  WindowLease lease(context_, state_.label);

  std::optional<Answer> answer;
  state_.step = "open";
  if (cancelled()) {
    answer = Answer(LookupErrorCode::ChallengeRequired);
  } else if (auto error = open_flow_window(context_, state_.label, settings_, start_)) {
    answer = Answer(*error);
  } else {
    opened_ = true;
    state_.window_shown = settings_->carrier == "WHL";
    if (clock_.steady_now() >= start_ + settings_->flow_budget) {
      record("timeout_fired", "open_deadline");
      answer = Answer(LookupErrorCode::Timeout);
    } else {
      add_stages({"first_page"});
      answer = loop();
    }
  }
  return finish(lease, answer.value_or(Answer(LookupErrorCode::InvalidResponse)));
}

}  // namespace

std::string receive_timeout_stage(Flows& flows, const std::string& label, const Clock& clock) {
  std::lock_guard lock(flows.mutex);
  const Flow* flow = flow_for_label(flows, label);
  if (!flow) return "receive";
  if (has_challenged_document(*flow)) return "challenge";
  if (const auto resume = resume_stage_deadline(*flow); resume && clock.steady_now() >= *resume) {
    return "form_deadline";
  }
  if (flow->form_progress) {
    switch (*flow->form_progress) {
      case FormProgressPoint::FormWait:
        return "form_wait";
      case FormProgressPoint::ClickWait:
        return "click_wait";
      case FormProgressPoint::AfterClick:
        return flow->child_window_number > 0 ? "receive" : "popup_missing";
    }
  }
  if (!flow->submitted && !flow->challenge_deadline) {
    const auto document = flow->documents.find(label);
    if (document == flow->documents.end()) return "window_unknown";
    if (!document->second.load_finished) return "document_load_timeout";
    if (!document->second.bound) return "document_ready_timeout";
    const json& actions = member(member(flow->settings.strategy, "page"), "actions");
    const bool has_actions = !(actions.is_array() && actions.empty());
    return has_actions ? "form_deadline" : "receive";
  }
  return "receive";
}

std::variant<CarrierCapture, LookupErrorCode> finish_with_held_captures(const SiteFlowApp& app,
                                                                        const std::string& label,
                                                                        std::chrono::nanoseconds elapsed) {
  // Copied under the lock; judged after it is released, so the page hooks and
  // the document port are not held up while the engine works.
  json held;
  std::shared_ptr<const FlowSettings> settings;
  std::vector<std::string> containers;
  {
    std::lock_guard lock(app.flows->mutex);
    const Flow* flow = flow_for_label(*app.flows, label);
    if (!flow) return LookupErrorCode::Timeout;
    const bool pending = has_challenged_document(*flow);
    if (challenge_reveal_delay(flow->settings)) {
      if (pending && !flow->list_capture) return LookupErrorCode::ChallengeRequired;
    } else if (pending) {
      return LookupErrorCode::ChallengeRequired;
    }
    if (!flow->list_capture) {
      return flow->challenge_deadline ? LookupErrorCode::ChallengeRequired : LookupErrorCode::Timeout;
    }
    if (flow->settings.carrier == "HLC") app.record(label, "host_capture_fallback", "list_only_deadline");
    held = json{{"list", *flow->list_capture},
                {"detail", clone_optional_json(flow->detail_capture)},
                {"histories", json(flow->history_captures)}};
    settings = std::make_shared<const FlowSettings>(flow->settings);
    containers = history_containers(*flow);
  }
  CaptureRules rules = capture_rules(*settings);
  rules.history_containers = std::move(containers);
  return validate_site_flow_captures(held, rules, elapsed);
}

std::variant<FlowSettings, LookupOutcome> prepare_site_flow(const LookupRequest& request,
                                                            const engine::EngineOptions& engine_options) {
  const std::string carrier(request.carrier_text());
  const json query_type = query_type_to_json(request.query_type);
  const InstalledAdvertisement advertisement = load_installed_advertisement();

  bool routed = false;
  for (const auto& route : member(advertisement, "routes")) {
    if (member(route, "carrier") == carrier && member(route, "execution") == "native-window") routed = true;
  }
  if (!routed) return LookupOutcome::not_handled();
  if (find_native_route(advertisement, carrier, query_type) != std::optional<std::string>("native-window")) {
    return setup_failure(LookupErrorCode::SelectionUnsupported);
  }

  auto engine = engine::new_site_flow_engine(engine_options);
  if (!engine) return setup_failure(LookupErrorCode::EngineUnavailable);
  const auto recipes = engine::read_engine_global(*engine, kRecipes);
  if (!recipes) return setup_failure(LookupErrorCode::EngineUnavailable);
  const json recipe = member(*recipes, carrier);
  const auto strategy =
      engine::call_engine_method(*engine, kRecipeRuntime, "strategyForCapability", JsonArgs{recipe, kSiteFlowCapability});
  if (!strategy) return setup_failure(LookupErrorCode::EngineUnavailable);
  const auto selections = engine::call_engine_method(*engine, kRecipeRuntime, "supportedSelections",
                                                     JsonArgs{json{{carrier, recipe}}});
  if (!selections) return setup_failure(LookupErrorCode::EngineUnavailable);
  if (!strategy_allows_query(*selections, *strategy, query_type)) {
    return setup_failure(LookupErrorCode::SelectionUnsupported);
  }
  const auto reference = engine::call_engine_method(*engine, kRecipeRuntime, "normalizeReference",
                                                    JsonArgs{recipe, query_type, request.reference});
  if (!reference) return setup_failure(LookupErrorCode::EngineUnavailable);
  if (!reference->is_string()) return setup_failure(LookupErrorCode::InvalidReference);
  const json& page = member(*strategy, "page");
  const json& start_template = member(page, "startUrl");
  if (!start_template.is_string()) return setup_failure(LookupErrorCode::RequestDenied);
  const auto start_text =
      engine::build_site_flow_url(*engine, start_template.get<std::string>(), reference->get<std::string>());
  if (!start_text) return setup_failure(LookupErrorCode::EngineUnavailable);
  const auto origin_ok =
      engine::call_engine_method_flag(*engine, kRecipeRuntime, "matchesPageOrigin", JsonArgs{recipe, *start_text});
  if (!origin_ok) return setup_failure(LookupErrorCode::EngineUnavailable);
  if (!*origin_ok) return setup_failure(LookupErrorCode::RequestDenied);
  auto start_url = web::parse_url(*start_text);
  if (!start_url || start_url->scheme() != "https" || start_url->has_credentials()) {
    return setup_failure(LookupErrorCode::RequestDenied);
  }

  const auto configs = engine::read_engine_global(*engine, kConfigs);
  if (!configs) return setup_failure(LookupErrorCode::EngineUnavailable);
  const json& site = member(member(*configs, carrier), "siteFlow");
  const auto response_ms = non_negative_integer(member(site, "responseTimeoutMs"));
  const auto form_ms = non_negative_integer(member(site, "formReadyTimeoutMs"));
  if (!response_ms || !form_ms) return setup_failure(LookupErrorCode::EngineUnavailable);

  const auto declared = engine::call_detail_stage(*engine, *strategy);
  if (!declared) return setup_failure(LookupErrorCode::EngineUnavailable);
  std::optional<json> detail_stage = *declared;
  if (has_cma_reference_form_hook(member(page, "actions")) && !is_same_document_press(detail_stage)) {
    return setup_failure(LookupErrorCode::SelectionUnsupported);
  }
  if (carrier == "HLC" || carrier == "IAL") {
    const json& captures = member(page, "captures");
    if (!captures.is_array() || captures.size() < 2 || captures.size() > 3) {
      return setup_failure(LookupErrorCode::SelectionUnsupported);
    }
    detail_stage = json{{"listSlot", member(captures[0], "slot")},
                        {"detailSlot", member(captures[1], "slot")},
                        {"historySlot", captures.size() == 3 ? member(captures[2], "slot") : json()}};
  }
  auto origins = read_allowed_page_origins(recipe);
  if (!origins) return setup_failure(LookupErrorCode::RequestDenied);

  const json* binding = page_executor_binds(member(member(advertisement, "pageExecutor"), "bindings"), recipe,
                                            *strategy, query_type);
  if (!binding) return setup_failure(LookupErrorCode::SelectionUnsupported);
  const json& validator_list = member(*binding, "validators");
  if (!validator_list.is_array()) return setup_failure(LookupErrorCode::SelectionUnsupported);
  std::vector<std::string> validators;
  for (const auto& item : validator_list) {
    if (!item.is_string()) return setup_failure(LookupErrorCode::SelectionUnsupported);
    validators.push_back(item.get<std::string>());
  }

  std::optional<Millis> reveal_delay;
  const json& reveal = member(page, "nativeChallengeReveal");
  if (!reveal.is_null()) {
    const auto after = non_negative_integer(member(reveal, "afterMs"));
    if (!reveal.is_object() || !after || *after < 1000 || *after > 60000) {
      return setup_failure(LookupErrorCode::SelectionUnsupported);
    }
    // The host reveals at the first pass after the challenge was seen.
    reveal_delay = Millis::zero();
  }

  FlowSettings settings;
  settings.carrier = carrier;
  settings.reference = reference->get<std::string>();
  settings.input_reference = request.reference;
  settings.start_url = std::move(*start_url);
  settings.allowed_page_origins = std::move(*origins);
  settings.validators = std::move(validators);
  settings.flow_budget = Millis(std::min<std::uint64_t>(*response_ms, kMaxFlowBudget.count()));
  settings.reveal_delay = reveal_delay;
  settings.recipe = recipe;
  settings.strategy = *strategy;
  settings.query_type = query_type;
  settings.detail_stage = std::move(detail_stage);
  settings.form_ready_ms = *form_ms;
  settings.engine = engine_options;
  return settings;
}

LookupOutcome run_prepared_site_flow(const SiteFlowApp& app, FlowSettings settings,
                                     const std::shared_ptr<LookupProgress>& progress, const PollPass& poll) {
  FlowRun run(app, std::make_shared<const FlowSettings>(std::move(settings)), progress, poll);
  return run.run();
}

LookupOutcome run_site_flow_lookup(const SiteFlowApp& app, const LookupRequest& request,
                                   const std::shared_ptr<LookupProgress>& progress, const PollPass& poll) {
  auto prepared = prepare_site_flow(request);
  if (auto* outcome = std::get_if<LookupOutcome>(&prepared)) return std::move(*outcome);
  return run_prepared_site_flow(app, std::get<FlowSettings>(std::move(prepared)), progress, poll);
}

LookupOutcome run_site_flow_lookup(const SiteFlowApp& app, const LookupRequest& request,
                                   const std::shared_ptr<LookupProgress>& progress) {
  return run_site_flow_lookup(app, request, progress, poll_flow_documents);
}

std::optional<std::uint64_t> payload_text_length(const std::optional<json>& value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get_ref<const std::string&>().size();
  return to_compact_json(*value).size();
}

}  // namespace qv::site_flow
