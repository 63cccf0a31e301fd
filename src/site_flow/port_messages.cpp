/*
 * Applies decoded port messages to a Flow, the per-request state that also holds document
 * bindings, submit and challenge continuation, deadlines and the event channel. run_port_message
 * lets Ready bind a document to its label. Each later message must then come from a bound document
 * whose id and origin match before a per-kind handler runs. apply_challenge_rule is the separate
 * entry point for a detected challenge. A nullopt PortReply means the message was refused. Where a
 * handler stops the flow, it does so only after its event is accepted by the channel. Times sent
 * to the page go through page_time, which turns them into wall-clock milliseconds.
 */
#include "site_flow/port_messages.hpp"

#include <algorithm>

#include "lookup/carrier_diagnostics.hpp"
#include "site_flow/capture_messages.hpp"
#include "site_flow/page_rules.hpp"

namespace qv::site_flow {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// The main document is the one whose label equals the flow's own label; all others are child
// documents.
bool is_main(const Flow& flow, std::string_view label) { return label == flow.label; }

// Returns whether the event channel accepted the event; callers refuse the message when it did
// not.
bool sends(Flow& flow, decltype(FlowEvent::body) body) {
  return flow.events.send(FlowEvent{flow.label, std::move(body)});
}

json ok_reply() { return json{{"ok", true}}; }

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

Clock::SteadyTime now_of(const Flow& flow) { return flow.clock->steady_now(); }

Clock::SteadyTime min_time(Clock::SteadyTime a, Clock::SteadyTime b) { return a < b ? a : b; }

// Example: form_ready_ms 5000 with only 3000 ms left to flow.deadline gives flow.deadline.
Clock::SteadyTime form_deadline_from_now(const Flow& flow) {
  return min_time(now_of(flow) + milliseconds(flow.settings.form_ready_ms), flow.deadline);
}

bool is_hlc(const Flow& flow) { return flow.settings.carrier == "HLC"; }
bool is_whl(const Flow& flow) { return flow.settings.carrier == "WHL"; }

// Four of "A"-"Z" and seven of "0"-"9".
bool container_number_text(std::string_view text) {
  // Example: "ABCD1234567" passes; "abcd1234567" or "ABC12345678" fails.
  if (text.size() != 11) return false;
  for (std::size_t i = 0; i < 11; ++i) {
    char c = text[i];
    bool ok = i < 4 ? (c >= 'A' && c <= 'Z') : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The WHL page stage of `url`, or nullopt when the engine call fails or does
// not answer a text.
std::optional<std::string> whl_page_stage(const Flow& flow, std::string_view url) {
  // Arguments go in the order URL, query type, reference, then container number or null.
  auto stage = call_whl_site_flow(flow.settings, "pageStage",
                                  {json(std::string(url)), flow.settings.query_type, json(flow.settings.reference),
                                   optional_text(flow.container_no)});
  if (!stage || !stage->is_string()) return std::nullopt;
  return stage->get<std::string>();
}

// The document the label's FlowDocument is when the common pre-check passes.
FlowDocument* checked_document(Flow& flow, const std::string& label, std::string_view origin, DocumentId document) {
  auto it = flow.documents.find(label);
  if (it == flow.documents.end()) return nullptr;
  FlowDocument& doc = it->second;
  if (!doc.bound || doc.document_id != document || !doc.url || doc.url->origin() != origin) return nullptr;
  return &doc;
}

PortReply run_ready(Flow& flow, const std::string& label, const msg::Ready& ready) {
  auto it = flow.documents.find(label);
  if (it == flow.documents.end()) return std::nullopt;
  FlowDocument& doc = it->second;
  auto url = web::parse_url(ready.url);
  // Ready is accepted only for an unbound document with a non-zero id whose URL is equivalent to
  // the one reported, so a second Ready for the same document is refused.
  if (!url || !parsed_url_equivalent(doc.url, *url) || doc.bound || !doc.document_id || *doc.document_id == 0) {
    return std::nullopt;
  }
  json reply = {
      {"ok", true},
      {"requestId", flow.label},
      {"strategyId", flow.settings.strategy.is_object() && flow.settings.strategy.contains("id")
                         ? flow.settings.strategy["id"]
                         : json(nullptr)},
      {"reference", flow.settings.reference},
      {"queryType", flow.settings.query_type},
      {"document", *doc.document_id},
      {"resumeAfterSubmit", flow.submitted},
      {"hlcContainerNo", optional_text(flow.container_no)},
  };
  if (is_whl(flow)) {
    auto stage = whl_page_stage(flow, ready.url);
    if (!stage) return std::nullopt;
    // WHL: "search" is accepted only on the main label; any other stage must equal the expected
    // one ("list" when none is stored) and come from the stage label when one is set.
    std::string expected = flow.whl_expected_stage.value_or("list");
    bool accepted = (*stage == "search" && is_main(flow, label)) ||
                    (*stage == expected && (!flow.whl_stage_label || *flow.whl_stage_label == label));
    if (!accepted) return std::nullopt;
    reply["whlStage"] = *stage;
    reply["containerNo"] = optional_text(flow.container_no);
  } else if (!is_main(flow, label) && !flow.submitted) {
    return std::nullopt;
  }
  if (native_challenge_resubmit_enabled(flow.settings) && doc.load_finished) {
    reply["nativeChallengeResubmit"] = true;
    if (flow.resubmit_armed) reply["challenge"] = json{{"detected", true}};
  }
  // When both native modes are on, either can set "challenge"; the value written is the same.
  if (native_challenge_resume_enabled(flow.settings) && doc.load_finished) {
    reply["nativeChallengeResume"] = true;
    if (flow.continuation.interrupted_stage) reply["challenge"] = json{{"detected", true}};
  }
  doc.bound = true;
  // Binding clears any earlier submission, so a reloaded document must submit again.
  doc.submitted_document.reset();

  const Clock& clock = *flow.clock;
  auto deadline = page_time(clock, flow.deadline);
  if (!deadline) return std::nullopt;
  reply["deadline"] = *deadline;
  // The form deadline is set only the first time, capped at the flow deadline; later Ready
  // messages report the same instant.
  set_deadline_once(flow.form_deadline, now_of(flow), flow.settings.form_ready_ms, flow.deadline);
  auto form_deadline = page_time(clock, *flow.form_deadline);
  if (!form_deadline) return std::nullopt;
  reply["formDeadline"] = *form_deadline;
  // A resume deadline is added only when resume_stage_deadline yields one, and its conversion must
  // succeed too.
  if (auto resume = resume_stage_deadline(flow)) {
    auto resume_time = page_time(clock, *resume);
    if (!resume_time) return std::nullopt;
    reply["nativeResumeDeadline"] = *resume_time;
  }
  record_hlc_collector_point(flow, label, *doc.document_id,
                             flow.submitted ? "context_sent_resume" : "context_sent_form");
  return reply;
}

PortReply run_submit(Flow& flow, const std::string& label, FlowDocument& doc, DocumentId document) {
  // Repeat submits are blocked unless this document awaits a submit after a form_submit resume;
  // then they are blocked only while some document is still challenged.
  bool repeat_blocked = true;
  if (flow.continuation.awaiting_submit == document) repeat_blocked = has_challenged_document(flow);
  if (!is_main(flow, label)) return std::nullopt;
  if (flow.submitted && repeat_blocked) return std::nullopt;
  flow.continuation.awaiting_submit.reset();
  // The interrupted stage is cleared only on the first submit; a resubmit after a resume keeps the
  // continuation state.
  if (!flow.submitted) flow.continuation.interrupted_stage.reset();
  push_stage_event(flow, repeat_blocked ? "submitted" : "resubmitted", ChallengeResumeTarget::FormSubmit);
  flow.submitted = true;
  doc.submitted_document = document;
  return ok_reply();
}

PortReply run_resubmit(Flow& flow, const std::string& label, FlowDocument& doc, DocumentId document) {
  // Resubmit needs native resubmit on, the main label, a prior submit, an armed challenge not yet
  // used, no challenged document, and no WHL or list capture yet.
  bool eligible = native_challenge_resubmit_enabled(flow.settings) && is_main(flow, label) && flow.submitted &&
                  flow.resubmit_armed && !flow.challenge_resubmitted && !has_challenged_document(flow) &&
                  (!flow.whl_captures.is_object() || flow.whl_captures.empty()) && !flow.list_capture;
  if (eligible) {
    auto stage = whl_page_stage(flow, doc.url->href());
    if (!stage) return std::nullopt;
    // The engine must say the page is back at the search stage; any other stage declines without
    // changing state.
    if (*stage == "search") {
      flow.resubmit_armed = false;
      flow.challenge_resubmitted = true;
      doc.submitted_document = document;
      flow.form_deadline = form_deadline_from_now(flow);
      auto form_deadline = page_time(*flow.clock, *flow.form_deadline);
      if (!form_deadline) return std::nullopt;
      return json{{"ok", true}, {"resubmit", true}, {"formDeadline", *form_deadline}};
    }
  }
  // A decline still answers ok, so the page continues without resubmitting.
  return json{{"ok", true}, {"resubmit", false}};
}

PortReply run_resume_stage(Flow& flow, const std::string& label, DocumentId document, ChallengeResumeTarget stage) {
  auto& c = flow.continuation;
  // Resume needs native resume on, the main label, no challenged document, an interrupted stage, a
  // prior submit, and the pending resume set to this document by ChallengeCleared. The list stage
  // is never resumed, and detail navigation only after a list capture.
  bool eligible = native_challenge_resume_enabled(flow.settings) && is_main(flow, label) &&
                  !has_challenged_document(flow) && c.interrupted_stage.has_value() && flow.submitted &&
                  stage != ChallengeResumeTarget::List && c.pending_resume == document &&
                  !(stage == ChallengeResumeTarget::DetailNavigation && !flow.list_capture);
  json declined = {{"ok", true}, {"resume", false}};
  if (!eligible) return declined;
  // At most two resumes per flow; the third eligible request hits the limit.
  if (c.resume_count < 2) {
    ++c.resume_count;
    c.interrupted_stage.reset();
    c.pending_resume.reset();
    c.resume_after_list = flow.list_capture.has_value();
    // Only a form_submit resume lets the same document submit again (see run_submit).
    if (stage == ChallengeResumeTarget::FormSubmit) {
      c.awaiting_submit = document;
    } else {
      c.awaiting_submit.reset();
    }
    flow.form_deadline = form_deadline_from_now(flow);
    push_stage_event(flow, "stage_resumed", stage);
    auto form_deadline = page_time(*flow.clock, *flow.form_deadline);
    if (!form_deadline) return std::nullopt;
    return json{{"ok", true}, {"resume", true}, {"formDeadline", *form_deadline}};
  }
  push_stage_event(flow, "resume_limit", stage);
  // The flow is stopped only if the ResumeLimit event was accepted; otherwise the message is
  // refused and the flow runs on.
  if (!sends(flow, event::ResumeLimit{})) return std::nullopt;
  flow.stopped = true;
  return declined;
}

PortReply run_hlc(Flow& flow, const std::string& label, const msg::Hlc& hlc) {
  // HLC container reports count only from the main document after a list capture exists.
  if (!is_hlc(flow) || !is_main(flow, label) || !flow.list_capture) return std::nullopt;
  if (!hlc.container) return ok_reply();
  if (!container_number_text(*hlc.container)) return std::nullopt;
  // Once a container number is stored, a different one is refused and the same one is accepted
  // again.
  if (flow.container_no && *flow.container_no != *hlc.container) return std::nullopt;
  flow.container_no = *hlc.container;
  return ok_reply();
}

PortReply run_collector(Flow& flow, const std::string& label, const msg::Collector& collector) {
  if (!is_hlc(flow)) return std::nullopt;
  // The point word must be one of kHlcCollectorPoints exactly.
  if (std::find(kHlcCollectorPoints.begin(), kHlcCollectorPoints.end(), collector.point) ==
      kHlcCollectorPoints.end()) {
    return std::nullopt;
  }
  record_hlc_collector_point(flow, label, collector.document, collector.point);
  return ok_reply();
}

PortReply run_failed(Flow& flow, const msg::Failed& failed) {
  // Only the three form-related points are taken from the page; any other or none becomes
  // PageFailed. Example: a page-reported url_mismatch is stored as page_failed.
  FailurePoint point = FailurePoint::PageFailed;
  if (failed.point == FailurePoint::FormUnavailable || failed.point == FailurePoint::InitialPageIncomplete ||
      failed.point == FailurePoint::FormDeadline) {
    point = *failed.point;
  }
  flow.failure_point = point;
  if (!sends(flow, event::Wake{})) return std::nullopt;
  flow.stopped = true;
  return ok_reply();
}

}  // namespace

PortReply run_port_message(Flow& flow, const std::string& label, std::string_view origin, const Message& message) {
  // Ready skips the bound-document check because it is the message that does the binding.
  if (const auto* ready = std::get_if<msg::Ready>(&message)) return run_ready(flow, label, *ready);
  // A Challenge message never gets a reply on this path.
  if (std::holds_alternative<msg::Challenge>(message)) return std::nullopt;
  // Every alternative left here has a document, so the 0 fallback is not reached.
  DocumentId document = message_document(message).value_or(0);
  FlowDocument* doc = checked_document(flow, label, origin, document);
  if (!doc) return std::nullopt;
  return std::visit(
      [&](const auto& m) -> PortReply {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::Submit>) {
          return run_submit(flow, label, *doc, document);
        } else if constexpr (std::is_same_v<T, msg::Resubmit>) {
          return run_resubmit(flow, label, *doc, document);
        } else if constexpr (std::is_same_v<T, msg::ResumeStage>) {
          return run_resume_stage(flow, label, document, m.stage);
        } else if constexpr (std::is_same_v<T, msg::Dom> || std::is_same_v<T, msg::Whl>) {
          // Dom and Whl go through run_capture_message, which looks the label's document up again.
          return run_capture_message(flow, label, message);
        } else if constexpr (std::is_same_v<T, msg::Hlc>) {
          return run_hlc(flow, label, m);
        } else if constexpr (std::is_same_v<T, msg::Collector>) {
          return run_collector(flow, label, m);
        } else if constexpr (std::is_same_v<T, msg::FormProgress>) {
          if (!is_main(flow, label)) return std::nullopt;
          flow.form_progress = m.point;
          return ok_reply();
        } else if constexpr (std::is_same_v<T, msg::ChallengeCleared>) {
          // Clearing a challenge on the main document records it as the pending resume that
          // run_resume_stage requires.
          doc->challenged = false;
          if (flow.continuation.interrupted_stage) {
            if (is_main(flow, label)) flow.continuation.pending_resume = document;
            push_stage_event(flow, "challenge_cleared", current_stage(flow));
          }
          return ok_reply();
        } else if constexpr (std::is_same_v<T, msg::Failed>) {
          return run_failed(flow, m);
        } else {
          return std::nullopt;  // Ready and Challenge are handled above
        }
      },
      message);
}

// Only a bound document can be challenged; an unknown or unbound label gets nullopt.
std::optional<json> apply_challenge_rule(Flow& flow, const std::string& label) {
  auto it = flow.documents.find(label);
  if (it == flow.documents.end() || !it->second.bound) return std::nullopt;
  FlowDocument& doc = it->second;
  Clock::SteadyTime now = now_of(flow);
  // The stage event is pushed once per document; "challenge_repeated" when an earlier challenge
  // already set the challenge deadline.
  if (!doc.challenged) {
    push_stage_event(flow, flow.challenge_deadline ? "challenge_repeated" : "challenge_detected",
                     current_stage(flow));
    doc.challenged = true;
  }
  auto& c = flow.continuation;
  if (native_challenge_resume_enabled(flow.settings) && is_main(flow, label)) {
    // The first interrupted stage is kept across repeated challenges, while any awaited submit or
    // pending resume is cancelled.
    if (!c.interrupted_stage) c.interrupted_stage = current_stage(flow);
    c.awaiting_submit.reset();
    c.pending_resume.reset();
  }
  if (native_challenge_resubmit_enabled(flow.settings) && is_main(flow, label) && flow.submitted) {
    flow.resubmit_armed = true;
  }
  // Only the first challenge replaces the flow deadline with now + kChallengeWait; later
  // challenges do not extend it.
  if (!flow.challenge_deadline) {
    flow.challenge_deadline = now + kChallengeWait;
    flow.deadline = now + kChallengeWait;
    flow.response_deadline.reset();
  }
  if (!flow.submitted) flow.form_deadline.reset();
  // Without a reveal delay the challenge window is shown at once, one event per change of label;
  // with a delay only the first sighting time is recorded.
  auto delay = challenge_reveal_delay(flow.settings);
  if (delay && flow.list_capture) flow.response_deadline.reset();
  if (!delay) {
    if (flow.revealed_label != label) {
      flow.revealed_label = label;
      if (!sends(flow, event::ShowChallenge{label})) return std::nullopt;
    }
  } else if (!flow.challenge_first_seen) {
    flow.challenge_first_seen = now;
  }
  // A failed time conversion reports deadline 0 instead of refusing.
  return json{{"ok", true}, {"deadline", page_time(*flow.clock, flow.deadline).value_or(0)}};
}

void record_hlc_collector_point(const Flow& flow, std::string_view label, DocumentId document,
                                std::string_view word) {
  if (!is_hlc(flow) || !flow.diagnostics) return;
  // Example: document 7 on the main label with word "context_sent_form" gives
  // "d7_root_context_sent_form".
  std::string point = "d" + std::to_string(document) + "_" + (label == flow.label ? "root" : "child") + "_";
  point += word;
  flow.diagnostics->record_event(flow.label, "hlc_collector", point);
}

// Adds the steady-clock time remaining to the current wall time. Example: wall 1000000 and an
// instant 2500 ms ahead give 1002500; a past instant gives the wall time itself; a negative wall
// time gives nullopt.
std::optional<std::int64_t> page_time(const Clock& clock, Clock::SteadyTime instant) {
  std::int64_t wall = clock.wall_now_ms();
  if (wall < 0) return std::nullopt;
  auto now = clock.steady_now();
  std::int64_t left = 0;
  if (instant > now) left = std::chrono::duration_cast<milliseconds>(instant - now).count();
  return wall + left;
}

// False only when strategy.page.actions is an empty array; a missing or malformed strategy, page
// or actions counts as having actions.
bool page_has_actions(const FlowSettings& settings) {
  const json& strategy = settings.strategy;
  if (!strategy.is_object()) return true;
  auto page = strategy.find("page");
  if (page == strategy.end() || !page->is_object()) return true;
  auto actions = page->find("actions");
  return !(actions != page->end() && actions->is_array() && actions->empty());
}

void set_deadline_once(std::optional<Clock::SteadyTime>& deadline, Clock::SteadyTime now, std::uint64_t ms,
                       Clock::SteadyTime cap) {
  // An existing deadline is never moved, so repeated calls keep the first value.
  if (deadline) return;
  deadline = min_time(now + milliseconds(ms), cap);
}

PortReply run_capture_message(Flow& flow, const std::string& label, const Message& message) {
  auto doc = flow.documents.find(label);
  if (doc == flow.documents.end()) return std::nullopt;
  if (const auto* dom = std::get_if<msg::Dom>(&message)) return run_dom_message(flow, label, doc->second, *dom);
  if (const auto* whl = std::get_if<msg::Whl>(&message)) return run_whl_message(flow, label, doc->second, *whl);
  return std::nullopt;
}

}  // namespace qv::site_flow
