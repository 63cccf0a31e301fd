// Flow state and settings: labels, stage events, time left, the set-up
// helpers over recipe and advertisement values.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lookup/carrier_diagnostics.hpp"
#include "site_flow/flow_state.hpp"
#include "support/fake_shell.hpp"

namespace qv::site_flow {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds settings that differ only in the strategy's page object, so each test can switch one page
// flag. The 35 s flow_budget is what flow_time_left reports before any other limit is set.
FlowSettings settings_with(json strategy_page, std::string carrier = "MAERSK") {
  FlowSettings s;
  s.carrier = carrier;
  s.start_url = *web::parse_url("https://www.example.test/track");
  s.flow_budget = 35s;
  s.recipe = json{{"carrier", carrier}, {"id", "r1"}};
  s.strategy = json{{"id", "s1"}, {"page", std::move(strategy_page)}};
  return s;
}

// One manual clock drives both the diagnostics and every flow, so clock.advance moves the recorded
// elapsed times and the deadlines being compared together.
struct FlowFixture : ::testing::Test {
  shell::ManualClock clock;
  LookupDiagnostics diagnostics{clock};
  Flows flows;

  // A flow in the slot whose diagnostics reach an attempt.
  Flow& start(FlowSettings settings) {
    // Order matters. The label is taken, then an attempt is opened and the label is mapped to it,
    // so events pushed through the flow are recorded under that attempt. The receiver rx is
    // discarded when this function returns.
    std::string label = take_flow_label(flows, settings.carrier);
    diagnostics.begin_attempt("req", settings.carrier, "1");
    diagnostics.map_key(label, *diagnostics.attempt_id_for("req"));
    auto [tx, rx] = make_channel<FlowEvent>();
    flows.slot = make_flow(label, tx, std::move(settings), clock.steady_now(), diagnostics, clock);
    return *flows.slot;
  }

  // Reads only the last attempt and formats each event as event/point, for example e69/list.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    const json attempts = diagnostics.attempts();
    for (const json& e : attempts.back()["events"]) {
      out.push_back(e["event"].get<std::string>() + "/" + e["point"].get<std::string>());
    }
    return out;
  }
};

// One carrier, then another, then the first again gives suffixes 0, 1 and 2. The counter is shared
// by all labels, and the carrier code appears lowercased.
TEST_F(FlowFixture, LabelCounterIsSharedByAllCarriersAndStartsAtZero) {
  EXPECT_EQ(take_flow_label(flows, "MAERSK"), "carrier-maersk-0");
  EXPECT_EQ(take_flow_label(flows, "RCL"), "carrier-rcl-1");
  EXPECT_EQ(take_flow_label(flows, "MAERSK"), "carrier-maersk-2");
}

TEST_F(FlowFixture, StageEventsKeptOnlyWithInterruptedStageResumeAndAtMost64) {
  Flow& f = start(settings_with(json{{"nativeChallengeResume", "interrupted-stage-twice"}}));
  clock.advance(1234ms);
  // Pushes 70 events so that six go past the 64 the flow keeps.
  for (int i = 0; i < 70; ++i) push_stage_event(f, "e" + std::to_string(i), ChallengeResumeTarget::List);
  ASSERT_EQ(f.stage_events.size(), 64u);
  EXPECT_EQ(f.stage_events[0].event, "e0");
  // elapsed_ms is measured from the flow's start: the clock advanced 1234 ms before the first
  // push.
  EXPECT_EQ(f.stage_events[0].elapsed_ms, 1234u);
  EXPECT_EQ(f.stage_events[0].stage, ChallengeResumeTarget::List);
  EXPECT_EQ(f.stage_events[63].event, "e63");
  // The 65th and later still reach the diagnostics.
  auto ev = events();
  EXPECT_EQ(ev.back(), "e69/list");
  // All 70 reached the diagnostics, so e0 sits exactly 70 entries before the end.
  EXPECT_EQ(ev[ev.size() - 70], "e0/list");
}

TEST_F(FlowFixture, StageEventsNotKeptWithoutResume) {
  // The plain word interrupted-stage does not turn keeping on. The event still reaches the
  // diagnostics, with its stage written in snake case.
  Flow& f = start(settings_with(json{{"nativeChallengeResume", "interrupted-stage"}}));
  push_stage_event(f, "window_shown", ChallengeResumeTarget::DetailNavigation);
  EXPECT_TRUE(f.stage_events.empty());
  EXPECT_EQ(events().back(), "window_shown/detail_navigation");
}

TEST_F(FlowFixture, TimeLeftCountsToTheEarliestLimitAndAnswersEndCodes) {
  // Before any flow exists, every label answers Timeout.
  EXPECT_EQ(std::get<LookupErrorCode>(flow_time_left(flows, "carrier-x-0", clock)), LookupErrorCode::Timeout);
  Flow& f = start(settings_with(json::object()));
  const std::string label = f.label;
  // The answer is the earliest limit. First it is the 35 s budget, then a 2 s response deadline
  // that comes sooner.
  EXPECT_EQ(std::get<Millis>(flow_time_left(flows, label, clock)), 35000ms);
  f.response_deadline = clock.steady_now() + 2s;
  EXPECT_EQ(std::get<Millis>(flow_time_left(flows, label, clock)), 2000ms);
  // A challenge: deadline now + 180 s and the response deadline cleared.
  clock.advance(3s);
  // After 3 s, the deadline is replaced by now plus kChallengeWait and the response deadline is
  // cleared, which gives 180000 ms. A response deadline already in the past gives 0 rather than a
  // negative value.
  f.deadline = clock.steady_now() + kChallengeWait;
  f.response_deadline.reset();
  EXPECT_EQ(std::get<Millis>(flow_time_left(flows, label, clock)), 180000ms);
  f.response_deadline = clock.steady_now() - 1s;
  EXPECT_EQ(std::get<Millis>(flow_time_left(flows, label, clock)), 0ms);
  f.cancelled = true;
  // A cancelled flow answers ChallengeRequired instead of a time, while an unknown label still
  // answers Timeout.
  EXPECT_EQ(std::get<LookupErrorCode>(flow_time_left(flows, label, clock)), LookupErrorCode::ChallengeRequired);
  EXPECT_EQ(std::get<LookupErrorCode>(flow_time_left(flows, "carrier-other-9", clock)), LookupErrorCode::Timeout);
}

TEST_F(FlowFixture, ResumeStageDeadlineBoundsTimeLeftWhileAGrantedResumeWaits) {
  // form_deadline counts only after a resume is granted (resume_count 1). A list capture hides it
  // until resume_after_list is set, and any challenged document hides it again.
  Flow& f = start(settings_with(json{{"nativeChallengeResume", "interrupted-stage-twice"}}));
  f.form_deadline = clock.steady_now() + 7s;
  EXPECT_EQ(resume_stage_deadline(f), std::nullopt);  // no resume granted yet
  f.continuation.resume_count = 1;
  EXPECT_EQ(resume_stage_deadline(f), f.form_deadline);
  // While it counts, the 7 s form deadline is earlier than the 35 s budget, so time left is 7000
  // ms.
  EXPECT_EQ(std::get<Millis>(flow_time_left(flows, f.label, clock)), 7000ms);
  f.list_capture = json::object();
  EXPECT_EQ(resume_stage_deadline(f), std::nullopt);
  f.continuation.resume_after_list = true;
  EXPECT_EQ(resume_stage_deadline(f), f.form_deadline);
  f.documents["w"].challenged = true;
  EXPECT_EQ(resume_stage_deadline(f), std::nullopt);
}

TEST_F(FlowFixture, RevealDelayAndChallengePending) {
  FlowSettings s = settings_with(json::object());
  s.reveal_delay = 0ms;
  // A zero reveal delay comes back as 0 ms for the default carrier but as nullopt for the second
  // carrier code, so the result depends on the carrier.
  EXPECT_EQ(challenge_reveal_delay(s), 0ms);
  FlowSettings whl = settings_with(json::object(), "WHL");
  whl.reveal_delay = 0ms;
  EXPECT_EQ(challenge_reveal_delay(whl), std::nullopt);

  Flow& f = start(s);
  const std::string label = f.label;
  f.documents["b"];
  f.documents["a"];
  EXPECT_FALSE(flow_challenge_pending(flows, label));
  f.documents["b"].challenged = true;
  // With a reveal delay set, a challenged document is not pending until revealed_label is set.
  EXPECT_FALSE(flow_challenge_pending(flows, label));  // a delay and not yet revealed
  EXPECT_EQ(first_challenged_document(f)->first, "b");
  f.documents["a"].challenged = true;
  // Document a wins over b even though b was added first, which matches the documents' key order.
  EXPECT_EQ(first_challenged_document(f)->first, "a");
  f.revealed_label = "a";
  EXPECT_TRUE(flow_challenge_pending(flows, label));
  EXPECT_FALSE(flow_challenge_pending(flows, "carrier-maersk-99"));
  f.stopped = true;
  // A stopped flow, or a label that does not match, is never pending.
  EXPECT_FALSE(flow_challenge_pending(flows, label));
}

TEST_F(FlowFixture, WindowLiveUntilStoppedOrPastTheDeadline) {
  Flow& f = start(settings_with(json::object()));
  const std::string label = f.label;
  EXPECT_TRUE(flow_window_live(flows, label, clock));
  EXPECT_FALSE(flow_window_live(flows, label + "x", clock));
  // At exactly 35 s, now equals the deadline and the window is no longer live. stopped wins even
  // when the deadline is still in the future.
  clock.advance(35s);
  EXPECT_FALSE(flow_window_live(flows, label, clock));
  f.deadline = clock.steady_now() + 1s;
  f.stopped = true;
  EXPECT_FALSE(flow_window_live(flows, label, clock));
}

TEST(FlowSettingsHelpers, ResumeAndResubmitWordsAreExact) {
  // Page flags match only exact strings. once does not enable resubmit, and a boolean true does
  // not enable resume.
  EXPECT_TRUE(native_challenge_resubmit_enabled(settings_with(json{{"nativeChallengeResubmit", "once-on-form-return"}})));
  EXPECT_FALSE(native_challenge_resubmit_enabled(settings_with(json{{"nativeChallengeResubmit", "once"}})));
  EXPECT_FALSE(native_challenge_resume_enabled(settings_with(json{{"nativeChallengeResume", true}})));
}

TEST(FlowSettingsHelpers, AllowedPageOriginsMustBeExactHttpsOrigins) {
  // Each entry must equal its own serialised https origin. A trailing slash, a wildcard, http,
  // userinfo, an explicit port 443 or an uppercase host makes the whole list nullopt, and so does
  // a non-string entry or a non-array value. An empty array is a valid empty list, and a missing
  // key is nullopt.
  auto origins = [](json list) { return read_allowed_page_origins(json{{"security", {{"allowedPageOrigins", list}}}}); };
  EXPECT_EQ(origins(json::array({"https://a.test", "https://b.test:8443"})),
            (std::vector<std::string>{"https://a.test", "https://b.test:8443"}));
  EXPECT_EQ(origins(json::array()), std::vector<std::string>{});
  EXPECT_EQ(origins(json::array({"https://a.test", "https://b.test/"})), std::nullopt);
  EXPECT_EQ(origins(json::array({"https://*.a.test"})), std::nullopt);
  EXPECT_EQ(origins(json::array({"http://a.test"})), std::nullopt);
  EXPECT_EQ(origins(json::array({"https://u@a.test"})), std::nullopt);
  EXPECT_EQ(origins(json::array({"https://a.test:443"})), std::nullopt);  // not its own serialisation
  EXPECT_EQ(origins(json::array({"https://A.test"})), std::nullopt);
  EXPECT_EQ(origins(json::array({7})), std::nullopt);
  EXPECT_EQ(origins(json("https://a.test")), std::nullopt);
  EXPECT_EQ(read_allowed_page_origins(json{{"security", json::object()}}), std::nullopt);
}

TEST(FlowSettingsHelpers, StrategyAllowsQuery) {
  json strategy{{"id", "s1"}};
  auto sel = [](json entry) { return json::array({std::move(entry)}); };
  // An entry applies only when its strategyId equals the strategy's id and its queryTypes contain
  // the query. captureOnly true vetoes it, while false acts the same as absent. A selector that is
  // not an array allows nothing.
  EXPECT_TRUE(strategy_allows_query(sel({{"strategyId", "s1"}, {"queryTypes", {"bl", "cntr"}}}), strategy, "cntr"));
  EXPECT_FALSE(strategy_allows_query(sel({{"strategyId", "s1"}, {"queryTypes", {"bl"}}}), strategy, "cntr"));
  EXPECT_FALSE(strategy_allows_query(sel({{"strategyId", "s1"}, {"captureOnly", true}, {"queryTypes", {"bl"}}}),
                                     strategy, "bl"));
  EXPECT_TRUE(strategy_allows_query(sel({{"strategyId", "s1"}, {"captureOnly", false}, {"queryTypes", {"bl"}}}),
                                    strategy, "bl"));
  EXPECT_FALSE(strategy_allows_query(sel({{"strategyId", "s2"}, {"queryTypes", {"bl"}}}), strategy, "bl"));
  EXPECT_FALSE(strategy_allows_query(json::object(), strategy, "bl"));
}

TEST(FlowSettingsHelpers, DetailStageAndHookChecks) {
  // The hook id is compared case-sensitively. A same-document press needs appearsIn to hold only
  // same-document and reach.op to be press. nullopt is false.
  EXPECT_TRUE(has_cma_reference_form_hook(json::array({{{"hookId", "x"}}, {{"hookId", "cma-reference-form"}}})));
  EXPECT_FALSE(has_cma_reference_form_hook(json::array({{{"hookId", "CMA-reference-form"}}})));
  EXPECT_TRUE(is_same_document_press(json{{"appearsIn", {"same-document"}}, {"reach", {{"op", "press"}}}}));
  EXPECT_FALSE(is_same_document_press(json{{"appearsIn", {"same-document", "popup"}}, {"reach", {{"op", "press"}}}}));
  EXPECT_FALSE(is_same_document_press(json{{"appearsIn", {"same-document"}}, {"reach", {{"op", "navigate"}}}}));
  EXPECT_FALSE(is_same_document_press(std::nullopt));
}

TEST(FlowSettingsHelpers, PageExecutorBindingMatchesAllThree) {
  json bindings = json::array({
      {{"recipeId", "r1"}, {"methodId", "s1"}, {"queryType", "bl"}, {"validators", {"a"}}},
      {{"recipeId", "r1"}, {"methodId", "s1"}, {"queryType", "cntr"}, {"validators", {"b"}}},
  });
  // The recipe id, method id (the strategy's id) and query type must all match, so the second row
  // is chosen for cntr. A query type or recipe with no row gives nullptr.
  const json* hit = page_executor_binds(bindings, json{{"id", "r1"}}, json{{"id", "s1"}}, "cntr");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ((*hit)["validators"], json::array({"b"}));
  EXPECT_EQ(page_executor_binds(bindings, json{{"id", "r1"}}, json{{"id", "s1"}}, "booking"), nullptr);
  EXPECT_EQ(page_executor_binds(bindings, json{{"id", "r2"}}, json{{"id", "s1"}}, "bl"), nullptr);
}

TEST(FlowDocuments, TopLevelDocumentAnnouncesTheStartOrigin) {
  // The top document has no id yet and announces only its start URL's origin, which keeps port
  // 8443 and drops the path and query. All progress flags start false.
  FlowDocument d = initial_flow_document(*web::parse_url("https://www.example.test:8443/a?b"));
  EXPECT_EQ(d.document_id, std::nullopt);
  EXPECT_EQ(d.url->href(), "https://www.example.test:8443/a?b");
  EXPECT_EQ(d.announced_origins, std::vector<std::string>{"https://www.example.test:8443"});
  EXPECT_FALSE(d.child_start_first || d.child_start_second || d.bound || d.load_finished);
}

TEST(FlowChannel, DroppingTheFlowDisconnectsTheRun) {
  shell::ManualClock clock;
  auto [tx, rx] = make_channel<FlowEvent>();
  std::optional<Flow> slot;
  slot.emplace();
  slot->events = std::move(tx);
  EXPECT_TRUE(slot->events.send(FlowEvent{"l", event::Wake{}}));
  // A deadline of now returns the queued event at once, then reports a time-out because nothing is
  // left.
  auto first = rx.recv_until(clock, clock.steady_now());
  ASSERT_TRUE(std::holds_alternative<FlowEvent>(first));
  EXPECT_EQ(std::get<FlowEvent>(first).label, "l");
  EXPECT_TRUE(std::holds_alternative<RecvTimedOut>(rx.recv_until(clock, clock.steady_now())));
  drop_flow(slot);
  // Once drop_flow clears the slot, the sender goes with it, so even a one-hour wait reports
  // Disconnected.
  EXPECT_TRUE(std::holds_alternative<RecvDisconnected>(rx.recv_until(clock, clock.steady_now() + 1h)));
}

}  // namespace
}  // namespace qv::site_flow

#include "app/startup.hpp"

namespace qv {
namespace {

TEST(ManagedStateTest, StartsWithAnEmptySlotAndCounterZero) {
  ManagedState state = make_managed_state();
  ASSERT_NE(state.flows, nullptr);
  EXPECT_FALSE(state.flows->slot.has_value());
  // A fresh state has a non-null flows with an empty slot, and its label counter starts at 0.
  EXPECT_EQ(site_flow::take_flow_label(*state.flows, "KMTC"), "carrier-kmtc-0");
}

}  // namespace
}  // namespace qv
