#pragma once
// The shared state of the site flows: `Flows` (the one flow slot and the
// window-label counter), the running `Flow`, the `FlowSettings` the run builds
// once, one `FlowDocument` per carrier webview, the flow's events, and the
// small functions over them that the run, the window code, the page hooks and
// the document port share.
//
// One mutex (Flows::mutex) guards the whole slot. Holders never wait on a
// window operation or another thread while holding it; what they may lock
// inside it is the app's lock order, written in src/THREADS.md.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/recipe_engine.hpp"
#include "lookup/lookup_outcome.hpp"
#include "platform/clock.hpp"
#include "site_flow/channel.hpp"
#include "site_flow/port_message.hpp"
#include "web/url.hpp"

namespace qv {
class LookupDiagnostics;
namespace shell {
class Shell;
}
}  // namespace qv

namespace qv::site_flow {

using Millis = std::chrono::milliseconds;

inline constexpr std::size_t kMaxFlowDocuments = 8;       // webviews of one flow
inline constexpr std::uint64_t kMaxDocumentsCreated = 32;  // page starts of one flow
inline constexpr std::size_t kMaxStageEvents = 64;
inline constexpr std::uint16_t kCountCap = 255;
inline constexpr Millis kMaxFlowBudget{90000};
inline constexpr Millis kChallengeWait{180000};

// What the run assembles once from the recipe, the carrier configuration and
// the installed advertisement; copied into the Flow and each window's hooks.
struct FlowSettings {
  std::string carrier;  // the validated request's upper-case carrier code
  std::string reference;
  std::string input_reference;
  web::Url start_url;  // https, no user info
  std::vector<std::string> allowed_page_origins;
  std::vector<std::string> validators;
  Millis flow_budget{0};  // at most 90 s
  std::optional<Millis> reveal_delay;
  nlohmann::json recipe;
  nlohmann::json strategy;
  nlohmann::json query_type;  // "bl", "booking" or "cntr"
  std::optional<nlohmann::json> detail_stage;
  std::uint64_t form_ready_ms = 0;
  // How the flow's site-flow engines are built (the set-up's own included).
  engine::EngineOptions engine;
};

// The counts a document last reported (cumulative per document).
struct DocumentObservation {
  std::optional<std::uint16_t> popup_open_calls;
  std::optional<std::uint16_t> popup_open_null_returns;
  std::optional<std::map<std::string, std::uint16_t>> dialog_calls;
};

// One webview of the flow, keyed by its label.
struct FlowDocument {
  DocumentObservation observation;
  std::optional<web::Url> url;
  std::vector<std::string> announced_origins;
  std::optional<DocumentId> document_id;  // a new id at every page start
  bool bound = false;
  bool challenged = false;
  bool load_finished = false;
  bool script_installed = false;
  bool installed_once = false;
  std::optional<DocumentId> submitted_document;  // the pending-submit document
  bool child_start_first = false;   // a new child's first about:blank start
  bool child_start_second = false;  // ... and its finish
  // The key the current document's port answers to, and the one of the
  // document before it in this webview (a port moved on by a reinstall proves
  // itself with it).
  std::string port_key;
  std::string previous_port_key;
};

// The top-level window's document before the window is built: no id yet, the
// start URL, its origin announced, no marks.
FlowDocument initial_flow_document(const web::Url& start_url);

// --- Flow events -------------------------------------------------------------

namespace event {
struct Capture { nlohmann::json capture; };
struct ResumeLimit {};
struct ChildWindow { std::string child_label; DocumentId document = 0; };
struct ShowChallenge { std::string window; };
struct HideWindow { std::string window; };
struct Cancel {};
struct Wake {};
struct Navigate { std::string window; web::Url url; };
struct PageGone {};
}  // namespace event

// A message on the flow's event channel; `label` names the flow it is for.
struct FlowEvent {
  std::string label;
  std::variant<event::Capture, event::ResumeLimit, event::ChildWindow, event::ShowChallenge, event::HideWindow,
               event::Cancel, event::Wake, event::Navigate, event::PageGone>
      body;
};

using FlowEventSender = Sender<FlowEvent>;
using FlowEventReceiver = Receiver<FlowEvent>;

// --- The flow ----------------------------------------------------------------

// One container-history page an IAL list names.
struct IalHistoryLink {
  std::string container_no;  // 4 letters A-Z, 7 digits
  web::Url url;
};

struct ContinuationState {
  std::optional<DocumentId> awaiting_submit;
  std::optional<DocumentId> pending_resume;
  bool resume_after_list = false;
  std::optional<ChallengeResumeTarget> interrupted_stage;
  std::uint8_t resume_count = 0;  // 0 to 2
};

struct Flow {
  // identity
  std::string label;
  FlowEventSender events;
  FlowSettings settings;
  // where diagnostics events and stage events go, and the flow's clock
  LookupDiagnostics* diagnostics = nullptr;
  const Clock* clock = nullptr;

  // time
  Clock::SteadyTime start{};
  Clock::SteadyTime deadline{};
  std::optional<Clock::SteadyTime> form_deadline;
  std::optional<Clock::SteadyTime> response_deadline;
  std::optional<Clock::SteadyTime> challenge_deadline;
  std::optional<Clock::SteadyTime> challenge_first_seen;

  // progress
  std::vector<std::string> progress_words;
  std::vector<StageEvent> stage_events;  // at most 64
  std::optional<FormProgressPoint> form_progress;
  bool form_passed = false;  // a capture message came: past the form
  std::optional<FailurePoint> failure_point;
  bool stopped = false;
  bool cancelled = false;
  bool revealed = false;
  std::optional<std::string> revealed_label;

  // continuation
  ContinuationState continuation;
  bool submitted = false;
  bool resubmit_armed = false;
  bool challenge_resubmitted = false;

  // evidence
  std::optional<nlohmann::json> list_capture;
  std::optional<nlohmann::json> detail_capture;
  std::vector<nlohmann::json> history_captures;
  std::vector<IalHistoryLink> ial_history_links;  // at most 20
  nlohmann::json whl_captures = nlohmann::json::object();
  std::optional<std::string> whl_expected_stage;
  std::optional<std::string> whl_stage_label;
  std::optional<std::string> container_no;

  // documents
  std::map<std::string, FlowDocument> documents;  // label order
  std::uint64_t documents_created = 0;
  std::uint64_t child_window_number = 0;
  PopupCounters popup;  // popup, dialog and new-window totals

  // denials
  std::optional<std::string> denied_origin;
  std::optional<std::string> denied_scheme;
  std::optional<UrlMismatch> url_mismatch;

  // Why the last engine work of the flow's page handling (on the UI thread)
  // failed; it goes with the lookup's outcome.
  std::optional<std::string> engine_failure;
};

// A Flow with its start values: deadline = start + the settings' budget.
Flow make_flow(std::string label, FlowEventSender events, FlowSettings settings, Clock::SteadyTime start,
               LookupDiagnostics& diagnostics, const Clock& clock);

// The managed site-flow state: the one flow slot and the label counter.
struct Flows {
  std::mutex mutex;
  std::optional<Flow> slot;
  // Notified (after the lock is let go) whenever the slot is given back.
  std::condition_variable released;
  std::atomic<std::uint64_t> label_counter{0};
};

// "carrier-" + the carrier with ASCII letters lower-cased + "-" + the counter's
// value before an atomic increase by one.
std::string take_flow_label(Flows& flows, std::string_view carrier);

// The slot's Flow when it carries `label` (call with the lock held).
Flow* flow_for_label(Flows& flows, std::string_view label);

// What every site-flow part reaches the application through: the webview
// shell, the managed flow state and the diagnostics store. A cheap copyable
// handle of shared handles: a thread holding a copy keeps all three alive.
struct SiteFlowApp {
  std::shared_ptr<shell::Shell> shell;
  std::shared_ptr<Flows> flows;
  std::shared_ptr<LookupDiagnostics> diagnostics;

  const Clock& clock() const;
  // Records a lookup event in this application's store.
  void record(std::string_view key, std::string_view event, std::string_view point) const;
};

// --- Functions over the flow (call with Flows::mutex held where a Flow is
// passed) -----------------------------------------------------------------------

// Records the diagnostics event (point = the stage's word) under the flow label;
// keeps {event, elapsedMs, stage} only when interrupted-stage resume is enabled
// and fewer than 64 are held.
void push_stage_event(Flow& flow, std::string_view event, ChallengeResumeTarget stage);

// The time left until the earliest of the deadline, the response deadline and
// the resume-stage deadline; zero once passed. An end code instead when the
// slot holds no Flow with this label ("timeout") or the Flow was cancelled
// ("challenge_required"). Takes the lock.
std::variant<Millis, LookupErrorCode> flow_time_left(Flows& flows, std::string_view label, const Clock& clock);

// The form deadline while a granted resume waits; see the continuation rules.
std::optional<Clock::SteadyTime> resume_stage_deadline(const Flow& flow);

// None for carrier "WHL" (the recipe's "carrier") and when no delay is set.
std::optional<Millis> challenge_reveal_delay(const FlowSettings& settings);
bool native_challenge_resume_enabled(const FlowSettings& settings);
bool native_challenge_resubmit_enabled(const FlowSettings& settings);
bool has_challenged_document(const Flow& flow);
// The first document in label order (after `after`, when given) marked
// challenged.
const std::pair<const std::string, FlowDocument>* next_flow_document(const Flow& flow,
                                                                    const std::string* after = nullptr);
const std::pair<const std::string, FlowDocument>* first_challenged_document(const Flow& flow);

// The stage word of stage events: detail_navigation once a list capture is
// held, else list once the form was submitted, else form_submit.
ChallengeResumeTarget current_stage(const Flow& flow);

// Cancels the flow for a webview that is part of it: records the stage event
// "cancelled", sends Cancel and marks the flow stopped (also when the send
// fails). Nothing when the flow is gone, another one or already stopped.
// Takes the lock.
void request_flow_cancel(Flows& flows, std::string_view request_id, std::string_view webview_label);

// Notes on the flow labelled `label` the last engine failure of this thread
// when one was noted after the count `failures_before` was read (the engine
// work the UI thread did for the flow). Call with the lock held.
void note_flow_engine_failure(Flows& flows, std::string_view label, std::uint64_t failures_before);

// Whether the page should be told that a human check is waiting for the flow
// labelled `label` (the LookupProgress binding's question). Takes the lock.
bool flow_challenge_pending(Flows& flows, std::string_view label);

// The flow slot holds this label's Flow, not stopped, before its deadline.
// Takes the lock.
bool flow_window_live(Flows& flows, std::string_view label, const Clock& clock);

// --- Set-up helpers ------------------------------------------------------------

bool strategy_allows_query(const nlohmann::json& selections, const nlohmann::json& strategy,
                           const nlohmann::json& query_type);
bool has_cma_reference_form_hook(const nlohmann::json& actions);
bool is_same_document_press(const std::optional<nlohmann::json>& detail_stage);
// recipe.security.allowedPageOrigins as a list of exact https origins; nullopt
// when the list or any text in it is refused.
std::optional<std::vector<std::string>> read_allowed_page_origins(const nlohmann::json& recipe);
// The first installed-advertisement binding for recipe id, strategy id and
// query type; nullptr when none.
const nlohmann::json* page_executor_binds(const nlohmann::json& bindings, const nlohmann::json& recipe,
                                          const nlohmann::json& strategy, const nlohmann::json& query_type);

// --- Copies for the result diagnostics ----------------------------------------------

std::vector<StageEvent> clone_stage_events(const Flow& flow);
std::optional<std::vector<std::string>> clone_popup_origin_counts(const Flow& flow);
std::map<std::string, std::uint16_t> clone_new_window_rejected(const Flow& flow);

// Releases the slot's Flow (its event sender included: once the last sender is
// gone the run's receiver sees the channel disconnected).
void drop_flow(std::optional<Flow>& slot);

// Saturating add to a 255-capped count.
inline std::uint16_t add_capped(std::uint16_t count, std::uint64_t n = 1) {
  std::uint64_t sum = static_cast<std::uint64_t>(count) + n;
  return static_cast<std::uint16_t>(sum > kCountCap ? kCountCap : sum);
}

}  // namespace qv::site_flow
