/*
 * Implements the carrier webview hooks over the shared flow table guarded by app.flows->mutex. The
 * navigation hook records each allowed origin the top frame announces. A Started load whose origin
 * was announced becomes a new numbered document with a fresh port key. A Finished load at the same
 * URL gets, outside the lock, the per-document script built by native_config_text and
 * per_document_script, and is marked installed once that script is posted. The new-window hook
 * registers a child document under the lock, builds the window without it, then relocks to report
 * the result.
 */
#include "site_flow/carrier_hooks.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/assets.hpp"
#include "engine/packaged_scripts.hpp"
#include "page_bridge/document_port_script.hpp"
#include "site_flow/document_port.hpp"
#include "site_flow/page_rules.hpp"
#include "site_flow/port_messages.hpp"

namespace qv::site_flow {

namespace {

using nlohmann::json;

// Placed between concatenated scripts so that a script without a trailing semicolon, or one ending
// in a line comment, does not run into the next.
constexpr std::string_view kSeparator = "\n;\n";

LookupReferences references_of(const FlowSettings& settings) {
  return LookupReferences{settings.reference, settings.input_reference};
}

bool is_blank(std::string_view url) { return url == "about:blank"; }

// Live means this flow, not stopped, and strictly before its deadline; at the deadline itself the
// flow is no longer live.
bool flow_live(const Flow& flow, std::string_view label, Clock::SteadyTime now) {
  return flow.label == label && !flow.stopped && now < flow.deadline;
}

// The failure of a live flow's document for `label` as the hooks see it, and
// the document itself.
std::optional<FailurePoint> document_check(Flows& flows, std::string_view flow_label, const std::string& label,
                                           Clock::SteadyTime now, FlowDocument** doc) {
  *doc = nullptr;
  // The document pointer is set whenever the label has a document, even when check_flow_document
  // reports a stopped flow or a passed deadline.
  Flow* flow = flow_for_label(flows, flow_label);
  if (!flow) return FailurePoint::WindowUnknown;
  auto point = check_flow_document(*flow, flow_label, label, now);
  auto it = flow->documents.find(label);
  if (it == flow->documents.end()) return FailurePoint::WindowUnknown;
  *doc = &it->second;
  return point;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes past the inserted text, so replacement text is never searched again and the
  // loop ends even when `to` contains `from`.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Only the first occurrence of the slot is filled; a missing slot leaves the text unchanged.
void fill_once(std::string& text, std::string_view slot, std::string_view value) {
  auto at = text.find(slot);
  if (at != std::string::npos) text.replace(at, slot.size(), value);
}

// The per-document script was handed over: mark it installed when the
// document is still the one it was built for.
void mark_installed(const CarrierHookState& state, const std::string& label, DocumentId document) {
  std::lock_guard lock(state.app.flows->mutex);
  Flow* flow = flow_for_label(*state.app.flows, state.request_id);
  if (!flow || flow->stopped) return;
  auto it = flow->documents.find(label);
  // A document that restarted meanwhile has a new document_id, so a late acknowledgement for the
  // old one is ignored. installed_once is not cleared when a new document starts.
  if (it == flow->documents.end() || it->second.document_id != document || !it->second.load_finished) return;
  it->second.script_installed = true;
  it->second.installed_once = true;
}

// The per-document script answered something other than true (page code took
// a page key first, or the script threw): the document cannot talk to the
// host, so the flow ends now rather than at its deadline.
void check_install_answer(const CarrierHookState& state, const std::string& label, DocumentId document,
                          const std::optional<std::string>& answer) {
  // An absent answer is treated as a failure, like any value other than "true".
  if (answer && *answer == "true") return;
  {
    std::lock_guard lock(state.app.flows->mutex);
    Flow* flow = flow_for_label(*state.app.flows, state.request_id);
    if (!flow || flow->stopped) return;
    auto it = flow->documents.find(label);
    // Failure is reported only while the same document is still current; an answer from a replaced
    // document is dropped.
    if (it == flow->documents.end() || it->second.document_id != document) return;
  }
  // Called after the scope ends and the lock is released, because record_denied_navigation takes
  // the same mutex.
  record_denied_navigation(state.app, state.request_id, FailurePoint::ScriptInstall, std::nullopt);
}

void page_load_started(const CarrierHookState& state, const std::string& label, const std::string& url) {
  const SiteFlowApp& app = state.app;
  std::optional<FailurePoint> point;
  auto parsed = web::parse_url(url);
  {
    std::lock_guard lock(app.flows->mutex);
    FlowDocument* doc = nullptr;
    point = document_check(*app.flows, state.request_id, label, app.clock().steady_now(), &doc);
    // A new child starts at about:blank with both child_start flags set. Its first blank Started
    // only clears the first flag and creates no document. A later blank start no longer matches
    // and is judged like any other load.
    if (doc && is_blank(url) && doc->child_start_first && doc->child_start_second) {
      doc->child_start_first = false;
      return;
    }
    // An unparsable URL is treated as a denied scheme.
    if (!point) point = parsed ? page_origin_failure(state.settings->allowed_page_origins, *parsed)
                               : std::optional(FailurePoint::SchemeDenied);
    Flow* flow = flow_for_label(*app.flows, state.request_id);
    if (!point) {
      // doc is set here, because no failure point means the label has a document. Only origins the
      // navigation hook announced for this window, or the popup's own origin, may start a
      // document.
      std::string origin = parsed->origin();
      if (std::find(doc->announced_origins.begin(), doc->announced_origins.end(), origin) ==
          doc->announced_origins.end()) {
        point = FailurePoint::UrlMismatch;
      } else if (flow->documents_created >= kMaxDocumentsCreated) {
        point = FailurePoint::DocumentLimit;
      }
    }
    if (!point) {
      // A submit recorded against an earlier document is dropped before document_id is replaced
      // below.
      if (doc->submitted_document && doc->submitted_document != doc->document_id) doc->submitted_document.reset();
      app.record(state.request_id, "document_started", flow->challenge_deadline ? "after_challenge" : "initial");
      // Ids come from the flow-wide counter. For example, the top-level window's first load gets 1
      // and a child's first real load 2. The same counter caps the total at kMaxDocumentsCreated.
      flow->documents_created += 1;
      doc->announced_origins.clear();
      doc->child_start_first = false;
      doc->child_start_second = false;
      doc->url = *parsed;
      doc->document_id = flow->documents_created;
      // The old key is kept so that the new document's script can still be given the key of the
      // document before it.
      doc->previous_port_key = std::move(doc->port_key);
      doc->port_key = page_bridge::new_port_key();
      doc->observation = DocumentObservation{};
      doc->bound = false;
      doc->challenged = false;
      // Cleared until Finished confirms the URL; mark_installed requires load_finished.
      doc->load_finished = false;
      doc->script_installed = false;
      // Only the flow's own top-level window resets the pending submit and resume continuation;
      // child windows' loads leave it alone.
      if (label == flow->label) {
        flow->continuation.awaiting_submit.reset();
        flow->continuation.pending_resume.reset();
      }
      return;
    }
  }
  // Reached only on failure, after the lock is released; swallowed blank starts and accepted loads
  // have already returned.
  record_denied_navigation(app, state.request_id, *point, parsed);
}

void page_load_finished(const CarrierHookState& state, const std::string& label, const std::string& url) {
  const SiteFlowApp& app = state.app;
  auto parsed = web::parse_url(url);
  std::optional<FailurePoint> point;
  DocumentId document = 0;
  std::string key;
  std::string previous_key;
  {
    std::lock_guard lock(app.flows->mutex);
    const auto now = app.clock().steady_now();
    FlowDocument* doc = nullptr;
    point = document_check(*app.flows, state.request_id, label, now, &doc);
    Flow* flow = flow_for_label(*app.flows, state.request_id);
    // A new child's blank Finished is swallowed only while the flow is live. It clears both flags,
    // so later blank loads are judged.
    if (is_blank(url) && flow && flow_live(*flow, state.request_id, now) && doc && doc->child_start_second) {
      doc->child_start_first = false;
      doc->child_start_second = false;
      return;
    }
    if (!point) point = parsed ? page_origin_failure(state.settings->allowed_page_origins, *parsed)
                               : std::optional(FailurePoint::SchemeDenied);
    // document_id 0 marks a child whose first real load has not started, so a finish there counts
    // as an unknown window.
    if (!point && (!doc->document_id || *doc->document_id == 0)) point = FailurePoint::WindowUnknown;
    // The finished URL must match the one Started recorded; the mismatch description is stored on
    // the flow.
    if (!point && !parsed_url_equivalent(doc->url, *parsed)) {
      flow->url_mismatch = describe_url_mismatch(*doc->url, *parsed, references_of(flow->settings));
      point = FailurePoint::UrlMismatch;
    }
    if (!point) {
      doc->url = *parsed;
      if (doc->submitted_document != doc->document_id) doc->submitted_document.reset();
      doc->load_finished = true;
      doc->child_start_second = false;
      // Copied under the lock because the script is built and evaluated after the lock is
      // released.
      document = *doc->document_id;
      key = doc->port_key;
      previous_key = doc->previous_port_key;
    }
  }
  if (point) {
    record_denied_navigation(app, state.request_id, *point, parsed);
    return;
  }

  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto elapsed = duration_cast<milliseconds>(app.clock().steady_now() - state.flow_start);
  // Remaining budget in milliseconds, never negative: with 30000 ms of budget and 31000 ms elapsed
  // it is 0, so the script's deadline equals the current wall time.
  std::int64_t remaining = std::max<std::int64_t>(0, (state.settings->flow_budget - elapsed).count());
  std::int64_t wall = app.clock().wall_now_ms();
  // A negative wall time is refused as a script-install failure before any absolute deadline is
  // computed.
  if (wall < 0) {
    record_denied_navigation(app, state.request_id, FailurePoint::ScriptInstall, std::nullopt);
    return;
  }
  // form_ready_ms is unsigned; clamping it to INT64_MAX / 2 before the cast keeps it positive.
  // Then form is capped by remaining: with remaining 5000, 8000 gives 5000 and 2000 gives 2000.
  std::int64_t form = std::min<std::int64_t>(remaining, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                            state.settings->form_ready_ms, INT64_MAX / 2)));
  std::string script = per_document_script(
      native_config_text(*state.settings, state.request_id, document, wall + remaining, wall + form), key,
      previous_key, state.page_key_secret);
  // The callback holds its own copy of state and runs later, checking the answer against this
  // document's id.
  bool posted = app.shell->evaluate(label, script, [state, label, document](std::optional<std::string> answer) {
    check_install_answer(state, label, document, answer);
  });
  // false means the script could not be handed to the webview, so the flow stops at once.
  if (!posted) {
    record_denied_navigation(app, state.request_id, FailurePoint::ScriptInstall, std::nullopt);
    return;
  }
  // Marked installed as soon as the script is posted, before its answer arrives; a later non-true
  // answer still stops the flow through check_install_answer.
  mark_installed(state, label, document);
}

}  // namespace

std::optional<FailurePoint> check_flow_document(const Flow& flow, std::string_view request_id,
                                                const std::string& label, Clock::SteadyTime now) {
  // Checked before the deadline, so a stopped flow past its deadline reports window_unknown.
  if (flow.label != request_id || flow.documents.count(label) == 0 || flow.stopped) {
    return FailurePoint::WindowUnknown;
  }
  if (now < flow.deadline) return std::nullopt;
  return FailurePoint::Deadline;
}

bool on_carrier_navigation(const CarrierHookState& state, const std::string& url, bool is_main_frame) {
  // Subframe navigations pass without taking the lock.
  if (!is_main_frame) return true;
  const SiteFlowApp& app = state.app;
  auto parsed = web::parse_url(url);
  std::optional<FailurePoint> point;
  {
    std::lock_guard lock(app.flows->mutex);
    Flow* flow = flow_for_label(*app.flows, state.request_id);
    point = flow ? check_flow_document(*flow, state.request_id, state.window_label, app.clock().steady_now())
                 : std::optional(FailurePoint::WindowUnknown);
    // about:blank and about:srcdoc in the top frame pass without an origin check while the flow is
    // live, and announce nothing.
    if (!point && (url == "about:blank" || url == "about:srcdoc")) return true;
    if (!point) {
      point = parsed ? page_origin_failure(flow->settings.allowed_page_origins, *parsed)
                     : std::optional(FailurePoint::SchemeDenied);
      // Another origin may be visited; the page-load hook decides whether it
      // may become a document.
      if (point == FailurePoint::OriginDenied) return true;
      if (!point) {
        // at() finds the document, since check_flow_document has confirmed the label has one.
        FlowDocument& doc = flow->documents.at(state.window_label);
        std::string origin = parsed->origin();
        if (std::find(doc.announced_origins.begin(), doc.announced_origins.end(), origin) ==
            doc.announced_origins.end()) {
          // Each allowed origin is announced once per document; page_load_started later requires
          // the committed load's origin to be in this list.
          doc.announced_origins.push_back(origin);
        }
        return true;
      }
    }
  }
  // Reached with the lock released for any other failure (stopped flow, deadline, unparsable URL
  // or denied scheme); the flow stops and the navigation is refused.
  record_denied_navigation(app, state.request_id, *point, parsed);
  return false;
}

void on_carrier_page_load(const CarrierHookState& state, const std::string& webview_label, const std::string& url,
                          shell::PageLoadEvent event) {
  // Any event other than Started is handled as a finished load.
  bool started = event == shell::PageLoadEvent::Started;
  state.app.record(state.request_id, started ? "page_load_started" : "page_load_finished", "webview_callback");
  if (started) {
    page_load_started(state, webview_label, url);
  } else {
    page_load_finished(state, webview_label, url);
  }
}

shell::NewWindowResponse on_carrier_new_window(const CarrierHookState& state, const shell::NewWindowRequest& request) {
  const SiteFlowApp& app = state.app;
  // A default-constructed response is the refusal.
  shell::NewWindowResponse deny;
  auto parsed = web::parse_url(request.url);
  std::string child;
  {
    std::lock_guard lock(app.flows->mutex);
    Flow* flow = flow_for_label(*app.flows, state.request_id);
    if (!flow) return deny;
    // Each refusal increments a per-reason counter through add_capped and answers deny.
    auto reject = [&](std::string_view reason) {
      auto& count = flow->popup.new_window_rejected[std::string(reason)];
      count = add_capped(count);
      return deny;
    };
    // Every request is counted before any check, including those refused.
    flow->popup.new_window_requests = add_capped(flow->popup.new_window_requests);
    if (flow->stopped) return reject("ended");
    if (app.clock().steady_now() >= flow->deadline) return reject("deadline");
    auto opener = flow->documents.find(state.window_label);
    if (opener == flow->documents.end()) return reject("window_unknown");
    const FlowDocument& doc = opener->second;
    // The opener needs a real document that is either bound or has its script installed and a
    // submit recorded.
    if (!doc.document_id || *doc.document_id == 0 ||
        (!doc.bound && (!doc.script_installed || !doc.submitted_document))) {
      return reject("parent_not_ready");
    }
    if (!flow->submitted) return reject("submit_missing");
    auto point = parsed ? page_origin_failure(flow->settings.allowed_page_origins, *parsed)
                        : std::optional(FailurePoint::SchemeDenied);
    // A refused origin or scheme is counted under the failure point's word.
    if (point) return reject(failure_point_word(*point));
    if (flow->documents.size() >= kMaxFlowDocuments) return reject("window_limit");
    if (flow->documents_created >= kMaxDocumentsCreated) return reject("document_limit");
    if (flow->settings.detail_stage && !flow->list_capture) return reject("list_missing");
    // Clearing the opener's submit means that, unless the opener is bound, one recorded submit
    // admits one popup.
    opener->second.submitted_document.reset();
    flow->child_window_number += 1;
    // For example, request "r1" gets children "r1-child-1", then "r1-child-2".
    child = state.request_id + "-child-" + std::to_string(flow->child_window_number);
    FlowDocument fresh;
    // document_id 0 and both child_start flags let the popup's initial about:blank Started and
    // Finished be swallowed. Pre-announcing the popup's origin lets its first real load become a
    // document.
    fresh.document_id = 0;
    fresh.url = *parsed;
    fresh.announced_origins.push_back(parsed->origin());
    fresh.child_start_first = true;
    fresh.child_start_second = true;
    flow->documents[child] = std::move(fresh);
  }

  ChildWindow kind{request.size, request.position, request.popup_id, state.window_label, state.page_key_secret};
  bool made = false;
  // The window is built with the lock released, so the builder can take the flows lock itself.
  // Without a builder, made stays false and the popup fails as create_failed.
  if (state.build_window) {
    auto created = state.build_window(app, state.windows, state.request_id, child, state.settings, state.flow_start,
                                      kind);
    made = std::holds_alternative<std::string>(created);
  }
  {
    std::lock_guard lock(app.flows->mutex);
    Flow* flow = flow_for_label(*app.flows, state.request_id);
    if (flow) {
      auto count = [&](const char* reason) {
        auto& n = flow->popup.new_window_rejected[reason];
        n = add_capped(n);
      };
      // If the event channel refuses the event, the flow is stopped and marked cancelled.
      auto gone = [&](decltype(FlowEvent::body) body) {
        if (!flow->events.send(FlowEvent{flow->label, std::move(body)})) {
          flow->stopped = true;
          flow->cancelled = true;
        }
      };
      // A failed build of a still-running flow removes the child document, reports PageGone and
      // stops the flow.
      if (!made) {
        count("create_failed");
        if (!flow->stopped) {
          flow->documents.erase(child);
          gone(event::PageGone{});
          flow->stopped = true;
        }
      } else {
        // A build that completes after the flow stopped or its deadline passed is counted as
        // "ended". The child is still reported while the flow is not stopped and its document
        // exists.
        if (flow->stopped || app.clock().steady_now() >= flow->deadline) {
          count("ended");
        } else {
          flow->popup.new_window_adopted = add_capped(flow->popup.new_window_adopted);
        }
        auto doc = flow->documents.find(child);
        if (!flow->stopped && doc != flow->documents.end()) {
          gone(event::ChildWindow{child, doc->second.document_id.value_or(0)});
        }
      }
    }
  }
  // Even a built window is refused to the opener if the flow is no longer live after these
  // reports.
  if (!made || !flow_window_live(*app.flows, state.request_id, app.clock())) return deny;
  shell::NewWindowResponse use;
  use.decision = shell::NewWindowDecision::UseCreated;
  use.child_label = child;
  return use;
}

shell::WebviewHooks carrier_page_hooks(const CarrierHookState& state) {
  shell::WebviewHooks hooks;
  // Each lambda captures its own copy of state, so the hooks do not depend on the caller's object.
  hooks.on_navigation = [state](const std::string&, const std::string& url, bool is_main_frame) {
    return on_carrier_navigation(state, url, is_main_frame);
  };
  hooks.on_new_window = [state](const shell::NewWindowRequest& request) {
    return on_carrier_new_window(state, request);
  };
  hooks.on_page_load = [state](const std::string& label, const std::string& url, shell::PageLoadEvent event) {
    on_carrier_page_load(state, label, url, event);
  };
  return hooks;
}

void record_denied_navigation(const SiteFlowApp& app, std::string_view request_id, FailurePoint point,
                              const std::optional<web::Url>& url) {
  std::lock_guard lock(app.flows->mutex);
  Flow* flow = flow_for_label(*app.flows, request_id);
  // The first refusal wins: a stopped flow keeps its earlier failure point.
  if (!flow || flow->stopped) return;
  LookupReferences refs = references_of(flow->settings);
  std::optional<FailurePoint> own;
  if (url) own = page_origin_failure(flow->settings.allowed_page_origins, *url);
  // The origin is recorded only when the URL's own origin check gives this same failure point, so
  // a deadline or unknown-window refusal records none.
  flow->denied_origin = url && own == point ? normalize_popup_origin(refs, *url) : std::nullopt;
  flow->denied_scheme = url && point == FailurePoint::SchemeDenied && own == FailurePoint::SchemeDenied
                            ? sanitize_denied_scheme(refs, *url)
                            : std::nullopt;
  flow->failure_point = point;
  // The wake is sent and stopped is set while the lock is held; the send's result is not checked.
  flow->events.send(FlowEvent{flow->label, event::Wake{}});
  flow->stopped = true;
}

std::string native_config_text(const FlowSettings& settings, std::string_view flow_label, DocumentId document,
                               std::int64_t deadline_ms, std::int64_t form_deadline_ms) {
  // A non-object, or a missing key, yields null instead of throwing.
  auto member_or_null = [](const json& object, const char* key) {
    if (!object.is_object()) return json(nullptr);
    auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
  };
  json origins = json::array();
  for (const auto& o : settings.allowed_page_origins) origins.push_back(o);
  json points = json::array();
  for (auto p : kHlcCollectorPoints) points.push_back(std::string(p));
  // nlohmann::json's default object type keeps keys sorted, so the dump lists keys in ascending
  // order whatever the order written here.
  json config = {
      {"carrier", member_or_null(settings.recipe, "carrier")},
      {"context",
       {{"deadline", deadline_ms},
        {"formDeadline", form_deadline_ms},
        {"ok", true},
        {"queryType", settings.query_type},
        {"reference", settings.reference},
        {"requestId", std::string(flow_label)},
        {"resumeAfterSubmit", false},
        {"strategyId", member_or_null(settings.strategy, "id")}}},
      {"detailStage", settings.detail_stage.value_or(json(nullptr))},
      {"document", document},
      {"hlcCollectorPoints", points},
      {"inputReference", settings.input_reference},
      {"maxPacketBytes", kMaxPacketBytes},
      {"origins", origins},
      {"pageUrl", std::string(settings.start_url.href())},
      {"reference", settings.reference},
      {"sink", "https://quolvat-capture.localhost/" + std::string(flow_label)},
  };
  // A compact dump without forced ASCII escaping; invalid UTF-8 is replaced instead of throwing.
  std::string text = config.dump(-1, ' ', false, json::error_handler_t::replace);
  // U+2028 and U+2029 are legal in JSON but are line terminators in older JavaScript, so they are
  // escaped before the text is spliced into script source.
  replace_all(text, "\u2028", "\\u2028");
  replace_all(text, "\u2029", "\\u2029");
  return text;
}

std::string per_document_script(const std::string& native_config, std::string_view key,
                                std::string_view previous_key, std::string_view page_key_secret) {
  std::string install(asset_text("observers/flow_install.js"));
  // Each slot is filled with the literal form of its key from port_key_literal.
  fill_once(install, "@HOST_KEY@", page_bridge::port_key_literal(key));
  fill_once(install, "@PREVIOUS_HOST_KEY@", page_bridge::port_key_literal(previous_key));
  fill_once(install, "@PAGE_KEY_SECRET@", page_bridge::port_key_literal(page_key_secret));
  std::string s = install;
  s += "const nativeWindow = window;\n";
  s += asset_text("observers/popup_observer.js");
  s += page_bridge::document_port_page_script(static_cast<std::uint32_t>(kMaxPacketBytes), key);
  const PackagedScripts& packaged = packaged_scripts();
  // Carrier recipes, then the recipe runtime, each followed by the separator.
  for (std::size_t i : {PackagedScripts::kCarrierRecipes, PackagedScripts::kRecipeRuntime}) {
    s += packaged[i];
    s += kSeparator;
  }
  for (std::string_view script : site_flow_scripts()) {
    s += script;
    s += kSeparator;
  }
  s += relay_stages_script();
  s += kSeparator;
  s += asset_text("observers/recipe_subset.js");
  s += asset_text("observers/native_fetch_adapter.js");
  s += kSeparator;
  // The page observer is installed only when no marker exists under this Symbol.for key, so
  // injecting again into the same page does not install it twice.
  s += "if (!window[Symbol.for('3vek.native.page.observer')]) {\n";
  s += asset_text("observers/install_carrier_page_observer.js");
  s += "\n}\n;\n";
  s += packaged[PackagedScripts::kCarrierRelay];
  // The assembled text ends with "return true;", closes a function opened earlier in it, and calls
  // it with the configuration, so its completion value is what check_install_answer expects.
  s += "\nreturn true;\n})(";
  s += native_config;
  s += ");";
  return s;
}

}  // namespace qv::site_flow
