// Challenges in a whole site-flow run on the fake shell with the manual clock:
// the run, the real poll pass, the document port and the message handling,
// with a scripted HLC page that speaks the port's messages. Each case ends
// with no carrier window left and the flow slot free.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/assets.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "site_flow/document_port.hpp"
#include "site_flow/site_flow_run.hpp"
#include "support/fake_carrier_page.hpp"
#include "support/fake_shell.hpp"
#include "host/site_flow_test_support.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using qv::LookupOutcome;
using qv::site_flow::Flow;
using qv::site_flow::FlowSettings;

constexpr const char* kChallengeTitle = "보안 확인 · 창을 닫으면 취소 · 최대 3분";
constexpr const char* kReference = "12345678";

class ChallengeRun : public qv::site_flow::testing::CarrierPageRunFixture {
 protected:
  ChallengeRun() : CarrierPageRunFixture("challenge-", "HLC") {}

  // Runs the flow on this thread while `page_script` plays the page on
  // another; the manual clock moves 25 ms per real millisecond meanwhile.
  LookupOutcome run(const std::function<void()>& page_script,
                    const std::function<void(FlowSettings&)>& adjust = nullptr) {
    settings = qv::site_flow::testing::prepared_settings(qv::CarrierCode::HLC, qv::QueryType::Booking, kReference);
    if (adjust) adjust(settings);
    // A fresh Flows counts labels from 0.
    return run_with_page(settings, "carrier-hlc-0", page_script);
  }

  // Waits for the carrier document, binds the page to it and sends ready.
  json open_page() {
    std::uint64_t document = 0;
    wait_for([&] {
      document = installed_document();
      return document != 0;
    });
    page->start_document(document, std::string(settings.start_url.href()));
    return say({{"kind", "ready"}, {"url", std::string(settings.start_url.href())}});
  }

  std::uint64_t document() {
    return with_flow([&](Flow& f) -> std::uint64_t { return f.documents.at(label).document_id.value_or(0); });
  }

  // Sends `message` (its "document" filled in) and waits for its reply; null
  // when none came.
  json say(json message) {
    if (message.value("kind", "") != "ready") message["document"] = document();
    return reply_to(page->send(message));
  }

  std::size_t stage_event_count() {
    return with_flow([](Flow& f) { return f.stage_events.size(); });
  }
  bool window_visible() {
    auto state = shell.webview_state(label);
    return state && state->visible;
  }

  // The run's answer as JSON, and the stage events as "event/stage".
  static std::vector<std::string> stage_rows(const json& result) {
    std::vector<std::string> rows;
    for (const auto& e : result["diagnostics"].value("stageEvents", json::array())) {
      rows.push_back(e["event"].get<std::string>() + "/" + e["stage"].get<std::string>());
    }
    return rows;
  }

  // No window of the flow is left and the slot is free (real-time wait).
  void expect_clean_end() {
    CarrierPageRunFixture::expect_clean_end();
    EXPECT_FALSE(shell.webview_state(label).has_value());
  }

  FlowSettings settings;
};

// A challenge on the search form is shown at once beside "main"; the user
// closes it: the window stays until the clean-up, the lookup ends
// "challenge_required" and the stage events tell the whole story.
TEST_F(ChallengeRun, ChallengeBeforeSubmitThenUserClose) {
  std::optional<qv::shell::FakeWebviewState> shown;
  const LookupOutcome outcome = run([&] {
    ASSERT_EQ(open_page().value("ok", false), true);
    const json challenge = say({{"kind", "challenge"}});
    EXPECT_EQ(challenge.value("ok", false), true) << challenge.dump();
    ASSERT_TRUE(wait_for([&] { return stage_event_count() == 2; }));  // challenge_detected, window_shown
    shown = shell.webview_state(label);
    // The close is refused: the window goes only with the clean-up.
    EXPECT_TRUE(page->close_from_page().prevent_close);
  });
  const json result = qv::lookup_outcome_to_json(outcome);
  EXPECT_EQ(result["reason"], "challenge_required") << result.dump();
  EXPECT_EQ(stage_rows(result), (std::vector<std::string>{"challenge_detected/form_submit",
                                                          "window_shown/form_submit", "cancelled/form_submit"}));
  EXPECT_EQ(result["diagnostics"]["windowShown"], true);
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(shown->visible);
  EXPECT_EQ(shown->title, kChallengeTitle);
  EXPECT_EQ(shown->position, (qv::shell::Position{1000, 0}));
  EXPECT_EQ(shown->inner_size, (qv::shell::Size{600, 700}));
  const auto words = event_words();
  const auto closed = std::find(words.begin(), words.end(), "close_requested/window_event_user_or_site");
  EXPECT_NE(closed, words.end()) << json(words).dump();
  EXPECT_NE(std::find(closed, words.end(), "destroy_requested/cleanup_windows"), words.end()) << json(words).dump();
  expect_clean_end();
}

// After the submit, every challenge interrupts the list; the page asks to
// resume the form twice and is granted both, the third ask ends the flow.
TEST_F(ChallengeRun, ThreeChallengesAfterSubmitGrantTwoResumes) {
  std::vector<json> resumes;
  const LookupOutcome outcome = run([&] {
    ASSERT_EQ(open_page().value("ok", false), true);
    ASSERT_EQ(say({{"kind", "submit"}}), (json{{"ok", true}}));
    for (int cycle = 0; cycle < 3; ++cycle) {
      const std::size_t before = stage_event_count();
      ASSERT_EQ(say({{"kind", "challenge"}}).value("ok", false), true);
      ASSERT_TRUE(wait_for([&] { return stage_event_count() == before + 2 && window_visible(); })) << cycle;
      ASSERT_EQ(say({{"kind", "challenge_cleared"}}), (json{{"ok", true}}));
      ASSERT_TRUE(wait_for([&] { return stage_event_count() == before + 4; })) << cycle;
      EXPECT_FALSE(window_visible());
      EXPECT_EQ(shell.webview_state(label)->title, "조회");
      const json resume = say({{"kind", "resume_stage"}, {"stage", "form_submit"}});
      resumes.push_back(resume);
      if (resume.value("resume", false)) {
        ASSERT_EQ(say({{"kind", "submit"}}), (json{{"ok", true}}));
      }
    }
  });
  const json result = qv::lookup_outcome_to_json(outcome);
  EXPECT_EQ(result["reason"], "challenge_required") << result.dump();
  ASSERT_EQ(resumes.size(), 3u);
  EXPECT_EQ(resumes[0].value("resume", false), true);
  EXPECT_TRUE(resumes[0]["formDeadline"].is_number_integer());
  EXPECT_EQ(resumes[1].value("resume", false), true);
  EXPECT_EQ(resumes[2], (json{{"ok", true}, {"resume", false}}));
  const std::vector<std::string> cycle = {"window_shown/list", "challenge_cleared/list", "window_hidden/list"};
  std::vector<std::string> want = {"submitted/form_submit", "challenge_detected/list"};
  want.insert(want.end(), cycle.begin(), cycle.end());
  for (int i = 0; i < 2; ++i) {
    want.insert(want.end(), {"stage_resumed/form_submit", "resubmitted/form_submit", "challenge_repeated/list"});
    want.insert(want.end(), cycle.begin(), cycle.end());
  }
  want.push_back("resume_limit/form_submit");
  EXPECT_EQ(stage_rows(result), want);
  expect_clean_end();
}

// A list capture with no detail after it: about 20 s later the held list is
// the evidence.
TEST_F(ChallengeRun, ListOnlyFallbackAfterTwentySeconds) {
  qv::Clock::SteadyTime listed{};
  const LookupOutcome outcome = run([&] {
    ASSERT_EQ(open_page().value("ok", false), true);
    ASSERT_EQ(say({{"kind", "submit"}}), (json{{"ok", true}}));
    const json list = {{"capabilities", {"sanitized-portable-recipe-target-dom-v1"}},
                       {"contentType", "text/html"},
                       {"kind", "target-dom"},
                       {"payload", "<form id=\"tracing_by_booking_f\"><table class=\"hl-tbl single-select\"><tr>"
                                   "<td>HLXU1234567</td></tr></table></form>"},
                       {"selector", "#tracing_by_booking_f:has(table.hl-tbl.single-select)"},
                       {"status", 200},
                       {"url", std::string(settings.start_url.href())}};
    const json reply = say({{"kind", "dom"}, {"result", list}});
    listed = shell.clock().steady_now();
    EXPECT_EQ(reply, (json{{"ok", true}}));
  });
  const json result = qv::lookup_outcome_to_json(outcome);
  ASSERT_EQ(result.value("ok", false), true) << result.dump();
  EXPECT_EQ(result["capture"]["contentType"], "text/html");
  EXPECT_EQ(result["capture"]["slot"], "tracking-result");
  const auto took = finished_at - listed;
  EXPECT_GE(took, 19500ms);
  EXPECT_LT(took, 22000ms);
  const auto words = event_words();
  EXPECT_NE(std::find(words.begin(), words.end(), "host_capture_fallback/list_only_deadline"), words.end())
      << json(words).dump();
  expect_clean_end();
}

// A challenge on the list after it was captured: the page resumes the detail
// stage and sends the list once more, which is taken again; a third list with
// no resume behind it is refused; the detail then ends the lookup with both.
TEST_F(ChallengeRun, AResumedDetailStageTakesTheListAgain) {
  std::vector<json> lists;
  json resume;
  const LookupOutcome outcome = run([&] {
    ASSERT_EQ(open_page().value("ok", false), true);
    ASSERT_EQ(say({{"kind", "submit"}}), (json{{"ok", true}}));
    const std::string url(settings.start_url.href());
    auto dom = [&](const std::string& selector, const std::string& payload) {
      return json{{"kind", "dom"},
                  {"result",
                   {{"capabilities", {"sanitized-portable-recipe-target-dom-v1"}},
                    {"contentType", "text/html"},
                    {"kind", "target-dom"},
                    {"payload", payload},
                    {"selector", selector},
                    {"status", 200},
                    {"url", url}}}};
    };
    const json list = dom("#tracing_by_booking_f:has(table.hl-tbl.single-select)", "<table>HLXU1234567</table>");
    lists.push_back(say(list));
    ASSERT_EQ(say({{"kind", "challenge"}}).value("ok", false), true);
    ASSERT_EQ(say({{"kind", "challenge_cleared"}}), (json{{"ok", true}}));
    resume = say({{"kind", "resume_stage"}, {"stage", "detail_navigation"}});
    lists.push_back(say(list));
    lists.push_back(say(list));
    ASSERT_EQ(say(dom("#tracing_by_booking_f:has(table.hl-tbl):not(:has(table.hl-tbl.single-select))",
                      "<h1>Tracing by Container</h1>")),
              (json{{"ok", true}}));
  });
  const json result = qv::lookup_outcome_to_json(outcome);
  ASSERT_EQ(result.value("ok", false), true) << result.dump();
  EXPECT_EQ(resume.value("resume", false), true) << resume.dump();
  EXPECT_EQ(lists, (std::vector<json>{json{{"ok", true}}, json{{"ok", true}}, json{{"ok", false}}}));
  EXPECT_EQ(result["capture"]["payload"],
            (json{{"detailHtml", "<h1>Tracing by Container</h1>"}, {"listHtml", "<table>HLXU1234567</table>"}}));
  const auto words = event_words();
  EXPECT_NE(std::find(words.begin(), words.end(), "hlc_collector/d1_root_host_list_state_rejected"), words.end())
      << json(words).dump();
  expect_clean_end();
}

// A challenge marker that never leaves: the lookup ends 180 s after the
// challenge, well past the 90 s budget.
TEST_F(ChallengeRun, AMarkerShownForeverEndsAt180Seconds) {
  qv::Clock::SteadyTime challenged{};
  const LookupOutcome outcome = run([&] {
    ASSERT_EQ(open_page().value("ok", false), true);
    challenged = shell.clock().steady_now();
    ASSERT_EQ(say({{"kind", "challenge"}}).value("ok", false), true);
  });
  const json result = qv::lookup_outcome_to_json(outcome);
  EXPECT_EQ(result["reason"], "challenge_required") << result.dump();
  EXPECT_EQ(result["diagnostics"]["failurePoint"], "challenge");
  const auto took = finished_at - challenged;
  EXPECT_GE(took, 180000ms);
  EXPECT_LT(took, 182000ms);
  expect_clean_end();
}

// A marker that comes and goes every 100 ms: the window is shown and hidden
// with it, the flow still ends "challenge_required" at 180 s after the first
// challenge.
TEST_F(ChallengeRun, AMarkerFlippingEvery100MsEndsChallengeRequired) {
  qv::Clock::SteadyTime first{};
  int flips = 0;
  const LookupOutcome outcome = run([&] {
    ASSERT_EQ(open_page().value("ok", false), true);
    first = shell.clock().steady_now();
    const std::uint64_t doc = document();
    auto next = first;
    bool on = false;
    std::uint64_t sent = 0;
    while (running) {
      // A page holds at most 8 unanswered packets; a flip waits for room.
      const std::size_t waiting = sent + 1 - page->replies().size();  // ready was answered
      if (shell.clock().steady_now() >= next && waiting < 8) {
        on = !on;
        page->send(json{{"kind", on ? "challenge" : "challenge_cleared"}, {"document", doc}});
        ++sent;
        ++flips;
        next = shell.clock().steady_now() + 100ms;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const json result = qv::lookup_outcome_to_json(outcome);
  EXPECT_EQ(result["reason"], "challenge_required") << result.dump();
  const auto took = finished_at - first;
  EXPECT_GE(took, 180000ms);
  EXPECT_LT(took, 182000ms);
  EXPECT_GT(flips, 100);
  const auto rows = stage_rows(result);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], "challenge_detected/form_submit");
  EXPECT_NE(std::find(rows.begin(), rows.end(), "window_shown/form_submit"), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "window_hidden/form_submit"), rows.end());
  expect_clean_end();
}

// The page's messages are handled on the UI thread, and so is the engine
// work they need: a failure met there goes with the lookup's outcome. Here
// the strategy is nested deeper than the engine takes an argument, so the
// check of the list capture fails in the engine and the flow runs out of
// time.
TEST_F(ChallengeRun, AnEngineFailureOfThePageHandlingGoesWithTheOutcome) {
  json reply;
  const LookupOutcome outcome = run(
      [&] {
        ASSERT_EQ(open_page().value("ok", false), true);
        ASSERT_EQ(say({{"kind", "submit"}}), (json{{"ok", true}}));
        reply = say({{"kind", "dom"},
                     {"result",
                      {{"capabilities", {"sanitized-portable-recipe-target-dom-v1"}},
                       {"contentType", "text/html"},
                       {"kind", "target-dom"},
                       {"payload", "<table>HLXU1234567</table>"},
                       {"selector", "#tracing_by_booking_f:has(table.hl-tbl.single-select)"},
                       {"status", 200},
                       {"url", std::string(settings.start_url.href())}}}});
      },
      [](FlowSettings& s) {
        json deep = json::array();
        for (int i = 0; i < 1100; ++i) deep = json::array({deep});
        s.strategy["nesting"] = deep;
      });
  EXPECT_EQ(reply, (json{{"ok", false}}));
  EXPECT_EQ(qv::lookup_outcome_to_json(outcome)["reason"], "timeout");
  EXPECT_EQ(outcome.engine_failure, std::optional<std::string>("<input>: value nested too deeply"));
  expect_clean_end();
}

}  // namespace
