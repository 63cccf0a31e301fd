// The site-flow run on the fake shell with the manual clock: the set-up over
// the packaged recipes and advertisement, then the loop with injected settings
// and a scripted poll pass that plays the document port's effects on the Flow
// (documents, challenges, captures, failure points, events).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/assets.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "site_flow/site_flow_run.hpp"
#include "support/fake_shell.hpp"
#include "host/site_flow_test_support.hpp"
#include "unit/engine_test_env.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using qv::LookupErrorCode;
using qv::LookupOutcome;
using qv::LookupRequest;
using qv::site_flow::Flow;
using qv::site_flow::FlowEvent;
using qv::site_flow::FlowRunContext;
using qv::site_flow::FlowSettings;
using qv::site_flow::Flows;
using qv::site_flow::Millis;
using qv::site_flow::SiteFlowApp;
using qv::site_flow::testing::prepared_settings;
using qv::site_flow::testing::unhurried_engines;

std::string origin(std::string_view key) { return std::string(qv::origin_of(key)); }

LookupRequest request(qv::CarrierCode carrier, qv::QueryType type, std::string reference) {
  LookupRequest r;
  r.carrier = carrier;
  r.query_type = type;
  r.reference = std::move(reference);
  return r;
}

json outcome_json(const LookupOutcome& outcome) { return qv::lookup_outcome_to_json(outcome); }

TEST(SiteFlowSetup, PreparesOrRefuses) {
  using qv::CarrierCode;
  using qv::QueryType;
  struct Case {
    const char* name;
    LookupRequest request;
    json want;  // the outcome's JSON, or null when settings are expected
  } cases[] = {
      {"no native-window route", request(CarrierCode::HMM, QueryType::Bl, "X1"),
       json{{"ok", false}, {"reason", "not_implemented"}}},
      {"KMTC has no binding route", request(CarrierCode::KMTC, QueryType::Bl, "KMTCABC123456"),
       json{{"ok", false}, {"reason", "not_implemented"}}},
      {"a query type routed elsewhere", request(CarrierCode::MAERSK, QueryType::Cntr, "MSKU1234567"),
       json{{"ok", false},
            {"reason", "selection_unsupported"},
            {"diagnostics", {{"stage", "selection"}, {"failurePoint", "prepare"}}}}},
      {"a reference that does not normalise", request(CarrierCode::MAERSK, QueryType::Bl, "12345"),
       json{{"ok", false},
            {"reason", "invalid_reference"},
            {"diagnostics", {{"stage", "selection"}, {"failurePoint", "prepare"}}}}},
  };
  for (const auto& c : cases) {
    auto prepared = qv::site_flow::prepare_site_flow(c.request, unhurried_engines());
    ASSERT_TRUE(std::holds_alternative<LookupOutcome>(prepared)) << c.name;
    // Only the two set-up words are written; the rest stays unset.
    EXPECT_EQ(outcome_json(std::get<LookupOutcome>(prepared)), c.want) << c.name;
  }

  auto maersk = qv::site_flow::prepare_site_flow(request(CarrierCode::MAERSK, QueryType::Bl, " maeu 123-456 789 "),
                                                 unhurried_engines());
  ASSERT_TRUE(std::holds_alternative<FlowSettings>(maersk));
  const FlowSettings& m = std::get<FlowSettings>(maersk);
  EXPECT_EQ(m.carrier, "MAERSK");
  EXPECT_EQ(m.reference, "123456789");
  EXPECT_EQ(m.input_reference, " maeu 123-456 789 ");
  EXPECT_EQ(m.start_url.href(), origin("site.MAERSK") + "/tracking/123456789");
  EXPECT_EQ(m.flow_budget, 18000ms);
  EXPECT_EQ(m.form_ready_ms, 12000u);
  EXPECT_EQ(m.validators, (std::vector<std::string>{"QUOLVAT_CARRIER_RUNTIME.matchesMaerskCaptureReference",
                                                    "QUOLVAT_PORTABLE_RECIPE_RUNTIME.validateResponseCapture"}));
  EXPECT_FALSE(m.detail_stage.has_value());
  EXPECT_FALSE(m.reveal_delay.has_value());
  EXPECT_EQ(m.allowed_page_origins, (std::vector<std::string>{origin("site.MAERSK")}));
  // The flow's later engines are built as the set-up's was.
  EXPECT_EQ(m.engine.call_budget, unhurried_engines().call_budget);

  auto cma =
      qv::site_flow::prepare_site_flow(request(CarrierCode::CMA, QueryType::Bl, "CMDU1234567890"), unhurried_engines());
  ASSERT_TRUE(std::holds_alternative<FlowSettings>(cma));
  EXPECT_EQ(std::get<FlowSettings>(cma).flow_budget, 90000ms);
  ASSERT_TRUE(std::get<FlowSettings>(cma).detail_stage.has_value());
  EXPECT_EQ(std::get<FlowSettings>(cma).detail_stage->at("listSlot"), "tracking-result");

  auto hlc =
      qv::site_flow::prepare_site_flow(request(CarrierCode::HLC, QueryType::Booking, "12345678"), unhurried_engines());
  ASSERT_TRUE(std::holds_alternative<FlowSettings>(hlc));
  EXPECT_EQ(std::get<FlowSettings>(hlc).detail_stage,
            (json{{"listSlot", "tracking-result"}, {"detailSlot", "tracking-detail"}, {"historySlot", nullptr}}));
  EXPECT_EQ(std::get<FlowSettings>(hlc).reveal_delay, std::optional<Millis>(0ms));
}

// A poll-pass script: runs under the flow lock with the Flow and the time
// since the flow started.
using Script = std::function<void(Flow& flow, Millis elapsed)>;

// The shell and the diagnostics store live as long as the program, as they do
// in the app: a flow's clean-up threads may still finish after its run
// answered.
qv::shell::FakeShell& shared_shell() {
  static auto* shell = [] {
    auto* s = new qv::shell::FakeShell();
    qv::site_flow::testing::accept_carrier_scripts(*s);
    return s;
  }();
  return *shell;
}

qv::LookupDiagnostics& shared_diagnostics() {
  static auto* diagnostics = new qv::LookupDiagnostics(shared_shell().clock());
  return *diagnostics;
}

class SiteFlowRun : public qv::site_flow::testing::PreparedRunFixture {
 protected:
  SiteFlowRun() : PreparedRunFixture(shared_shell(), shared_diagnostics(), "req-", "MAERSK") {}

  LookupOutcome run(FlowSettings flow_settings, Script script = {}) {
    qv::site_flow::PollPass poll = [this, script](const FlowRunContext& context) -> std::optional<LookupErrorCode> {
      ++passes;
      std::lock_guard lock(app.flows->mutex);
      if (!app.flows->slot || !script) return std::nullopt;
      Flow& flow = *app.flows->slot;
      script(flow, std::chrono::duration_cast<Millis>(shell.clock().steady_now() - flow.start));
      (void)context;
      return std::nullopt;
    };
    start_ticker();
    LookupOutcome outcome = qv::site_flow::run_prepared_site_flow(app, std::move(flow_settings), progress, poll);
    stop_ticker();
    return outcome;
  }

  // Whether `wanted` appear in `words` in this order (others may lie between).
  static bool in_order(const std::vector<std::string>& words, const std::vector<std::string>& wanted) {
    auto at = words.begin();
    for (const auto& w : wanted) {
      at = std::find(at, words.end(), w);
      if (at == words.end()) return false;
      ++at;
    }
    return true;
  }

  std::atomic<int> passes{0};
};

json maersk_answer(const std::string& reference) {
  return {{"capabilities", {"sanitized-portable-recipe-target-dom-v1"}},
          {"contentType", "application/json"},
          {"method", "GET"},
          {"payload", {{"ref", reference}}},
          {"status", 200},
          {"url", origin("api.MAERSK") + "/synergy/tracking/" + reference + "?operator=MAEU"}};
}

// A Capture event ends the loop with its judgement; the window is destroyed
// and the slot given back before the answer; the attempt shows the order.
TEST_F(SiteFlowRun, CaptureEndsTheFlowWithTheJudgedEvidence) {
  const LookupOutcome outcome = run(prepared_settings(qv::CarrierCode::MAERSK, qv::QueryType::Bl, "123456789"),
                                    [](Flow& flow, Millis elapsed) {
                                      if (elapsed >= 500ms && !flow.stopped) {
                                        flow.events.send(FlowEvent{flow.label, qv::site_flow::event::Capture{
                                                                                   maersk_answer("123456789")}});
                                        flow.stopped = true;
                                      }
                                    });
  const json result = outcome_json(outcome);
  ASSERT_EQ(result.value("ok", false), true) << result.dump();
  EXPECT_EQ(result["capture"]["url"], origin("api.MAERSK") + "/synergy/tracking/123456789?operator=MAEU");
  EXPECT_EQ(result["capture"]["payload"], (json{{"ref", "123456789"}}));
  EXPECT_EQ(result["cleanup"], "ok");
  EXPECT_EQ(qv::progress_stages(*progress), (std::vector<std::string>{"first_page", "result_collection"}));
  EXPECT_TRUE(in_order(event_words(), {"result_collected/capture_packet", "flow_return/capture",
                                        "close_requested/run_result_captured", "destroy_requested/cleanup_windows",
                                        "cleanup_return/ok"}))
      << ::testing::PrintToString(event_words());
  std::lock_guard lock(app.flows->mutex);
  EXPECT_FALSE(app.flows->slot.has_value());
}

// A capture for another reference ends at once as a refusal, not a success.
TEST_F(SiteFlowRun, ACaptureForAnotherReferenceIsRefused) {
  const LookupOutcome outcome = run(prepared_settings(qv::CarrierCode::MAERSK, qv::QueryType::Bl, "123456789"),
                                    [](Flow& flow, Millis) {
                                      if (!flow.stopped) {
                                        flow.events.send(FlowEvent{flow.label, qv::site_flow::event::Capture{
                                                                                   maersk_answer("999999999")}});
                                        flow.stopped = true;
                                      }
                                    });
  const json result = outcome_json(outcome);
  EXPECT_EQ(result["reason"], "request_denied") << result.dump();
  EXPECT_EQ(result["diagnostics"]["stage"], "result_collection");
  EXPECT_EQ(result["diagnostics"]["failurePoint"], "capture");
  EXPECT_EQ(result["diagnostics"]["status"], 200);
}

// Nothing arrives: the flow ends at its budget (18 s for MAERSK) with the
// step word of the document's state (loaded, its script installed, but it
// never sent ready).
TEST_F(SiteFlowRun, TimesOutAtTheBudgetWithTheDocumentStage) {
  const auto begin = shell.clock().steady_now();
  const LookupOutcome outcome = run(prepared_settings(qv::CarrierCode::MAERSK, qv::QueryType::Bl, "123456789"));
  const auto took = shell.clock().steady_now() - begin;
  const json result = outcome_json(outcome);
  EXPECT_EQ(result["reason"], "timeout") << result.dump();
  EXPECT_EQ(result["diagnostics"]["failurePoint"], "document_ready_timeout");
  EXPECT_EQ(result["diagnostics"]["stage"], "first_page");
  EXPECT_EQ(result["diagnostics"]["windowShown"], false);
  EXPECT_TRUE(result.contains("cleanup"));
  EXPECT_GE(took, 18000ms);
  EXPECT_LT(took, 18000ms + 6000ms);  // the budget, then at most the clean-up wait
  const auto words = event_words();
  EXPECT_NE(std::find(words.begin(), words.end(), "timeout_fired/document_ready_timeout"), words.end())
      << ::testing::PrintToString(words);
}

// A challenge moves the deadline to now + 180 s; a flow whose challenge never
// clears ends "challenge_required" at step "challenge", well after its budget.
TEST_F(SiteFlowRun, AChallengeExtendsTheFlowTo180Seconds) {
  std::atomic<bool> challenged{false};
  const auto begin = shell.clock().steady_now();
  const LookupOutcome outcome =
      run(prepared_settings(qv::CarrierCode::MAERSK, qv::QueryType::Bl, "123456789"), [&](Flow& flow, Millis elapsed) {
        if (!challenged && elapsed >= 1000ms) {
          challenged = true;
          flow.documents.begin()->second.challenged = true;
          flow.challenge_deadline = flow.clock->steady_now() + qv::site_flow::kChallengeWait;
          flow.deadline = *flow.challenge_deadline;
        }
      });
  const auto took = shell.clock().steady_now() - begin;
  const json result = outcome_json(outcome);
  EXPECT_EQ(result["reason"], "challenge_required") << result.dump();
  EXPECT_EQ(result["diagnostics"]["failurePoint"], "challenge");
  EXPECT_GE(took, 181000ms);
  EXPECT_LT(took, 181000ms + 6000ms);
}

// The deadline falling while a poll pass is out is still the flow running out
// of time: a challenge seen answers "challenge_required", not "timeout".
TEST_F(SiteFlowRun, ADeadlineDuringAPollPassStillAnswersTheChallenge) {
  FlowSettings s = prepared_settings(qv::CarrierCode::MAERSK, qv::QueryType::Bl, "123456789");
  qv::site_flow::PollPass poll = [this](const FlowRunContext& context) -> std::optional<LookupErrorCode> {
    std::lock_guard lock(app.flows->mutex);
    Flow& flow = *app.flows->slot;
    const auto now = shell.clock().steady_now();
    // The challenge is marked on a loaded document: a document start clears
    // its document's challenge mark.
    if (flow.documents.empty() || !flow.documents.begin()->second.load_finished) return std::nullopt;
    if (!flow.challenge_deadline) {
      flow.documents.begin()->second.challenged = true;
      flow.challenge_deadline = now + 2000ms;
      flow.deadline = *flow.challenge_deadline;
      return std::nullopt;
    }
    if (now + 300ms < context.deadline) return std::nullopt;
    // This pass answers only after the deadline.
    shell.manual_clock().advance(std::chrono::duration_cast<std::chrono::milliseconds>(context.deadline - now) + 1ms);
    return LookupErrorCode::Timeout;
  };
  start_ticker();
  const json result = outcome_json(qv::site_flow::run_prepared_site_flow(app, std::move(s), progress, poll));
  stop_ticker();
  EXPECT_EQ(result["reason"], "challenge_required") << result.dump();
  EXPECT_EQ(result["diagnostics"]["failurePoint"], "challenge");
}

// A challenge that stands past the reveal delay shows the carrier window
// beside "main" with the challenge title, once, and the attempt holds the show
// events in order; a challenge that never clears still ends
// "challenge_required" and the window is gone afterwards.
TEST_F(SiteFlowRun, AStandingChallengeRevealsTheWindowOnce) {
  FlowSettings cma = prepared_settings(qv::CarrierCode::CMA, qv::QueryType::Bl, "CMDU1234567890");
  cma.reveal_delay = 2000ms;
  shell.run_on_ui([&] {
    qv::shell::WebviewOptions main;
    main.label = "main";
    main.position = qv::shell::Position{100, 50};
    main.inner_size = qv::shell::Size{1000, 700};
    std::string error;
    ASSERT_TRUE(shell.create_webview(main, &error)) << error;
  });
  bool challenged = false;
  std::optional<qv::shell::FakeWebviewState> early;
  std::optional<qv::shell::FakeWebviewState> shown;
  std::string window;
  const LookupOutcome outcome = run(std::move(cma), [&](Flow& flow, Millis elapsed) {
    auto now = flow.clock->steady_now();
    if (!challenged && elapsed >= 500ms) {
      challenged = true;
      window = flow.documents.begin()->first;
      flow.documents.begin()->second.challenged = true;
      flow.challenge_first_seen = now;
      flow.challenge_deadline = now + qv::site_flow::kChallengeWait;
      flow.deadline = *flow.challenge_deadline;
    }
    if (challenged && !early && elapsed >= 1500ms) early = shared_shell().webview_state(window);
    if (challenged && !shown && elapsed >= 10000ms) shown = shared_shell().webview_state(window);
  });
  EXPECT_EQ(outcome_json(outcome)["reason"], "challenge_required");
  ASSERT_TRUE(early && shown);
  EXPECT_FALSE(early->visible);
  EXPECT_TRUE(shown->visible);
  EXPECT_EQ(shown->title, "보안 확인 · 창을 닫으면 취소 · 최대 3분");
  const auto words = event_words();
  EXPECT_TRUE(in_order(words, {"show_requested/challenge_reveal", "native_show_requested/show_challenge",
                               "native_show_completed/window_show", "show_completed/challenge_reveal"}))
      << json(words).dump();
  EXPECT_EQ(std::count(words.begin(), words.end(), "native_show_requested/show_challenge"), 1);
  ASSERT_TRUE(slot_freed());
  EXPECT_FALSE(shared_shell().webview_state(window).has_value());
  shell.run_on_ui([&] { shell.destroy("main"); });
}

// At the deadline a held list capture is judged: CMA's list alone is the
// evidence (a 90 s budget, here cut to 3 s by the injected settings).
TEST_F(SiteFlowRun, AHeldListCaptureIsJudgedAtTheDeadline) {
  FlowSettings cma = prepared_settings(qv::CarrierCode::CMA, qv::QueryType::Bl, "CMDU1234567890");
  cma.flow_budget = 3000ms;
  const json list = {{"capabilities", {"sanitized-portable-recipe-target-dom-v1"}},
                     {"contentType", "text/html"},
                     {"kind", "target-dom"},
                     {"payload", "<section>CMDU1234567890</section>"},
                     {"selector", "main#shipmenttracking section#multiresultssection"},
                     {"status", 200},
                     {"url", origin("site.CMA") + "/ebusiness/tracking/search"}};
  const LookupOutcome outcome = run(std::move(cma), [&](Flow& flow, Millis elapsed) {
    if (elapsed >= 500ms && !flow.list_capture) flow.list_capture = list;
  });
  const json result = outcome_json(outcome);
  ASSERT_EQ(result.value("ok", false), true) << result.dump();
  EXPECT_EQ(result["capture"]["contentType"], "text/html");
  EXPECT_EQ(result["capture"]["slot"], "tracking-result");
  EXPECT_EQ(result["capture"]["payload"], "<section>CMDU1234567890</section>");
}

// IAL: a result that ends before every history page of the list was read
// names the missing containers, whether the flow ran out of time with what it
// held or a Capture brought fewer histories than links.
TEST_F(SiteFlowRun, IalHistoriesMissingAtTheEndAreNamed) {
  const std::string site = origin("site.IAL");
  const std::string reference = "IALGX1234567";
  auto dom = [&](const std::string& selector, const std::string& path, const std::string& html) {
    return json{{"capabilities", {"sanitized-portable-recipe-target-dom-v1"}},
                {"contentType", "text/html"},
                {"kind", "target-dom"},
                {"payload", html},
                {"selector", selector},
                {"status", 200},
                {"url", site + path}};
  };
  const json list = dom(".m-table-group table, table", "/Service/Form?servicetype=0", "<table>IALGX1234567</table>");
  const json detail = dom("section.sect-general.search .main-group", "/Service/ContainerDetail?bl=IALGX1234567",
                          "<div class=\"main-group\">IALGX1234567</div>");
  const std::vector<std::string> containers{"IALU0000001", "IALU0000002", "IALU0000003"};
  const json first_history = {
      {"containerNo", containers[0]},
      {"result", dom("table", "/Service/ContainerHistory?ctnr=IALU0000001", "<table>history 1</table>")}};
  auto hold = [&](Flow& flow) {
    flow.list_capture = list;
    flow.detail_capture = detail;
    flow.history_captures = {first_history};
    for (const auto& number : containers) {
      flow.ial_history_links.push_back(
          {number, *qv::web::parse_url(site + "/Service/ContainerHistory?ctnr=" + number)});
    }
  };
  const json wanted = {{"listHtml", "<table>IALGX1234567</table>"},
                       {"detailHtml", "<div class=\"main-group\">IALGX1234567</div>"},
                       {"histories", {{{"containerNo", containers[0]}, {"html", "<table>history 1</table>"}}}},
                       {"historiesMissing", {containers[1], containers[2]}}};

  for (const bool by_capture : {false, true}) {
    FlowSettings ial = prepared_settings(qv::CarrierCode::IAL, qv::QueryType::Bl, reference);
    ial.flow_budget = 3000ms;
    const LookupOutcome outcome = run(std::move(ial), [&](Flow& flow, Millis elapsed) {
      if (elapsed < 500ms || flow.list_capture) return;
      hold(flow);
      if (by_capture) {
        flow.events.send(FlowEvent{flow.label, qv::site_flow::event::Capture{json{
                                                   {"list", list}, {"detail", detail}, {"histories", {first_history}}}}});
        flow.stopped = true;
      }
    });
    const json result = outcome_json(outcome);
    ASSERT_EQ(result.value("ok", false), true) << by_capture << result.dump();
    EXPECT_EQ(result["capture"]["contentType"], "application/json");
    EXPECT_EQ(result["capture"]["url"], site + "/Service/ContainerDetail?bl=IALGX1234567");
    EXPECT_EQ(result["capture"]["payload"], wanted) << by_capture;
    ASSERT_TRUE(slot_freed());
  }
}

// The step words of a timeout after a click: a started child window (even one
// that was never built) is "receive", none is "popup_missing".
TEST_F(SiteFlowRun, AfterClickTimeoutsTellAMissingPopup) {
  for (const std::uint64_t children : {0u, 1u}) {
    FlowSettings s = prepared_settings(qv::CarrierCode::MAERSK, qv::QueryType::Bl, "123456789");
    s.flow_budget = 1000ms;
    const LookupOutcome outcome = run(std::move(s), [&](Flow& flow, Millis) {
      flow.form_progress = qv::site_flow::FormProgressPoint::AfterClick;
      flow.child_window_number = children;
    });
    const json result = outcome_json(outcome);
    EXPECT_EQ(result["reason"], "timeout") << result.dump();
    EXPECT_EQ(result["diagnostics"]["failurePoint"], children > 0 ? "receive" : "popup_missing");
    // The next run needs the slot the clean-up gives back.
    ASSERT_TRUE(slot_freed());
  }
}

// A failure point set by the page hooks ends the run with its error word and
// the denial it recorded.
TEST_F(SiteFlowRun, AFailurePointEndsTheRun) {
  const LookupOutcome outcome =
      run(prepared_settings(qv::CarrierCode::MAERSK, qv::QueryType::Bl, "123456789"), [](Flow& flow, Millis elapsed) {
        if (elapsed >= 300ms && !flow.failure_point) {
          flow.failure_point = qv::site_flow::FailurePoint::SchemeDenied;
          flow.denied_origin = "http://www.maersk.com";
          flow.denied_scheme = "http";
          flow.progress_words.push_back("first_page");
        }
      });
  const json result = outcome_json(outcome);
  EXPECT_EQ(result["reason"], "request_denied") << result.dump();
  EXPECT_EQ(result["diagnostics"]["failurePoint"], "scheme_denied");
  EXPECT_EQ(result["diagnostics"]["deniedOrigin"], "http://www.maersk.com");
  EXPECT_EQ(result["diagnostics"]["deniedScheme"], "http");
}

// A cancelled lookup ends "challenge_required"; the Cancel event does too.
TEST_F(SiteFlowRun, CancelsEndTheRun) {
  {
    const LookupOutcome outcome =
        run(prepared_settings(qv::CarrierCode::MAERSK, qv::QueryType::Bl, "123456789"), [this](Flow&, Millis elapsed) {
          if (elapsed >= 200ms) {
            std::lock_guard lock(progress->progress_mutex);
            progress->cancelled = true;
          }
        });
    EXPECT_EQ(outcome_json(outcome)["reason"], "challenge_required");
  }
  progress = qv::new_lookup_progress();
  const LookupOutcome outcome =
      run(prepared_settings(qv::CarrierCode::MAERSK, qv::QueryType::Bl, "123456789"), [](Flow& flow, Millis elapsed) {
        if (elapsed >= 200ms && !flow.stopped) {
          flow.events.send(FlowEvent{flow.label, qv::site_flow::event::Cancel{}});
          flow.stopped = true;
        }
      });
  EXPECT_EQ(outcome_json(outcome)["reason"], "challenge_required");
}

// One label counter for every carrier; a taken slot answers "site_busy" at
// once with no window.
TEST_F(SiteFlowRun, LabelsCountAcrossCarriersAndABusySlotRefuses) {
  std::vector<std::string> labels;
  const Script note = [&](Flow& flow, Millis) {
    if (labels.empty() || labels.back() != flow.label) labels.push_back(flow.label);
  };
  for (auto [carrier, reference] : {std::pair{qv::CarrierCode::MAERSK, "123456789"},
                                    std::pair{qv::CarrierCode::RCL, "RCLB12345678"},
                                    std::pair{qv::CarrierCode::MAERSK, "123456789"}}) {
    FlowSettings s = prepared_settings(carrier, qv::QueryType::Bl, reference);
    s.flow_budget = 2000ms;
    run(std::move(s), note);
    // The next flow starts once this one's windows are gone and its slot free.
    ASSERT_TRUE(slot_freed());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"carrier-maersk-0", "carrier-rcl-1", "carrier-maersk-2"}));

  {
    std::lock_guard lock(app.flows->mutex);
    auto [sender, receiver] = qv::site_flow::make_channel<FlowEvent>();
    app.flows->slot.emplace(qv::site_flow::make_flow("carrier-x-9", std::move(sender),
                                                     prepared_settings(qv::CarrierCode::MAERSK, qv::QueryType::Bl, "123456789"),
                                                     shell.clock().steady_now(), diagnostics, shell.clock()));
  }
  const int before = passes;
  const json busy = outcome_json(run(prepared_settings(qv::CarrierCode::RCL, qv::QueryType::Bl, "RCLB12345678")));
  EXPECT_EQ(busy, (json{{"ok", false},
                        {"reason", "site_busy"},
                        {"diagnostics", {{"stage", "first_page"}, {"failurePoint", "begin"}}}}))
      << busy.dump();
  EXPECT_EQ(passes, before);
  std::size_t windows = 1;
  shell.run_on_ui([&] { windows = shell.webview_labels().size(); });
  EXPECT_EQ(windows, 0u);
}

}  // namespace
