// Port message handling: the checks and state changes of each kind, the
// continuation after a human check, the challenge rule and page time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lookup/carrier_diagnostics.hpp"
#include "site_flow/port_messages.hpp"
#include "support/fake_shell.hpp"

namespace qv::site_flow {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The start page and the one allowed page origin; run() reports every message as sent from this
// origin.
constexpr const char* kStart = "https://www.carrier.test/track";
constexpr const char* kOrigin = "https://www.carrier.test";

// Builds one flow with a main and a child document and drives it through decoded port messages.
struct MessageFixture : ::testing::Test {
  // Time moves only when a test calls advance or set_wall_ms, so deadlines in replies can be
  // computed exactly.
  shell::ManualClock clock;
  LookupDiagnostics diagnostics{clock};
  // Optional so start() can build them after the test picks carrier and page settings, and rebuild
  // them when called again in a loop.
  std::optional<FlowEventReceiver> events;
  std::optional<Flow> flow;
  std::string attempt;
  std::string child;

  // The page JSON becomes the strategy's page member, which is how tests pass
  // nativeChallengeResume. The label is carrier-hlc-0 for HLC and carrier-kmtc-0 for any other
  // carrier.
  void start(std::string carrier = "KMTC", json page = json::object()) {
    FlowSettings s;
    s.carrier = carrier;
    s.reference = "ABCU1234567";
    s.input_reference = "ABCU1234567";
    s.start_url = *web::parse_url(kStart);
    s.allowed_page_origins = {kOrigin};
    s.flow_budget = 35s;
    // This 20000 is the amount added to wall time in every formDeadline the tests expect.
    s.form_ready_ms = 20000;
    s.query_type = "cntr";
    s.recipe = json{{"carrier", carrier}};
    s.strategy = json{{"id", "s1"}, {"page", page}};
    std::string label = "carrier-" + std::string(carrier == "HLC" ? "hlc" : "kmtc") + "-0";
    // The returned attempt id is what recorded() uses to pick this attempt's events out of the
    // diagnostics.
    attempt = diagnostics.begin_attempt(label, carrier, "1");
    // The flow keeps the sender; the receiver stays here so sent() can read what the flow emitted.
    auto [tx, rx] = make_channel<FlowEvent>();
    events.emplace(std::move(rx));
    flow = make_flow(label, tx, s, clock.steady_now(), diagnostics, clock);
    child = label + "-child-1";
    // The main document has id 1 and the child id 2; a message must name the id of the document it
    // is run for.
    add_document(label, 1);
    add_document(child, 2);
  }

  // Each document starts as a loaded copy of the start page. Assigning under an existing label
  // replaces that document, which one test uses to give the child id 3.
  void add_document(const std::string& label, DocumentId id) {
    FlowDocument d = initial_flow_document(*web::parse_url(kStart));
    d.document_id = id;
    d.load_finished = true;
    flow->documents[label] = d;
  }

  const std::string& main() const { return flow->label; }

  // Decodes first, so each test message also passes through the real decoder before
  // run_port_message sees it.
  PortReply run(const std::string& label, json message) {
    auto decoded = deserialize_port_message(message);
    EXPECT_TRUE(decoded.has_value()) << message.dump();
    return run_port_message(*flow, label, kOrigin, *decoded);
  }
  PortReply ready(const std::string& label) { return run(label, {{"kind", "ready"}, {"url", kStart}}); }

  // Drains every pending event and keeps only the variant index of each body; tests compare these
  // indices, such as 3 for ShowChallenge.
  std::vector<std::size_t> sent() {
    std::vector<std::size_t> out;
    while (auto e = events->try_recv()) out.push_back(e->body.index());
    return out;
  }

  // Each recorded event of this attempt, in order, written as event/point.
  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    for (const json& a : diagnostics.attempts()) {
      if (a["attemptId"] != attempt) continue;
      for (const json& e : a["events"]) out.push_back(e["event"].get<std::string>() + "/" + e["point"].get<std::string>());
    }
    return out;
  }
};

// The plain acknowledgement that most accepted messages return.
const json kOk = {{"ok", true}};

TEST_F(MessageFixture, ReadyBindsOnceAndChildrenOnlyAfterTheSubmit) {
  start();
  // Before the main document submits, a child's ready is refused.
  EXPECT_EQ(ready(child), std::nullopt);
  auto reply = ready(main());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["document"], 1);
  // The form deadline is wall time plus form_ready_ms: now + 20000.
  EXPECT_EQ((*reply)["formDeadline"], clock.wall_now_ms() + 20000);
  EXPECT_EQ(ready(main()), std::nullopt);  // already bound
  EXPECT_EQ(run(main(), {{"kind", "submit"}, {"document", 1}}), kOk);
  // After the submit, the child binds and is told to resume.
  auto child_reply = ready(child);
  ASSERT_TRUE(child_reply);
  EXPECT_EQ((*child_reply)["resumeAfterSubmit"], true);
  // A ready whose URL is not the document's is rejected.
  add_document(child, 3);
  EXPECT_EQ(run(child, {{"kind", "ready"}, {"url", "https://www.carrier.test/other"}}), std::nullopt);
}

TEST_F(MessageFixture, CommonChecksOfEveryOtherKind) {
  start();
  const json progress = {{"kind", "form_progress"}, {"document", 1}, {"point", "form_wait"}};
  // The checks shown: an unbound document is refused, then a document id other than the bound one,
  // then a sender origin other than kOrigin. Only the last call is accepted and changes
  // form_progress.
  EXPECT_EQ(run(main(), progress), std::nullopt);  // not bound yet
  ready(main());
  EXPECT_EQ(run(main(), {{"kind", "form_progress"}, {"document", 2}, {"point", "form_wait"}}), std::nullopt);
  auto decoded = deserialize_port_message(progress);
  EXPECT_EQ(run_port_message(*flow, main(), "https://evil.test", *decoded), std::nullopt);
  EXPECT_EQ(run(main(), progress), kOk);
  EXPECT_EQ(flow->form_progress, FormProgressPoint::FormWait);
}

TEST_F(MessageFixture, SubmitOnceUnlessAFormResumeWasGranted) {
  start("KMTC", json{{"nativeChallengeResume", "interrupted-stage-twice"}});
  ready(main());
  // Starts the case from a flow that has not submitted.
  flow->submitted = false;
  EXPECT_EQ(run(main(), {{"kind", "submit"}, {"document", 1}}), kOk);
  EXPECT_EQ(flow->documents.at(main()).submitted_document, 1u);
  EXPECT_EQ(run(main(), {{"kind", "submit"}, {"document", 1}}), std::nullopt);
  ready(child);
  // The child binds now, yet its own submit is refused.
  EXPECT_EQ(run(child, {{"kind", "submit"}, {"document", 2}}), std::nullopt);

  // A challenge interrupts the list stage; once cleared, a form_submit resume
  // lets the same document submit again.
  ASSERT_TRUE(apply_challenge_rule(*flow, main()));
  // A challenge applied after the submit records list as the interrupted stage.
  EXPECT_EQ(flow->continuation.interrupted_stage, ChallengeResumeTarget::List);
  const json resume_form = {{"kind", "resume_stage"}, {"document", 1}, {"stage", "form_submit"}};
  EXPECT_EQ(run(main(), resume_form), (json{{"ok", true}, {"resume", false}}));  // still challenged
  EXPECT_EQ(run(main(), {{"kind", "challenge_cleared"}, {"document", 1}}), kOk);
  // Clearing the challenge leaves one resume pending.
  EXPECT_EQ(flow->continuation.pending_resume, 1u);
  // A list resume is answered with resume false even though list was the interrupted stage; only
  // the form_submit resume below is granted.
  EXPECT_EQ(run(main(), {{"kind", "resume_stage"}, {"document", 1}, {"stage", "list"}}),
            (json{{"ok", true}, {"resume", false}}));
  auto granted = run(main(), resume_form);
  ASSERT_TRUE(granted);
  // A granted resume also hands out a fresh form deadline of now + 20000.
  EXPECT_EQ(*granted, (json{{"formDeadline", clock.wall_now_ms() + 20000}, {"ok", true}, {"resume", true}}));
  EXPECT_EQ(run(main(), {{"kind", "submit"}, {"document", 1}}), kOk);
  auto events = recorded();
  EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
            (std::vector<std::string>{"challenge_detected/list", "challenge_cleared/list", "stage_resumed/form_submit",
                                      "resubmitted/form_submit"}));
}

TEST_F(MessageFixture, AThirdResumeEndsTheFlow) {
  start("KMTC", json{{"nativeChallengeResume", "interrupted-stage-twice"}});
  ready(main());
  run(main(), {{"kind", "submit"}, {"document", 1}});
  const json resume = {{"kind", "resume_stage"}, {"document", 1}, {"stage", "form_submit"}};
  // Each round repeats detect, clear and a form_submit resume. Rounds 0 and 1 are granted; round 2
  // is refused and stops the flow.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(apply_challenge_rule(*flow, main()));
    run(main(), {{"kind", "challenge_cleared"}, {"document", 1}});
    auto reply = run(main(), resume);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["resume"], i < 2) << i;
  }
  EXPECT_TRUE(flow->stopped);
  EXPECT_EQ(recorded().back(), "resume_limit/form_submit");
  auto kinds = sent();
  EXPECT_EQ(kinds.back(), 1u);  // ResumeLimit
}

TEST_F(MessageFixture, HlcContainerAndCollectorPoints) {
  start("HLC");
  ready(main());
  ready(child);  // refused before the submit, so child stays unbound
  const json hlc_lower = {{"kind", "hlc"}, {"document", 1}, {"container", "abcu1234567"}};
  EXPECT_EQ(run(main(), {{"kind", "hlc"}, {"document", 1}, {"container", "ABCU1234567"}}), std::nullopt);  // no list
  // Any JSON object counts as a list capture, even an empty one.
  flow->list_capture = json::object();
  // The container must match the reference exactly, case included.
  EXPECT_EQ(run(main(), hlc_lower), std::nullopt);
  // A null container is accepted and stores nothing.
  EXPECT_EQ(run(main(), {{"kind", "hlc"}, {"document", 1}, {"container", nullptr}}), kOk);
  EXPECT_EQ(flow->container_no, std::nullopt);
  EXPECT_EQ(run(main(), {{"kind", "hlc"}, {"document", 1}, {"container", "ABCU1234567"}}), kOk);
  // Once a container is stored, a different one is refused and the stored value stays.
  EXPECT_EQ(run(main(), {{"kind", "hlc"}, {"document", 1}, {"container", "ABCU7654321"}}), std::nullopt);
  EXPECT_EQ(flow->container_no, std::optional<std::string>("ABCU1234567"));

  record_hlc_collector_point(*flow, child, 3, "flow_bound");
  EXPECT_EQ(recorded().back(), "hlc_collector/d3_child_flow_bound");
  EXPECT_EQ(run(main(), {{"kind", "collector"}, {"document", 1}, {"point", "monitor_started"}}), kOk);
  EXPECT_EQ(recorded().back(), "hlc_collector/d1_root_monitor_started");
  // A point word the recorder does not know is refused.
  EXPECT_EQ(run(main(), {{"kind", "collector"}, {"document", 1}, {"point", "not_a_point"}}), std::nullopt);
}

TEST_F(MessageFixture, CollectorPointsOnlyForHlc) {
  start();
  ready(main());
  auto before = recorded();
  record_hlc_collector_point(*flow, main(), 1, "flow_bound");
  // For a non-HLC carrier, neither the direct call nor the message records anything.
  EXPECT_EQ(run(main(), {{"kind", "collector"}, {"document", 1}, {"point", "flow_bound"}}), std::nullopt);
  EXPECT_EQ(recorded(), before);
}

TEST_F(MessageFixture, FailedKeepsOnlyThePagesOwnPoints) {
  struct Case {
    json point;
    FailurePoint expected;
  };
  // "deadline" and a missing point are both stored as PageFailed; the form and initial-page points
  // are kept as sent.
  const Case cases[] = {{"deadline", FailurePoint::PageFailed},
                        {nullptr, FailurePoint::PageFailed},
                        {"form_unavailable", FailurePoint::FormUnavailable},
                        {"form_deadline", FailurePoint::FormDeadline},
                        {"initial_page_incomplete", FailurePoint::InitialPageIncomplete}};
  for (const auto& c : cases) {
    // Calling start() inside the loop builds a new flow, channel and attempt for each case, so no
    // state carries over.
    start();
    ready(main());
    EXPECT_EQ(run(main(), {{"kind", "failed"}, {"document", 1}, {"point", c.point}}), kOk);
    EXPECT_EQ(flow->failure_point, c.expected) << c.point;
    EXPECT_TRUE(flow->stopped);
    EXPECT_EQ(sent(), std::vector<std::size_t>{6});  // Wake
  }
}

TEST_F(MessageFixture, ChallengeRule) {
  start();
  // An unbound document gets no challenge handling.
  EXPECT_EQ(apply_challenge_rule(*flow, main()), std::nullopt);  // not bound
  ready(main());
  auto first = apply_challenge_rule(*flow, main());
  // The challenge deadline is 180 s. The reply gives it in wall ms, now + 180000, and the flow
  // keeps the same instant on the steady clock.
  EXPECT_EQ(first, (json{{"deadline", clock.wall_now_ms() + 180000}, {"ok", true}}));
  EXPECT_EQ(flow->deadline, clock.steady_now() + 180s);
  EXPECT_EQ(flow->revealed_label, main());
  EXPECT_EQ(sent(), std::vector<std::size_t>{3});  // ShowChallenge
  // No form deadline remains once the challenge is shown.
  EXPECT_FALSE(flow->form_deadline.has_value());
  clock.advance(10s);
  // The deadline is set once; a repeated report shows nothing again.
  auto again = apply_challenge_rule(*flow, main());
  // After 10 s the reply gives the same instant, now + 170000, so a repeat does not extend the
  // deadline.
  EXPECT_EQ(again, (json{{"deadline", clock.wall_now_ms() + 170000}, {"ok", true}}));
  EXPECT_EQ(sent(), std::vector<std::size_t>{});
  // The point is form_submit while the flow has not submitted. Once submitted is set below, the
  // child's report is recorded with point list.
  EXPECT_EQ(recorded().back(), "challenge_detected/form_submit");
  // Another document's report is a repeat.
  flow->submitted = true;
  ready(child);
  apply_challenge_rule(*flow, child);
  EXPECT_EQ(recorded().back(), "challenge_repeated/list");
  // Unlike the main document's repeat, the child's report sends one more ShowChallenge event.
  EXPECT_EQ(sent(), std::vector<std::size_t>{3});
}

TEST_F(MessageFixture, PageTime) {
  start();
  // Future steady times map onto wall ms with the same offset; past ones are clamped to the
  // current wall time.
  EXPECT_EQ(page_time(clock, clock.steady_now() + 1500ms), clock.wall_now_ms() + 1500);
  EXPECT_EQ(page_time(clock, clock.steady_now() - 1500ms), clock.wall_now_ms());
  // With a negative wall clock, page_time gives nullopt, and a ready is then refused as well.
  clock.set_wall_ms(-1);
  EXPECT_EQ(page_time(clock, clock.steady_now()), std::nullopt);
  EXPECT_EQ(ready(main()), std::nullopt);
}

}  // namespace
}  // namespace qv::site_flow
