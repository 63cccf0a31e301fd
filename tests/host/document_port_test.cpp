// The host half of the document port on the fake shell: poll passes, the
// drain envelope and its items, replies, rejected drains, the popup counters,
// and hostile drain answers.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "lookup/carrier_diagnostics.hpp"
#include "site_flow/document_port.hpp"
#include "support/fake_carrier_page.hpp"
#include "support/fake_shell.hpp"

namespace qv::site_flow {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The start URL of every flow here. Its origin is the only allowed page origin, and answer_with
// reports it as the document's URL; the "pushState to another path" case shows that a drain naming
// another path is rejected.
constexpr const char* kStart = "https://www.carrier.test/track?no=ABCU1234567";
// The port key that the flow document holds and the fake page is given. The ready reply's script
// ends with it, and so does the settle script for an unreadable drain.
constexpr const char* kKey = "ab01";

// Holds one fake shell, one diagnostics store and the shared Flows slot. start() fills the slot
// and opens a webview, and poll() runs one pass and waits for the UI thread. Each start() replaces
// label, attempt, events and page, so tests that run several flows destroy the old webview first.
struct PortFixture : ::testing::Test {
  shell::FakeShell shell;
  // Diagnostics read the shell's fake clock, so the test can compute expected wall times from
  // shell.clock().
  LookupDiagnostics diagnostics{shell.clock()};
  // The flows object is shared with app and read by the port code. Every test access to
  // flows->slot below takes flows->mutex.
  std::shared_ptr<Flows> flows = std::make_shared<Flows>();
  // Handles to the fixture's own shell and store: it outlives every thread it starts.
  SiteFlowApp app{std::shared_ptr<shell::Shell>(std::shared_ptr<void>(), &shell), flows,
                  std::shared_ptr<LookupDiagnostics>(std::shared_ptr<void>(), &diagnostics)};
  // This is optional because a receiver exists only once start() has made a channel. emplace drops
  // the previous flow's receiver.
  std::optional<FlowEventReceiver> events;
  // Marks webviews that have a drain in flight. It lives across polls, so a mark left by begin()
  // blocks later passes until end().
  std::shared_ptr<PendingDrains> pending = std::make_shared<PendingDrains>();
  std::string label;
  std::string attempt;
  std::unique_ptr<shell::FakeCarrierPage> page;

  // With these values the expected ready reply is deadline = wall + 35000 (from the 35s budget)
  // and formDeadline = wall + 20000.
  static FlowSettings settings(std::string carrier = "KMTC") {
    FlowSettings s;
    s.carrier = carrier;
    s.reference = "ABCU1234567";
    s.input_reference = "abcu 1234567";
    s.start_url = *web::parse_url(kStart);
    s.allowed_page_origins = {"https://www.carrier.test"};
    s.flow_budget = 35s;
    s.form_ready_ms = 20000;
    s.query_type = "cntr";
    s.recipe = json{{"carrier", carrier}, {"id", "r1"}};
    s.strategy = json{{"id", "s1"}, {"page", json::object()}};
    return s;
  }

  // A flow whose main webview holds document 1, its script installed.
  void start(FlowSettings s = settings()) {
    // The text after the label's last '-' is passed to begin_attempt. With no '-', rfind gives
    // npos, npos + 1 wraps to 0, and the whole label is passed.
    label = take_flow_label(*flows, s.carrier);
    attempt = diagnostics.begin_attempt(label, s.carrier, label.substr(label.rfind('-') + 1));
    auto [tx, rx] = make_channel<FlowEvent>();
    events.emplace(std::move(rx));
    {
      std::lock_guard lock(flows->mutex);
      flows->slot = make_flow(label, tx, s, shell.clock().steady_now(), diagnostics, shell.clock());
      FlowDocument d = initial_flow_document(s.start_url);
      d.document_id = 1;
      d.load_finished = d.script_installed = d.installed_once = true;
      d.port_key = kKey;
      flows->slot->documents[label] = d;
    }
    // The webview is created through run_on_ui. The ASSERT inside the lambda returns only from the
    // lambda.
    shell.run_on_ui([&] {
      shell::WebviewOptions o;
      o.label = label;
      std::string error;
      ASSERT_TRUE(shell.create_webview(o, &error)) << error;
    });
    // The page starts document 1 at kStart with the same key, so its drains name the document the
    // flow expects.
    page = std::make_unique<shell::FakeCarrierPage>(shell, label, label);
    page->set_key(std::string(kKey));
    page->start_document(1, kStart);
  }

  // Runs one pass with a 5s deadline on the fake steady clock. wait_idle then lets the UI-thread
  // work the pass posted finish before the test looks. The result is the pass's error code, or
  // nullopt if the flow may go on.
  std::optional<LookupErrorCode> poll() {
    auto answer = poll_document_ports(app, label, pending, shell.clock().steady_now() + 5s);
    shell.wait_idle();
    return answer;
  }

  // Runs f on the current flow under flows->mutex and returns what f returns, so reads do not race
  // the UI thread.
  template <typename F>
  auto with_flow(F f) {
    std::lock_guard lock(flows->mutex);
    return f(*flows->slot);
  }

  // Lists only the current attempt's events, as "event/point", in stored order. Events of flows
  // from earlier start() calls are skipped by attemptId.
  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    for (const json& a : diagnostics.attempts()) {
      if (a["attemptId"] != attempt) continue;
      for (const json& e : a["events"]) {
        out.push_back(e["event"].get<std::string>() + "/" + e["point"].get<std::string>());
      }
    }
    return out;
  }

  // Returns an empty string when the attempt has no events yet.
  std::string last_event() {
    auto all = recorded();
    return all.empty() ? std::string() : all.back();
  }

  // Kinds of the flow events sent so far (variant index).
  std::vector<std::size_t> sent() {
    // Empties the receiver, so each call reports only the events sent since the previous call.
    std::vector<std::size_t> out;
    while (auto e = events->try_recv()) out.push_back(e->body.index());
    return out;
  }

  // Every reply the page has had, across all polls. Tests compare sizes before and after a pass to
  // find the new ones.
  std::vector<std::pair<std::uint64_t, json>> replies() {
    std::vector<std::pair<std::uint64_t, json>> out;
    for (const auto& r : page->replies()) out.emplace_back(r.sequence, r.value);
    return out;
  }

  // Sends ready and polls once. Exactly one reply and a bound document are required; later tests
  // count on that single reply.
  void bind() {
    page->send(json{{"kind", "ready"}, {"url", kStart}});
    poll();
    ASSERT_EQ(replies().size(), 1u);
    ASSERT_TRUE(with_flow([&](Flow& f) { return f.documents.at(label).bound; }));
  }

  // A drain answer of document 1 at the start URL with these items.
  std::string answer_with(json items) {
    // Builds the text of a drain answer for document 1 at kStart. item() wraps a message in a
    // relay packet carrying this flow's label, document 1 and the given sequence.
    return json{{"document", 1}, {"url", kStart}, {"messages", std::move(items)}}.dump();
  }
  json item(std::uint64_t sequence, json message) {
    return json{{"sequence", sequence},
                {"packet", {{"kind", "relay"}, {"requestId", label}, {"document", 1}, {"message", message}}}};
  }
};

// These are the variant indices of the FlowEvent body that sent() returns, so they follow the
// order of that variant's alternatives.
constexpr std::size_t kCancel = 5;    // event::Cancel
constexpr std::size_t kWake = 6;      // event::Wake
constexpr std::size_t kPageGone = 8;  // event::PageGone

TEST_F(PortFixture, ReadyIsAnsweredWithTheFlowContext) {
  start();
  page->send(json{{"kind", "ready"}, {"url", kStart}});
  EXPECT_EQ(poll(), std::nullopt);
  // The deadlines are computed from the wall time read after the pass. They match only if the pass
  // left the fake wall clock where it was.
  const std::int64_t wall = shell.clock().wall_now_ms();
  json expected = {{"deadline", wall + 35000}, {"document", 1},        {"formDeadline", wall + 20000},
                   {"hlcContainerNo", nullptr}, {"ok", true},          {"queryType", "cntr"},
                   {"reference", "ABCU1234567"}, {"requestId", label}, {"resumeAfterSubmit", false},
                   {"strategyId", "s1"}};
  // Sequence 1 is the one the page gave the ready packet above.
  EXPECT_EQ(replies(), (std::vector<std::pair<std::uint64_t, json>>{{1, expected}}));
  EXPECT_EQ(page->drain_keys(), std::vector<std::string>{kKey});
  EXPECT_TRUE(with_flow([&](Flow& f) { return f.documents.at(label).bound; }));
  EXPECT_EQ(last_event(), "document_ready/relay_ready");
  // The reply carries the document's key.
  auto scripts = shell.webview_state(label)->scripts;
  // The last 9 characters are , "ab01") — comma, space, quote, four key characters, quote,
  // parenthesis.
  EXPECT_EQ(scripts.back().substr(scripts.back().size() - 9), ", \"ab01\")");
  // A second ready of the same document is rejected, and the flow goes on.
  page->send(json{{"kind", "ready"}, {"url", kStart}});
  poll();
  // The repeated ready gets sequence 2 and only {ok: false}, while the flow stays running.
  EXPECT_EQ(replies().back(), (std::pair<std::uint64_t, json>{2, json{{"ok", false}}}));
  EXPECT_FALSE(with_flow([](Flow& f) { return f.stopped; }));
}

TEST_F(PortFixture, WhichWebviewsArePolled) {
  start();
  struct Case {
    const char* name;
    std::function<void(Flow&, FlowDocument&)> change;
    bool allowed;
  };
  const Case cases[] = {
      {"installed", [](Flow&, FlowDocument&) {}, true},
      {"installed once, still loading",
       [](Flow&, FlowDocument& d) { d.script_installed = false, d.load_finished = false; }, true},
      {"installed once, loaded, not yet installed", [](Flow&, FlowDocument& d) { d.script_installed = false; }, false},
      {"never installed",
       [](Flow&, FlowDocument& d) { d.script_installed = d.installed_once = d.load_finished = false; }, false},
      {"no document", [](Flow&, FlowDocument& d) { d.document_id = 0; }, false},
      {"stopped", [](Flow& f, FlowDocument&) { f.stopped = true; }, false},
      {"past the deadline", [](Flow& f, FlowDocument&) { f.deadline = f.clock->steady_now(); }, false},
  };
  // Each case moves the flow out of the slot, changes it, asks for a drain target, then restores
  // document, stopped and deadline and moves it back, so cases do not affect one another. For
  // example, "still loading" is allowed while "loaded, not yet installed" is not.
  for (const auto& c : cases) {
    std::lock_guard lock(flows->mutex);
    Flow copy_source = std::move(*flows->slot);
    Flow& f = copy_source;
    FlowDocument saved = f.documents.at(label);
    auto deadline = f.deadline;
    c.change(f, f.documents.at(label));
    DrainTarget t = expected_document_for_webview(&f, label, label, shell.clock().steady_now());
    EXPECT_EQ(t.allowed, c.allowed) << c.name;
    f.documents.at(label) = saved;
    f.stopped = false;
    f.deadline = deadline;
    flows->slot = std::move(copy_source);
  }
  std::lock_guard lock(flows->mutex);
  // Any other webview label, and a null flow, are refused even while the flow's own webview is
  // allowed.
  EXPECT_FALSE(expected_document_for_webview(&*flows->slot, "carrier-kmtc-9", label, shell.clock().steady_now()).allowed);
  EXPECT_FALSE(expected_document_for_webview(nullptr, label, label, shell.clock().steady_now()).allowed);
  // An allowed target carries the document id and port key that start() set.
  DrainTarget t = expected_document_for_webview(&*flows->slot, label, label, shell.clock().steady_now());
  EXPECT_EQ(t.document, 1u);
  EXPECT_EQ(t.key, kKey);
}

TEST_F(PortFixture, OneDrainInFlightPerWebview) {
  start();
  // While a mark is already set for this webview, the pass sends no drain, so drains() stays 0.
  ASSERT_TRUE(pending->begin(label, 1));
  poll();
  EXPECT_EQ(page->drains(), 0u);
  // Once the mark is ended, the next pass drains exactly once and clears its own mark afterwards.
  pending->end(label);
  poll();
  EXPECT_EQ(page->drains(), 1u);
  EXPECT_FALSE(pending->marked(label));
  // A webview that is gone leaves no mark behind.
  shell.set_fault(shell::Fault::Evaluate, true, label);
  poll();
  EXPECT_FALSE(pending->marked(label));
  // A pass that cannot reach the UI thread ends the run with its word.
  shell.set_fault(shell::Fault::Post, true);
  // This uses a shorter 1s deadline. When posting to the UI thread fails, the pass returns
  // SiteWindowUnavailable instead of nullopt.
  EXPECT_EQ(poll_document_ports(app, label, pending, shell.clock().steady_now() + 1s),
            LookupErrorCode::SiteWindowUnavailable);
}

TEST_F(PortFixture, NullAndUnreadableAnswersLeaveTheFlowRunning) {
  start();
  // With the document closed, the pass records that no port was found and does not stop the flow.
  page->close_document();
  poll();
  EXPECT_EQ(last_event(), "poll_no_document_port/document_port");
  // Not JSON, an escape cut short, nesting beyond the limit: the packets that
  // drain took are answered {ok: false} by the page itself.
  const std::string unreadable[] = {"{", "{\"document\":1,\"url\":\"\\ud80\"}", std::string(100000, '[')};
  // Each text is recorded as invalid JSON, and the host tells the page to settle document 1 with
  // its key. The flow is not stopped and no event is sent.
  for (const auto& text : unreadable) {
    page->set_raw_drain_answer(text);
    poll();
    EXPECT_EQ(last_event(), "poll_invalid_json/document_port");
    EXPECT_EQ(page->other_scripts().back(), "window[Symbol.for('3vek.native.document.port')]?.settle(1, \"ab01\")");
  }
  EXPECT_FALSE(with_flow([](Flow& f) { return f.stopped; }));
  EXPECT_EQ(sent(), std::vector<std::size_t>{});
}

TEST_F(PortFixture, LoneSurrogateEscapesInADrainAreReadAsReplacementCharacters) {
  start();
  // The ready is given sequence 1, which the item below names.
  ASSERT_EQ(page->send(json{{"kind", "ready"}, {"url", kStart}}), 1u);
  // What a page's JSON.stringify writes for a string holding lone surrogates.
  std::string text = json{{"document", 1}, {"url", kStart}, {"note", "@"},
                          {"messages", json::array({item(1, {{"kind", "ready"}, {"url", kStart}})})}}.dump();
  // Replaces the placeholder "@" string with one holding two lone surrogate escapes. The answer
  // must still be read, and its ready answered with ok true.
  text.replace(text.find("\"@\""), 3, R"("\ud800 lone \udfff")");
  page->set_raw_drain_answer(text);
  poll();
  EXPECT_EQ(last_event(), "document_ready/relay_ready");
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].second["ok"], true);
  EXPECT_FALSE(with_flow([](Flow& f) { return f.stopped; }));
}

TEST_F(PortFixture, AnswerSizeLimit) {
  start();
  // One byte below the limit is read (and refused: it is no drain answer);
  // at the limit it is refused unread. Both end the flow as a failed page.
  page->set_raw_drain_answer("\"" + std::string(kDrainResultLimit - 3, 'a') + "\"");
  poll();
  EXPECT_EQ(last_event(), "search_started/admission");
  EXPECT_EQ(sent(), std::vector<std::size_t>{kPageGone});
  // The webview is destroyed on the UI thread before start() opens a new flow under a new label
  // and attempt.
  shell.run_on_ui([&] { shell.destroy(label); });
  start();
  // This string is (limit − 2) + 2 = limit bytes, so it is refused unread with the "too large"
  // point, and it also ends in PageGone.
  page->set_raw_drain_answer("\"" + std::string(kDrainResultLimit - 2, 'a') + "\"");
  poll();
  EXPECT_EQ(last_event(), "cancel_requested/poll_reply_too_large");
  EXPECT_EQ(sent(), std::vector<std::size_t>{kPageGone});
}

TEST_F(PortFixture, RejectedDrainsEndTheFlowAsAPageFailure) {
  struct Case {
    const char* name;
    std::function<json(PortFixture&)> answer;
  };
  const json form_wait = {{"kind", "form_progress"}, {"document", 1}, {"point", "form_wait"}};
  // Each answer breaks one rule: more items than allowed, a wrong document, a wrong URL, a
  // non-array messages, a packet of another flow, or a message that fails to decode.
  const Case cases[] = {
      {"nine messages",
       [&](PortFixture& t) {
         json items = json::array();
         for (int i = 1; i <= 9; ++i) items.push_back(t.item(i, form_wait));
         return json::parse(t.answer_with(items));
       }},
      {"another document",
       [&](PortFixture&) { return json{{"document", 2}, {"url", kStart}, {"messages", json::array()}}; }},
      {"pushState to another path",
       [&](PortFixture&) {
         return json{{"document", 1}, {"url", "https://www.carrier.test/other"}, {"messages", json::array()}};
       }},
      {"messages not an array",
       [&](PortFixture&) { return json{{"document", 1}, {"url", kStart}, {"messages", json::object()}}; }},
      {"a packet of another flow",
       [&](PortFixture& t) {
         json it = t.item(2, form_wait);
         it["packet"]["requestId"] = "carrier-kmtc-99";
         return json::parse(t.answer_with(json::array({it})));
       }},
      {"a message that does not decode",
       [&](PortFixture& t) {
         return json::parse(t.answer_with(json::array({t.item(2, {{"kind", "submit"}, {"document", 1}, {"x", 1}})})));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case destroys the previous webview and starts and binds a fresh flow. Any reply or
    // event the case causes is then counted from a clean state.
    shell.run_on_ui([&] { shell.destroy(label); });
    start();
    bind();
    page->set_raw_drain_answer(c.answer(*this).dump());
    poll();
    EXPECT_EQ(replies().size(), 1u);  // only the ready of bind()
    EXPECT_EQ(sent(), std::vector<std::size_t>{kPageGone});
    // Stopped without cancelled tells a page failure apart from a cancellation.
    EXPECT_TRUE(with_flow([](Flow& f) { return f.stopped && !f.cancelled; }));
  }
}

TEST_F(PortFixture, ABadItemKeepsEarlierEffectsButAnswersNone) {
  start();
  bind();
  // Items with sequences 2 and 3 are applied before the sequence-0 item is rejected. Form progress
  // is left at click_wait from item 3, and none of the three gets a reply.
  json items = json::array({item(2, {{"kind", "form_progress"}, {"document", 1}, {"point", "form_wait"}}),
                            item(3, {{"kind", "form_progress"}, {"document", 1}, {"point", "click_wait"}}),
                            item(0, {{"kind", "form_progress"}, {"document", 1}, {"point", "after_click"}})});
  page->set_raw_drain_answer(answer_with(items));
  poll();
  EXPECT_EQ(replies().size(), 1u);
  EXPECT_EQ(with_flow([](Flow& f) { return f.form_progress; }), FormProgressPoint::ClickWait);
  EXPECT_EQ(with_flow([](Flow& f) { return f.progress_words; }), std::vector<std::string>{"form_submit"});
  EXPECT_EQ(sent(), std::vector<std::size_t>{kPageGone});
}

TEST_F(PortFixture, AMessageThatStopsTheFlowEndsItsDrain) {
  start();
  bind();
  // The failed message stops the flow. Its reply (sequence 2, ok true) is sent, the form_progress
  // packet after it gets none, and the event is Wake, not PageGone.
  page->send(json{{"kind", "failed"}, {"document", 1}, {"point", "deadline"}});
  page->send(json{{"kind", "form_progress"}, {"document", 1}, {"point", "form_wait"}});
  poll();
  EXPECT_EQ(replies().back(), (std::pair<std::uint64_t, json>{2, json{{"ok", true}}}));
  EXPECT_EQ(replies().size(), 2u);
  EXPECT_EQ(with_flow([](Flow& f) { return f.failure_point; }), FailurePoint::PageFailed);
  EXPECT_EQ(sent(), std::vector<std::size_t>{kWake});
}

TEST_F(PortFixture, RestoredPageEndsTheFlow) {
  start();
  // A restored document ends the flow with PageGone and gets no reply at all.
  page->restore_document();
  poll();
  EXPECT_EQ(sent(), std::vector<std::size_t>{kPageGone});
  EXPECT_TRUE(with_flow([](Flow& f) { return f.stopped; }));
  EXPECT_TRUE(page->replies().empty());
}

TEST_F(PortFixture, CancelOnBehalfOfAWebview) {
  start();
  // A cancel naming another webview changes nothing. The second cancel with the flow's own label
  // sends no second Cancel event.
  request_flow_cancel(*flows, label, "carrier-kmtc-0-child-1");
  EXPECT_EQ(sent(), std::vector<std::size_t>{});
  request_flow_cancel(*flows, label, label);
  request_flow_cancel(*flows, label, label);
  EXPECT_EQ(sent(), std::vector<std::size_t>{kCancel});
  EXPECT_TRUE(with_flow([](Flow& f) { return f.stopped && f.cancelled; }));
  EXPECT_EQ(last_event(), "cancelled/form_submit");
}

TEST(PopupObservation, CountsMergeAcrossDocuments) {
  FlowSettings s = PortFixture::settings();
  PopupCounters flow;
  DocumentObservation one;
  DocumentObservation two;
  auto observe = [&](DocumentObservation& d, json fields) {
    fields["kind"] = "popup_observation";
    merge_popup_observation(flow, d, s, fields);
  };
  // Within one document the count only rises: 3 then 5 gives 5, and a later 2 leaves it at 5.
  observe(one, {{"popupOpenCalls", 3}});
  observe(one, {{"popupOpenCalls", 5}});
  EXPECT_EQ(flow.popup_open_calls, 5);
  observe(one, {{"popupOpenCalls", 2}});
  EXPECT_EQ(flow.popup_open_calls, 5);
  observe(one, {{"popupOpenCalls", 200}});
  // The flow total is the documents' counts added and held at 255: 200 + 200 gives 255. A 70000 is
  // held to 255 as well.
  observe(two, {{"popupOpenCalls", 200}, {"popupOpenNullReturns", 200}});
  observe(two, {{"popupOpenNullReturns", 70000}});
  EXPECT_EQ(flow.popup_open_calls, 255);
  EXPECT_EQ(flow.popup_open_null_returns, 255);
  // A negative count and a fractional count are ignored; the document's null-return count stays
  // unset.
  observe(one, {{"popupOpenCalls", -1}, {"popupOpenNullReturns", 1.5}});
  EXPECT_EQ(one.popup_open_null_returns, std::nullopt);

  // Only a text that is an origin exactly is kept: not a URL with a path,
  // not one whose host holds the reference; only the first four items count.
  observe(one, {{"popupOpenOrigins",
                 {"https://a.test", "https://b.test/", "https://abcu1234567.test", "http://c.test:8080",
                  "https://d.test", "https://e.test"}}});
  // Of the first four items, the one with a path and the one whose host holds the reference are
  // dropped, leaving a.test and c.test:8080. d.test and e.test are past the fourth item.
  EXPECT_EQ(flow.popup_open_origins, (std::vector<std::string>{"https://a.test", "http://c.test:8080"}));
  observe(two, {{"popupOpenOrigins", {"https://a.test", "HTTPS://F.test", "https://g.test", "https://h.test"}}});
  // The repeated a.test is not added again, and the upper-case text is not an exact origin. g and
  // h fill the list to four.
  EXPECT_EQ(flow.popup_open_origins,
            (std::vector<std::string>{"https://a.test", "http://c.test:8080", "https://g.test", "https://h.test"}));
  observe(two, {{"popupOpenOrigins", {"https://i.test"}}});
  // The list holds at most four, so i.test is not added.
  EXPECT_EQ(flow.popup_open_origins->size(), 4u);

  observe(one, {{"dialogCalls", {{"alert", 300}, {"confirm", 2}, {"prompt", "x"}}}});
  observe(two, {{"dialogCalls", {{"alert", 1}}}});
  // alert 300 is held to 255 and stays 255 after adding 1. A prompt value that is not a number is
  // dropped.
  EXPECT_EQ(flow.dialog_calls, (std::map<std::string, std::uint16_t>{{"alert", 255}, {"confirm", 2}}));

  observe(one, {{"popupObserverIntact", true}, {"dialogObserverIntact", "yes"}});
  EXPECT_EQ(flow.popup_observer_intact, true);
  // A non-boolean "intact" value is ignored.
  EXPECT_EQ(flow.dialog_observer_intact, std::nullopt);
  observe(two, {{"popupObserverIntact", false}});
  observe(one, {{"popupObserverIntact", true}});
  // Once any document reports false, a later true does not set the flow back to true.
  EXPECT_EQ(flow.popup_observer_intact, false);

  // Anything but a popup observation changes nothing.
  PopupCounters untouched;
  // A kind other than popup_observation, or a non-object, leaves the counters untouched.
  merge_popup_observation(untouched, one, s, json{{"kind", "other"}, {"popupOpenCalls", 9}});
  merge_popup_observation(untouched, one, s, json::array());
  EXPECT_EQ(untouched.popup_open_calls, std::nullopt);
}

// Hostile drain answers: random changes to a good one, in its values and in
// its bytes (cut short, invalid UTF-8, nesting beyond the limit). Each is
// handled on the UI thread without crashing, and what the page hears back
// keeps to the rules: an answer that is no JSON at all is recorded as such
// and answered with nothing; otherwise the replies are the answer's first
// items in order, with an "ok" each, and a flow that goes on had either all
// of its items answered or none.
TEST_F(PortFixture, FuzzedDrainAnswers) {
  start();
  bind();
  // A fixed seed makes every run follow the same 400 rounds.
  std::mt19937 rng(1234);
  int unreadable = 0;
  int with_replies = 0;
  // Three packets wait on the page each round; the answer names them. A
  // stopped flow is followed by a new one under another label.
  const json messages[] = {{{"kind", "form_progress"}, {"document", 1}, {"point", "form_wait"}},
                           {{"kind", "challenge_cleared"}, {"document", 1}},
                           {{"kind", "hlc"}, {"document", 1}, {"container", "ABCU1234567"}}};
  // These are the sequences of packets the page still waits on. Answers to them count as kept, and
  // the set is cleared when a new flow starts.
  std::set<std::uint64_t> waiting;
  auto base = [&] {
    json items = json::array();
    for (const json& m : messages) {
      const std::uint64_t sequence = page->send(m);
      waiting.insert(sequence);
      items.push_back(item(sequence, m));
    }
    return json::parse(answer_with(items));
  };
  const json junk[] = {nullptr, true, -1, 0, 1.5, 18446744073709551615ull, "", "ready", json::array(),
                       json::object(), json{{"kind", "ready"}}, std::string(5000, 'x')};
  for (int round = 0; round < 400; ++round) {
    json answer = base();
    // Each round makes zero to two value changes. The walk collects a pointer to every value, the
    // root included, and the root is skipped.
    int changes = static_cast<int>(rng() % 3);
    for (int c = 0; c < changes; ++c) {
      std::vector<json::json_pointer> paths;
      std::function<void(const json&, json::json_pointer)> walk = [&](const json& v, json::json_pointer p) {
        paths.push_back(p);
        if (v.is_object()) {
          for (auto it = v.begin(); it != v.end(); ++it) walk(it.value(), p / it.key());
        } else if (v.is_array()) {
          for (std::size_t i = 0; i < v.size(); ++i) walk(v[i], p / i);
        }
      };
      walk(answer, json::json_pointer());
      const auto& path = paths[rng() % paths.size()];
      if (path.empty()) continue;
      // One time in four a member is removed from its object, or an array element is set to null.
      // Otherwise the value is replaced with a junk value.
      if (rng() % 4 == 0) {
        answer.at(path.parent_pointer()).is_object() ? (void)answer.at(path.parent_pointer()).erase(path.back())
                                                      : (void)(answer[path] = nullptr);
      } else {
        answer[path] = junk[rng() % std::size(junk)];
      }
    }
    std::string text = answer.dump();
    bool deep = false;
    // Byte-level changes: truncation (possibly to empty), inserted invalid UTF-8, or wrapping in
    // kMaxDrainDepth brackets. Five cases in eight leave the text as it is.
    switch (rng() % 8) {
      case 0:
        text.resize(rng() % (text.size() + 1));
        break;
      case 1:
        text.insert(rng() % (text.size() + 1), rng() % 2 ? "\xff" : "\xc3\x28");
        break;
      case 2:
        text = std::string(kMaxDrainDepth, '[') + text + std::string(kMaxDrainDepth, ']');
        deep = true;
        break;
      default:
        break;
    }
    // The reply count before the pass, so only this round's replies are checked.
    const std::size_t replied = page->replies().size();
    page->set_raw_drain_answer(text);
    poll();
    bool stopped = with_flow([](Flow& f) { return f.stopped; });
    const auto all = page->replies();
    std::vector<std::uint64_t> answered;
    for (std::size_t i = replied; i < all.size(); ++i) {
      EXPECT_EQ(all[i].document, 1u);
      EXPECT_TRUE(all[i].value.is_object() && all[i].value.contains("ok") && all[i].value["ok"].is_boolean())
          << all[i].value.dump();
      answered.push_back(all[i].sequence);
    }
    // json::accept does not know the drain depth limit, so wrapped texts are flagged by deep.
    if (deep || !json::accept(text)) {
      ++unreadable;
      EXPECT_EQ(last_event(), "poll_invalid_json/document_port") << text.substr(0, 200);
      EXPECT_EQ(answered, std::vector<std::uint64_t>{});
      EXPECT_FALSE(stopped);
    } else if (!answered.empty()) {
      // The host answered the first k items; the page kept the answers to
      // its waiting packets among them.
      ++with_replies;
      const json& items = answer["messages"];
      ASSERT_TRUE(items.is_array()) << text.substr(0, 200);
      std::vector<std::size_t> fits;
      // Tries every prefix length k. The kept answers are the waiting sequences among the first k
      // items, each counted once. For example, with 4, 5 and 6 waiting and answered [4, 5], k = 2
      // fits.
      for (std::size_t k = 0; k <= items.size(); ++k) {
        std::vector<std::uint64_t> kept;
        std::set<std::uint64_t> open = waiting;
        for (std::size_t i = 0; i < k; ++i) {
          const json& sequence = items[i]["sequence"];
          if (sequence.is_number_unsigned() && open.erase(sequence.get<std::uint64_t>())) {
            kept.push_back(sequence.get<std::uint64_t>());
          }
        }
        if (kept == answered) fits.push_back(k);
      }
      ASSERT_FALSE(fits.empty()) << text.substr(0, 200);
      // A flow that goes on had every item answered.
      if (!stopped) EXPECT_EQ(fits.back(), items.size()) << text.substr(0, 200);
    }
    // Answered packets stop waiting; unanswered ones stay and may be named again later.
    for (std::uint64_t sequence : answered) waiting.erase(sequence);
    // A stopped flow is replaced by a fresh bound one, so later rounds still reach the
    // item-answering path.
    if (stopped) {
      shell.run_on_ui([&] { shell.destroy(label); });
      start();
      bind();
      waiting.clear();
    }
  }
  // Both kinds of outcome were reached.
  EXPECT_GT(unreadable, 50);
  EXPECT_GT(with_replies, 50);
}

TEST(PortMessageDecoder, FuzzedValuesNeverCrash) {
  std::mt19937 rng(99);
  const char* kinds[] = {"ready", "submit", "resubmit", "resume_stage", "dom", "hlc", "whl", "challenge",
                         "collector", "form_progress", "challenge_cleared", "failed", "x"};
  const char* keys[] = {"kind", "document", "url", "stage", "result", "container", "html", "point", "extra"};
  const json values[] = {nullptr, 0, 1, -1, 2.5, "list", "form_wait", "page_failed", json::array(),
                         json::object(), json{{"list", nullptr}}, json{{"list", json::object()}}, 3};
  int decoded = 0;
  for (int round = 0; round < 5000; ++round) {
    json m = json::object();
    m["kind"] = kinds[rng() % std::size(kinds)];
    int n = static_cast<int>(rng() % 5);
    // Keys start at index 1, so "kind" is never overwritten. One round in seven turns the message
    // into an array led by its kind.
    for (int i = 0; i < n; ++i) m[keys[1 + rng() % (std::size(keys) - 1)]] = values[rng() % std::size(values)];
    if (rng() % 7 == 0) {
      json a = json::array({m["kind"]});
      for (int i = 0; i < n; ++i) a.push_back(values[rng() % std::size(values)]);
      m = a;
    }
    if (deserialize_port_message(m)) ++decoded;
  }
  // At least one decode must succeed, so the values reach the decoder's accepting paths and not
  // only its rejections.
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace qv::site_flow
