/*
 * Handles the two capture messages a carrier page sends during a site flow. A "dom" result goes
 * either to the response path, when the flow has no detail stage, or to the slot path. In the slot
 * path, a fresh engine's validateTargetDomCapture names the slot the capture fills: list, miss,
 * direct, detail or history. A "whl" message walks WHL's list, detail and movement pages in that
 * order, checking each page with the WHL script and navigating to the next URL it computes. All
 * progress lives in the Flow (held captures, IAL history links, WHL stage and deadlines), and a
 * Capture event sent through send_capture stops the flow.
 */
#include "site_flow/capture_messages.hpp"

#include <algorithm>

#include "engine/recipe_engine.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "site_flow/capture_judging.hpp"
#include "site_flow/capture_url.hpp"
#include "site_flow/url_equivalence.hpp"
#include "web/ascii.hpp"

namespace qv::site_flow {

namespace {

using nlohmann::json;
using engine::JsonArgs;

// More than 20 links in a list capture yields no links at all rather than the first 20.
constexpr std::size_t kMaxHistoryLinks = 20;
// A history URL longer than 2048 bytes is skipped, not cut short.
constexpr std::size_t kMaxHistoryUrlBytes = 2048;
// WHL page HTML above 250,000 bytes, like empty HTML, rejects the message.
constexpr std::size_t kMaxWhlHtmlBytes = 250'000;
// After a list capture the flow waits 20 s for the detail, but at most until 2 s before its
// overall deadline: with now at 10 s and the deadline at 25 s, the wait ends at min(30, 23) = 23
// s.
constexpr Millis kListResponseWait{20000};
constexpr Millis kListDeadlineMargin{2000};
// Each IAL detail or history step waits 8 s, capped only by the overall deadline.
constexpr Millis kHistoryResponseWait{8000};

const json kOk = json{{"ok", true}};

// Returns a shared static null for a non-object or a missing key, so chained lookups such as
// member(member(a, "page"), "actions") never throw.
const json& member(const json& value, std::string_view key) {
  static const json kNull;
  if (!value.is_object()) return kNull;
  const auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}



// True unless "actions" is an empty array; a missing "actions" counts as having actions, so
// response captures then wait for the submit.
bool page_has_actions(const FlowSettings& settings) {
  const json& actions = member(member(settings.strategy, "page"), "actions");
  return !(actions.is_array() && actions.empty());
}

// HLC flows note each step of their capture in the diagnostics.
void hlc_point(const Flow& flow, const std::string& webview_label, const FlowDocument& document,
               std::string_view word) {
  // The event point reads like "d3_root_host_dom_received"; a document without an id is written as
  // d0.
  if (flow.settings.carrier != "HLC" || !flow.diagnostics) return;
  const std::string point = "d" + std::to_string(document.document_id.value_or(0)) + "_" +
                            (webview_label == flow.label ? "root" : "child") + "_" + std::string(word);
  flow.diagnostics->record_event(flow.label, "hlc_collector", point);
}

// Sends Capture; a sent Capture stops the flow. False when it could not be sent.
bool send_capture(Flow& flow, json captures) {
  // The flow is marked stopped only when the event was actually queued.
  if (!flow.events.send(FlowEvent{flow.label, event::Capture{std::move(captures)}})) return false;
  flow.stopped = true;
  return true;
}

// Elapsed time is measured from the flow start, or is zero without a clock; when `error` is given,
// it receives the refusal code.
bool judged_ok(const Flow& flow, const json& captures, std::optional<LookupErrorCode>* error = nullptr) {
  const auto judged = validate_site_flow_captures(captures, capture_rules(flow.settings), flow.clock
                                                                                          ? flow.clock->steady_now() - flow.start
                                                                                          : std::chrono::nanoseconds(0));
  if (const auto* code = std::get_if<LookupErrorCode>(&judged)) {
    if (error) *error = *code;
    return false;
  }
  return true;
}

Clock::SteadyTime now_of(const Flow& flow) {
  return flow.clock ? flow.clock->steady_now() : Clock::SteadyTime{};
}

// "dom" without a slots record: the response captures of MAERSK, RCL, GSL.
CaptureReply dom_response(Flow& flow, const json& result) {
  // Before submit on a page that has actions, a response capture is ignored.
  if (!flow.submitted && page_has_actions(flow.settings)) return std::nullopt;
  if (judged_ok(flow, result)) {
    if (!send_capture(flow, result)) return std::nullopt;
    return kOk;
  }
  // A reference limit, a redirect or a server error that the carrier's
  // capture script turned into its record can never become evidence: the run
  // ends with it now instead of waiting for its deadline.
  if (is_refused_api_record(result, capture_rules(flow.settings))) {
    if (!send_capture(flow, result)) return std::nullopt;
    return kOk;
  }
  return std::nullopt;
}

CaptureReply dom_with_slots(Flow& flow, const std::string& webview_label, const FlowDocument& document,
                            const json& result) {
  // Dereferencing is sound here because run_dom_message only calls this when detail_stage is set;
  // it holds the slots object.
  const json& slots = *flow.settings.detail_stage;
  const bool main_webview = webview_label == flow.label;
  hlc_point(flow, webview_label, document, "host_dom_received");
  if (!flow.submitted || !capture_url_matches_document(result, document)) {
    hlc_point(flow, webview_label, document, "host_binding_rejected");
    return std::nullopt;
  }

  // The engine lives only for this one call and is dropped before the rest of the judging.
  auto engine = engine::new_site_flow_engine(flow.settings.engine);
  if (!engine) return std::nullopt;
  const auto evidence = engine::call_engine_method(
      *engine, "QUOLVAT_PORTABLE_RECIPE_RUNTIME", "validateTargetDomCapture",
      JsonArgs{json{{"recipe", flow.settings.recipe}, {"result", result}, {"strategy", flow.settings.strategy}}});
  engine.reset();
  if (!evidence) {
    hlc_point(flow, webview_label, document, "host_rule_error");
    return std::nullopt;
  }
  const json& status = member(result, "status");
  const json& body = member(*evidence, "body");
  // The runtime's evidence is used only for a GET-like capture (no method) with status 200 and a
  // non-empty body.
  if (!status.is_number_integer() || status.get<std::int64_t>() != 200 || !member(result, "method").is_null() ||
      !body.is_string() || body.get_ref<const std::string&>().empty()) {
    hlc_point(flow, webview_label, document, "host_projection_rejected");
    return std::nullopt;
  }
  const json& slot = member(*evidence, "slot");
  const Clock::SteadyTime now = now_of(flow);

  // A list capture is taken only from the main webview. It is taken the first time, or again when
  // the flow resumes after a list or after an interrupted stage.
  if (slot == member(slots, "listSlot")) {
    const bool allowed = main_webview && (!flow.list_capture || flow.continuation.resume_after_list ||
                                          flow.continuation.interrupted_stage.has_value());
    if (!allowed) {
      hlc_point(flow, webview_label, document, "host_list_state_rejected");
      return std::nullopt;
    }
    // IAL history links are re-read from every accepted list, replacing earlier ones.
    if (flow.settings.carrier == "IAL") {
      flow.ial_history_links = collect_ial_history_links(flow.settings.allowed_page_origins, result);
    }
    flow.list_capture = result;
    flow.continuation.resume_after_list = false;
    flow.continuation.interrupted_stage.reset();
    flow.continuation.awaiting_submit.reset();
    push_stage_event(flow, "response_received", ChallengeResumeTarget::List);
    // A response deadline that has passed before the detail arrives ends the wait; an accepted
    // list keeps the flow running.
    flow.response_deadline = std::min(now + kListResponseWait, flow.deadline - kListDeadlineMargin);
    // If the wake cannot be sent the message is refused, though the list capture has already been
    // stored.
    if (!flow.events.send(FlowEvent{flow.label, event::Wake{}})) return std::nullopt;
    return kOk;
  }

  // A miss or direct slot ends the flow with the list result and a null detail. This happens only
  // in the main webview, before any list was held, and only when the slot name is a string.
  for (const char* name : {"missSlot", "directSlot"}) {
    const json& candidate = member(slots, name);
    if (!candidate.is_string() || slot != candidate) continue;
    if (!main_webview || flow.list_capture) return std::nullopt;
    json captures = {{"list", result}, {"detail", nullptr}};
    if (!judged_ok(flow, captures) || !send_capture(flow, std::move(captures))) return std::nullopt;
    return kOk;
  }

  // A detail needs a held list, except for HLC, whose main webview may send the detail alone.
  if (slot == member(slots, "detailSlot")) {
    push_stage_event(flow, "response_received", ChallengeResumeTarget::DetailNavigation);
    json captures;
    if (flow.list_capture) {
      captures = {{"list", *flow.list_capture}, {"detail", result}};
    } else if (flow.settings.carrier == "HLC" && main_webview) {
      captures = {{"list", nullptr}, {"detail", result}};
    } else {
      return std::nullopt;
    }
    // With history links pending, the detail is judged and held instead of sent, and the page is
    // told the first history URL to open.
    if (flow.settings.carrier == "IAL" && !flow.ial_history_links.empty()) {
      if (!judged_ok(flow, captures)) return std::nullopt;
      flow.detail_capture = result;
      flow.response_deadline = std::min(now + kHistoryResponseWait, flow.deadline);
      return json{{"ok", true}, {"ialHistoryUrl", std::string(flow.ial_history_links.front().url.href())}};
    }
    std::optional<LookupErrorCode> error;
    if (judged_ok(flow, captures, &error)) {
      hlc_point(flow, webview_label, document, "host_detail_accepted");
      if (!send_capture(flow, std::move(captures))) return std::nullopt;
      return kOk;
    }
    // An oversized detail still ends the run, with whatever list was held and a null detail.
    if (error == LookupErrorCode::ResponseTooLarge) {
      hlc_point(flow, webview_label, document, "host_detail_too_large");
      json held = {{"list", flow.list_capture ? *flow.list_capture : json()}, {"detail", nullptr}};
      if (!send_capture(flow, std::move(held))) return std::nullopt;
      return kOk;
    }
    hlc_point(flow, webview_label, document, "host_envelope_rejected");
    return std::nullopt;
  }

  // Histories arrive in link order: i is the index of the next expected link, and the document URL
  // must equal that link's href exactly.
  if (slot == member(slots, "historySlot") && flow.detail_capture) {
    const std::size_t i = flow.history_captures.size();
    if (i >= flow.ial_history_links.size() || !document.url ||
        flow.ial_history_links[i].url.href() != document.url->href()) {
      return std::nullopt;
    }
    // The new history is appended to a copy and stored only once the whole set passes judging.
    json histories = json(flow.history_captures);
    histories.push_back(json{{"containerNo", flow.ial_history_links[i].container_no}, {"result", result}});
    json captures = {{"list", flow.list_capture ? *flow.list_capture : json()},
                     {"detail", flow.detail_capture ? *flow.detail_capture : json()},
                     {"histories", histories}};
    std::optional<LookupErrorCode> error;
    if (judged_ok(flow, captures, &error)) {
      flow.history_captures.assign(histories.begin(), histories.end());
      // Once every link has a history the flow ends; otherwise i + 1 is in range because fewer
      // histories than links are held.
      if (flow.history_captures.size() == flow.ial_history_links.size()) {
        if (!send_capture(flow, std::move(captures))) return std::nullopt;
        return kOk;
      }
      // Each accepted history gives the next one a full wait of its own.
      flow.response_deadline = std::min(now + kHistoryResponseWait, flow.deadline);
      return json{{"ok", true}, {"ialHistoryUrl", std::string(flow.ial_history_links[i + 1].url.href())}};
    }
    // An oversized history ends the run with the histories accepted before it; judging lists the
    // containers left unread under "historiesMissing".
    if (error == LookupErrorCode::ResponseTooLarge) {
      captures["histories"] = json(flow.history_captures);
      if (!send_capture(flow, std::move(captures))) return std::nullopt;
      return kOk;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool is_container_number(const std::optional<std::string>& text) {
  return text.has_value() && is_container_number_text(*text);
}

std::optional<json> call_whl_site_flow(const FlowSettings& settings, std::string_view function,
                                       const std::vector<json>& args) {
  // The engine is dropped when this function returns, so each call builds its own.
  auto engine = engine::new_site_flow_engine(settings.engine);
  if (!engine) return std::nullopt;
  return engine::call_engine_method(*engine, "QUOLVAT_WHL_SITE_FLOW", function, args);
}

bool capture_url_matches_document(const json& result, const FlowDocument& document) {
  const json& url = member(result, "url");
  if (!url.is_string() || !document.url) return false;
  const auto captured = web::parse_url(url.get<std::string>());
  if (!captured) return false;
  // The document URL is sanitised the way the relay sanitises the page URL, then compared with the
  // captured URL as parsed.
  return parsed_url_equivalent(web::parse_url(sanitize_capture_url(document.url->href())), *captured);
}

std::vector<IalHistoryLink> collect_ial_history_links(const std::vector<std::string>& allowed_page_origins,
                                                      const json& result) {
  std::vector<IalHistoryLink> links;
  const json& items = member(result, "ialHistoryLinks");
  if (!items.is_array() || items.size() > kMaxHistoryLinks) return links;
  for (const auto& item : items) {
    const json& number = member(item, "containerNo");
    const json& url_text = member(item, "url");
    if (!number.is_string() || !is_container_number_text(number.get_ref<const std::string&>())) continue;
    if (!url_text.is_string() || url_text.get_ref<const std::string&>().size() > kMaxHistoryUrlBytes) continue;
    auto url = web::parse_url(url_text.get<std::string>());
    if (!url || !page_origin_allowed(allowed_page_origins, *url)) continue;
    std::string_view path = url->pathname();
    // One trailing slash is ignored, and the path compares without regard to ASCII case.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (!web::ascii_iequals(path, "/Service/ContainerHistory")) continue;
    const std::string container = number.get<std::string>();
    // A repeated container number keeps its first link.
    if (std::any_of(links.begin(), links.end(), [&](const auto& l) { return l.container_no == container; })) continue;
    links.push_back(IalHistoryLink{container, std::move(*url)});
  }
  return links;
}

CaptureReply run_dom_message(Flow& flow, const std::string& webview_label, const FlowDocument& document,
                             const msg::Dom& message) {
  if (!flow.settings.detail_stage) return dom_response(flow, message.result);
  return dom_with_slots(flow, webview_label, document, message.result);
}

CaptureReply run_whl_message(Flow& flow, const std::string& webview_label, const FlowDocument& document,
                             const msg::Whl& message) {
  // A flow with no expected stage yet accepts only "list"; each accepted page advances it to
  // "detail", then "movement".
  const std::string expected = flow.whl_expected_stage.value_or("list");
  const std::string& stage = message.stage;
  // Once a stage is accepted, later pages must come from the same webview.
  if (flow.settings.carrier != "WHL" || message.html.empty() || message.html.size() > kMaxWhlHtmlBytes ||
      (stage != "list" && stage != "detail" && stage != "movement") || stage != expected ||
      (flow.whl_stage_label && *flow.whl_stage_label != webview_label)) {
    return std::nullopt;
  }
  if (!document.url) return std::nullopt;
  const json held_container = flow.container_no ? json(*flow.container_no) : json();
  // The WHL script derives the stage from the document URL, and it must agree with the stage the
  // page claims.
  const auto page =
      call_whl_site_flow(flow.settings, "pageStage",
                         {std::string(document.url->href()), flow.settings.query_type, flow.settings.reference,
                          held_container});
  if (!page || *page != stage) return std::nullopt;
  if (stage != "list" && !is_container_number(message.container)) return std::nullopt;
  // The movement page must name the same container that the detail page supplied.
  if (stage == "movement" && message.container != flow.container_no) return std::nullopt;

  flow.whl_stage_label = webview_label;
  // Pages are stored under "listHtml", "detailHtml" and "movementHtml", the keys
  // validate_whl_captures reads.
  flow.whl_captures[stage + "Html"] = message.html;

  if (stage == "movement") {
    // Only the movement page triggers judging of all three tables; a passing set is sent as the
    // Capture.
    const auto judged = validate_whl_captures(capture_rules(flow.settings), flow.whl_captures, now_of(flow) - flow.start);
    if (std::holds_alternative<LookupErrorCode>(judged) || !send_capture(flow, flow.whl_captures)) return std::nullopt;
    return kOk;
  }
  std::optional<json> next;
  if (stage == "list") {
    next = call_whl_site_flow(flow.settings, "detailUrl", {flow.settings.query_type, flow.settings.reference});
  } else {
    // The detail page's container is held for the movement URL and for the next pageStage check.
    flow.container_no = message.container;
    next = call_whl_site_flow(flow.settings, "movementUrl", {flow.settings.reference, json(*flow.container_no)});
  }
  if (!next || !next->is_string()) return std::nullopt;
  auto url = web::parse_url(next->get<std::string>());
  // The next URL must be on an allowed page origin.
  if (!url || !page_origin_allowed(flow.settings.allowed_page_origins, *url)) return std::nullopt;
  // The expected stage advances only after the next URL has passed the origin check.
  flow.whl_expected_stage = stage == "list" ? "detail" : "movement";
  if (!flow.events.send(FlowEvent{flow.label, event::Navigate{webview_label, std::move(*url)}})) return std::nullopt;
  return kOk;
}

}  // namespace qv::site_flow
