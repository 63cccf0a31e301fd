/*
 * Polls the page-side document ports of a flow's webviews and answers the packets they hold.
 * poll_flow_documents waits on the flow's clock while a detached thread runs poll_document_ports,
 * which posts dispatch_drains to the UI thread; that evaluates a drain script in each webview
 * whose expected document allows it. Each result comes back to handle_drain_result, which parses
 * it with bounded nesting and, under the flow lock, checks and runs it in apply_drain before
 * evaluating one reply script per answered packet. PendingDrains keeps at most one drain in flight
 * per webview label. Popup observations in a drain are merged into per-flow and per-document
 * counters.
 */
#include "site_flow/document_port.hpp"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "base/detached_thread.hpp"
#include "base/json_text.hpp"
#include "page_bridge/document_port_script.hpp"
#include "platform/shell.hpp"
#include "site_flow/page_rules.hpp"
#include "site_flow/port_messages.hpp"

namespace qv::site_flow {

namespace {

using nlohmann::json;

// One answer to a drained packet, keyed by the packet's sequence number, which the reply script
// hands back to the page.
struct ReplyEntry {
  std::uint64_t sequence = 0;
  json value;
};

// A JSON parser that refuses nesting deeper than kMaxDrainDepth, so that no
// later walk over the value can run out of stack.
class BoundedParser : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  // The false turns off exceptions, so a failed parse only makes sax_parse return false.
  explicit BoundedParser(json& out) : json_sax_dom_parser(out, false) {}
  // Each opening raises the depth before the DOM parser sees it; an object or array one level past
  // kMaxDrainDepth returns false and stops the parse.
  bool start_object(std::size_t n) { return deeper() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return deeper() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  // Returning false ends the parse on a syntax error instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool deeper() { return ++depth_ <= kMaxDrainDepth; }
  std::size_t depth_ = 0;
};

// A JSON integer from 0 to 2^64 - 1.
std::optional<std::uint64_t> unsigned_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

// Comparing against an optional means a missing or non-integer "document" never matches, including
// when expected is 0.
bool equals_document(const json& object, DocumentId expected) {
  if (!object.is_object()) return false;
  auto it = object.find("document");
  return it != object.end() && unsigned_integer(*it) == expected;
}

// The key must hold a string equal to the text exactly; any other type fails.
bool is_text(const json& object, const char* key, std::string_view text) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// Keeps progress_words free of duplicates, in order of first appearance.
void add_progress_word(Flow& flow, const char* word) {
  if (std::find(flow.progress_words.begin(), flow.progress_words.end(), word) == flow.progress_words.end()) {
    flow.progress_words.emplace_back(word);
  }
}

// Answers what flow.events.send answers, so callers can tell whether the event was queued.
bool send_event(Flow& flow, decltype(FlowEvent::body) body) {
  return flow.events.send(FlowEvent{flow.label, std::move(body)});
}

// A page that broke the port's protocol (a drain answer too long, a bad
// envelope or item): the flow ends as a failed page, not as a human check
// the user would have to pass. Nothing once the flow is stopped or gone.
void end_for_protocol_fault(const SiteFlowApp& app, std::string_view request_id, const std::string& label) {
  // Takes the flow lock itself, so it is only called where that lock is not held.
  std::lock_guard lock(app.flows->mutex);
  Flow* flow = flow_for_label(*app.flows, request_id);
  // A label that is no longer one of the flow's documents leaves the flow untouched.
  if (!flow || flow->stopped || flow->documents.count(label) == 0) return;
  send_event(*flow, event::PageGone{});
  flow->stopped = true;
}

// Steps of one drain under the flow lock; nullopt rejects the drain (no
// message of it is answered).
std::optional<std::vector<ReplyEntry>> apply_drain(const DrainCallback& cb, const json& value) {
  // Runs with the caller holding the flow lock.
  Flow* flow = flow_for_label(*cb.app.flows, cb.request_id);
  if (!flow) return std::nullopt;
  auto found = flow->documents.find(cb.label);
  if (found == flow->documents.end()) return std::nullopt;
  FlowDocument& doc = found->second;
  // An unset document id reads as 0, which the envelope check below refuses because cb.expected
  // must be non-zero.
  const DocumentId doc_id = doc.document_id.value_or(0);

  auto url = value.is_object() ? value.find("url") : value.end();
  // The envelope holds only while the flow is live and before its deadline, the webview still has
  // the document this drain was posted for, the drain names that document, and its url passes the
  // allowed origins and matches the document's url.
  bool envelope = !flow->stopped && flow->clock->steady_now() < flow->deadline && cb.expected != 0 &&
                  doc_id == cb.expected && equals_document(value, cb.expected) && url != value.end() &&
                  url->is_string() &&
                  drain_url_matches_document(url->get_ref<const std::string&>(),
                                             flow->settings.allowed_page_origins, doc);
  if (!envelope) {
    record_hlc_collector_point(*flow, cb.label, doc_id, "host_document_rejected");
    return std::nullopt;
  }
  std::vector<ReplyEntry> replies;
  auto restored = value.find("restored");
  // A restored page ends the flow as a gone page; the empty reply list counts as an accepted
  // drain, so no protocol fault follows.
  if (restored != value.end() && restored->is_boolean() && restored->get<bool>()) {
    send_event(*flow, event::PageGone{});
    flow->stopped = true;
    return replies;
  }
  auto observation = value.find("observation");
  // The observation is merged before the messages are checked, so a drain rejected below still
  // keeps its counts.
  if (observation != value.end()) merge_popup_observation(flow->popup, doc.observation, flow->settings, *observation);

  auto messages = value.find("messages");
  // Any malformed part from here on rejects the whole drain, so no reply at all is sent for it
  // rather than a partial set.
  if (messages == value.end() || !messages->is_array() || messages->size() > kMaxDrainMessages) return std::nullopt;
  const std::string origin = doc.url->origin();
  for (const json& item : *messages) {
    if (!item.is_object()) return std::nullopt;
    auto sequence = item.find("sequence");
    if (sequence == item.end()) return std::nullopt;
    auto seq = unsigned_integer(*sequence);
    // Sequence 0 is refused as well as non-integers.
    if (!seq || *seq == 0) return std::nullopt;
    auto packet = item.find("packet");
    // Each packet must be a relay for this flow's label and the drain's document.
    if (packet == item.end() || !packet->is_object() || !is_text(*packet, "kind", "relay") ||
        !is_text(*packet, "requestId", flow->label) || !equals_document(*packet, cb.expected)) {
      return std::nullopt;
    }
    auto message = packet->find("message");
    if (message == packet->end()) return std::nullopt;
    std::string kind;
    if (message->is_object()) {
      auto k = message->find("kind");
      if (k != message->end() && k->is_string()) kind = k->get<std::string>();
    }
    // A "ready" message may omit the document; every other kind must name the expected one.
    if (kind != "ready" && !equals_document(*message, cb.expected)) return std::nullopt;
    if (flow->stopped) return std::nullopt;

    json reply;
    // A failed challenge rule rejects the drain, whereas any other message that fails to run is
    // still answered, with {ok: false}.
    if (kind == "challenge") {
      auto challenge = apply_challenge_rule(*flow, cb.label);
      if (!challenge) return std::nullopt;
      reply = std::move(*challenge);
    } else {
      auto decoded = deserialize_port_message(*message);
      if (!decoded) {
        record_hlc_collector_point(*flow, cb.label, doc_id, "host_message_rejected");
        return std::nullopt;
      }
      auto answer = run_port_message(*flow, cb.label, origin, *decoded);
      if (answer) {
        reply = std::move(*answer);
      } else {
        record_hlc_collector_point(*flow, cb.label, doc_id, "host_relay_rejected");
        reply = json{{"ok", false}};
      }
    }

    // Only a reply with ok true changes flow state.
    if (reply.value("ok", false)) {
      static constexpr std::string_view kHideKinds[] = {"dom", "hlc", "submit", "form_progress",
                                                        "challenge_cleared"};
      // With a reveal delay set and no challenged document left, a successful hiding kind clears
      // the challenge timer and hides any revealed window; if the hide event cannot be queued the
      // drain is rejected.
      if (!flow->stopped && challenge_reveal_delay(flow->settings) &&
          std::find(std::begin(kHideKinds), std::end(kHideKinds), kind) != std::end(kHideKinds) &&
          !has_challenged_document(*flow)) {
        flow->challenge_first_seen.reset();
        auto revealed = std::exchange(flow->revealed_label, std::nullopt);
        if (revealed && !send_event(*flow, event::HideWindow{*revealed})) return std::nullopt;
      }
      if (kind == "ready") cb.app.record(cb.request_id, "document_ready", "relay_ready");
      // dom, hlc and whl count as reaching the detail page; form_progress and submit only as a
      // form step.
      if ((kind == "dom" || kind == "hlc" || kind == "whl") && !flow->stopped) {
        flow->form_passed = true;
        add_progress_word(*flow, "detail_navigation");
      } else if (kind == "form_progress" || kind == "submit") {
        add_progress_word(*flow, "form_submit");
      }
    }
    // Replies keep the order of the drained messages.
    replies.push_back(ReplyEntry{*seq, std::move(reply)});
    // Once a message stopped the flow, the messages after it get no reply.
    if (flow->stopped) break;
  }
  return replies;
}

// Posts the drain of every expected webview that has none in flight. On the
// UI thread.
void dispatch_drains(const SiteFlowApp& app, const std::string& request_id,
                     const std::shared_ptr<PendingDrains>& pending) {
  // The target is read under the flow lock, which is released before the script is evaluated.
  for (const std::string& label : app.shell->webview_labels()) {
    DrainTarget target;
    {
      std::lock_guard lock(app.flows->mutex);
      target = expected_document_for_webview(flow_for_label(*app.flows, request_id), request_id, label,
                                             app.clock().steady_now());
    }
    // begin fails while a drain for this label is in flight, so a webview never has two at once.
    if (!target.allowed || !pending->begin(label, target.document)) continue;
    DrainCallback cb{app, label, request_id, pending, target.document, target.key};
    std::string script = page_bridge::document_port_drain_script(target.document, target.key);
    // handle_drain_result clears the pending mark first, so the next dispatch can drain this
    // webview again.
    bool posted = app.shell->evaluate(label, script, [cb = std::move(cb)](std::optional<std::string> result) {
      handle_drain_result(cb, result);
    });
    // A webview that is already gone has no drain in flight.
    if (!posted) pending->end(label);
  }
}

}  // namespace

// Waits at most until the deadline; the shared Reply outlives this call if the detached thread
// answers late. The outer optional means answered, the inner one is the error.
std::optional<LookupErrorCode> poll_flow_documents(const FlowRunContext& context) {
  const Clock& clock = context.app.clock();
  if (clock.steady_now() >= context.deadline) return LookupErrorCode::Timeout;
  struct Reply {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::optional<LookupErrorCode>> answer;
  };
  auto reply = std::make_shared<Reply>();
  start_detached([app = context.app, label = context.label, drains = context.drains, deadline = context.deadline,
                  reply] {
    auto answer = poll_document_ports(app, label, drains, deadline);
    std::lock_guard lock(reply->mutex);
    reply->answer = answer;
    reply->cv.notify_all();
  });
  std::unique_lock lock(reply->mutex);
  clock.wait_until(reply->cv, lock, context.deadline, [&] { return reply->answer.has_value(); });
  // An answer that arrives as the deadline is reached still counts as a timeout.
  if (!reply->answer || clock.steady_now() >= context.deadline) return LookupErrorCode::Timeout;
  return *reply->answer;
}

// emplace fails when the label is present, so the first drain's document stays and false is
// answered.
bool PendingDrains::begin(const std::string& label, DocumentId document) {
  std::lock_guard lock(mutex_);
  return drains_.emplace(label, document).second;
}

// Erasing an absent label does nothing.
void PendingDrains::end(const std::string& label) {
  std::lock_guard lock(mutex_);
  drains_.erase(label);
}

bool PendingDrains::marked(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return drains_.count(label) != 0;
}

// Answers the default target when the flow is missing, has another label, is stopped or past its
// deadline, or the webview has no document with a non-zero id. Draining is allowed once the script
// is installed, or after a past install while the load is unfinished.
DrainTarget expected_document_for_webview(const Flow* flow, std::string_view request_id, const std::string& label,
                                          Clock::SteadyTime now) {
  DrainTarget target;
  if (!flow || flow->label != request_id || flow->stopped || now >= flow->deadline) return target;
  auto it = flow->documents.find(label);
  if (it == flow->documents.end() || !it->second.document_id || *it->second.document_id == 0) return target;
  const FlowDocument& doc = it->second;
  target.document = *doc.document_id;
  target.key = doc.port_key;
  target.allowed = doc.script_installed || (doc.installed_once && !doc.load_finished);
  return target;
}

// Waits until dispatch_drains has run or the deadline passes; either way it answers nullopt, and
// poll_flow_documents turns a passed deadline into Timeout.
std::optional<LookupErrorCode> poll_document_ports(const SiteFlowApp& app, const std::string& request_id,
                                                   const std::shared_ptr<PendingDrains>& pending,
                                                   Clock::SteadyTime deadline) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  bool posted = app.shell->post([app, request_id, pending, done] {
    dispatch_drains(app, request_id, pending);
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  // A shell that will not accept the post means the windows are unavailable.
  if (!posted) return LookupErrorCode::SiteWindowUnavailable;
  std::unique_lock lock(done->mutex);
  app.clock().wait_until(done->cv, lock, deadline, [&] { return done->done; });
  return std::nullopt;
}

// sax_parse is strict, so trailing text fails; both syntax errors and too-deep nesting give
// nullopt.
std::optional<json> parse_drain_result(std::string_view text) {
  // A page's JSON.stringify escapes a lone surrogate instead of failing; it
  // is read as U+FFFD like every page text the host takes in.
  const std::optional<std::string> mended = replace_lone_surrogate_escapes(text);
  if (mended) text = *mended;
  json value;
  BoundedParser parser(value);
  if (!json::sax_parse(text, &parser, nlohmann::detail::input_format_t::json, true, false)) return std::nullopt;
  return value;
}

// Runs as the evaluate callback on the UI thread. Checks go in order: raw size, parse, null,
// re-serialised size, then apply_drain under the flow lock.
void handle_drain_result(const DrainCallback& cb, const std::optional<std::string>& result) {
  cb.pending->end(cb.label);
  const SiteFlowApp& app = cb.app;
  // A result at or above kDrainResultLimit ends the flow as a failed page.
  if (result && result->size() >= kDrainResultLimit) {
    app.record(cb.request_id, "cancel_requested", "poll_reply_too_large");
    end_for_protocol_fault(app, cb.request_id, cb.label);
    return;
  }
  std::optional<json> value;
  if (result) value = parse_drain_result(*result);
  if (!value) {
    app.record(cb.request_id, "poll_invalid_json", "document_port");
    // The packets this drain took are answered {ok: false}, so that their
    // senders go on instead of waiting for the page's deadline.
    app.shell->evaluate(cb.label, page_bridge::document_port_settle_script(cb.expected, cb.key), nullptr);
    return;
  }
  // null means the page had no document port; it is only recorded and the flow goes on.
  if (value->is_null()) {
    app.record(cb.request_id, "poll_no_document_port", "document_port");
    return;
  }

  std::optional<std::vector<ReplyEntry>> replies;
  // The compact re-serialisation, with invalid UTF-8 replaced rather than thrown, must also stay
  // under the limit; otherwise replies stays empty and the drain is treated as rejected.
  if (value->dump(-1, ' ', false, json::error_handler_t::replace).size() < kDrainResultLimit) {
    std::lock_guard lock(app.flows->mutex);
    // The failure count is taken before apply_drain so that note_flow_engine_failure sees the
    // count from before the drain's steps.
    const std::uint64_t engine_failures = engine::engine_failures_on_this_thread().count;
    replies = apply_drain(cb, *value);
    note_flow_engine_failure(*app.flows, cb.request_id, engine_failures);
  }

  if (replies) {
    for (const ReplyEntry& entry : *replies) {
      std::string script = page_bridge::document_port_reply_script(cb.expected, entry.sequence, entry.value.dump(), cb.key);
      // A failed reply evaluation requests cancellation but the remaining replies are still sent.
      if (!app.shell->evaluate(cb.label, script, nullptr)) {
        app.record(cb.request_id, "cancel_requested", "document_reply_eval_failed");
        request_flow_cancel(*app.flows, cb.request_id, cb.label);
      }
    }
    return;
  }
  // A rejected drain: none of its packets is answered; the flow ends when the
  // document is still the one it expects.
  bool still_expected = false;
  {
    // The target is read afresh, since the webview may have moved to another document while the
    // drain ran.
    std::lock_guard lock(app.flows->mutex);
    DrainTarget target = expected_document_for_webview(flow_for_label(*app.flows, cb.request_id), cb.request_id,
                                                       cb.label, app.clock().steady_now());
    still_expected = target.allowed && target.document == cb.expected;
  }
  if (still_expected) end_for_protocol_fault(app, cb.request_id, cb.label);
}

// The url must parse, pass the allowed-origin rules and be equivalent to the document's own url.
bool drain_url_matches_document(std::string_view url, const std::vector<std::string>& allowed,
                                const FlowDocument& document) {
  auto parsed = web::parse_url(url);
  if (!parsed) return false;
  return !page_origin_failure(allowed, *parsed) && parsed_url_equivalent(document.url, *parsed);
}

// The page's count is cumulative per document, so the flow adds only the rise: document at 3,
// observed 5 adds 2 and stores 5; a later 4 adds nothing and keeps 5. Counts are capped at
// kCountCap; a non-integer leaves both counters untouched.
void add_observed_count(std::optional<std::uint16_t>& flow_counter, std::optional<std::uint16_t>& document_counter,
                        const json& value) {
  auto count = unsigned_integer(value);
  if (!count) return;
  std::uint16_t observed = static_cast<std::uint16_t>(std::min<std::uint64_t>(*count, kCountCap));
  std::uint16_t last = document_counter.value_or(0);
  std::uint16_t total = flow_counter.value_or(0);
  if (observed > last) total = add_capped(total, observed - last);
  flow_counter = total;
  document_counter = std::max(last, observed);
}

// Anything that is not an object of kind "popup_observation" is ignored; an absent field reads as
// a static null, which every check below skips.
void merge_popup_observation(PopupCounters& counters, DocumentObservation& document, const FlowSettings& settings,
                             const json& observation) {
  if (!observation.is_object() || !is_text(observation, "kind", "popup_observation")) return;
  auto field = [&](const char* key) -> const json& {
    static const json kAbsent;
    auto it = observation.find(key);
    return it == observation.end() ? kAbsent : *it;
  };
  add_observed_count(counters.popup_open_calls, document.popup_open_calls, field("popupOpenCalls"));
  add_observed_count(counters.popup_open_null_returns, document.popup_open_null_returns,
                     field("popupOpenNullReturns"));

  // At most the first four entries are looked at, each a string of up to 128 characters equal to
  // its parsed URL's origin; normalised origins are kept without duplicates, four at most per
  // flow.
  const json& origins = field("popupOpenOrigins");
  if (origins.is_array()) {
    if (!counters.popup_open_origins) counters.popup_open_origins.emplace();
    auto& list = *counters.popup_open_origins;
    LookupReferences refs{settings.reference, settings.input_reference};
    std::size_t looked = 0;
    for (const json& text : origins) {
      if (looked++ == 4) break;
      if (!text.is_string() || text.get_ref<const std::string&>().size() > 128) continue;
      const std::string& t = text.get_ref<const std::string&>();
      // The observer sends origin texts ("https://host"), whose URL
      // serialisation would end in "/": the text must be an origin exactly.
      auto url = web::parse_url(t);
      if (!url || url->origin() != t) continue;
      auto origin = normalize_popup_origin(refs, *url);
      if (origin && list.size() < 4 && std::find(list.begin(), list.end(), *origin) == list.end()) {
        list.push_back(*origin);
      }
    }
  }

  const json& dialogs = field("dialogCalls");
  if (dialogs.is_object()) {
    if (!counters.dialog_calls) counters.dialog_calls.emplace();
    if (!document.dialog_calls) document.dialog_calls.emplace();
    for (const char* name : {"alert", "confirm", "prompt"}) {
      auto it = dialogs.find(name);
      if (it == dialogs.end() || !unsigned_integer(*it)) continue;
      std::optional<std::uint16_t> flow_count;
      std::optional<std::uint16_t> doc_count;
      // Because the value is an integer, add_observed_count sets both counts, so the lines below
      // always find values to store.
      if (auto f = counters.dialog_calls->find(name); f != counters.dialog_calls->end()) flow_count = f->second;
      if (auto d = document.dialog_calls->find(name); d != document.dialog_calls->end()) doc_count = d->second;
      add_observed_count(flow_count, doc_count, *it);
      (*counters.dialog_calls)[name] = *flow_count;
      (*document.dialog_calls)[name] = *doc_count;
    }
  }

  // Flags combine by AND: the first report sets the flag, and once false it stays false.
  auto merge_flag = [&](std::optional<bool>& flag, const char* key) {
    const json& v = field(key);
    if (!v.is_boolean()) return;
    bool b = v.get<bool>();
    flag = flag ? (*flag && b) : b;
  };
  merge_flag(counters.popup_observer_intact, "popupObserverIntact");
  merge_flag(counters.dialog_observer_intact, "dialogObserverIntact");
}

}  // namespace qv::site_flow
