// WHL in a whole site-flow run on the fake shell with the manual clock: the
// run, the real poll pass, the document port and the message handling, with
// a scripted WHL search page that speaks the port's messages and moves
// between the home page and a challenge page. What an end-to-end run cannot
// wait for: the 180 s after a challenge.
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
constexpr const char* kReference = "123G456789";

std::string site(const std::string& path) { return std::string(qv::origin_of("site.WHL")) + path; }

class WhlRun : public qv::site_flow::testing::CarrierPageRunFixture {
 protected:
  WhlRun() : CarrierPageRunFixture("whl-", "WHL") {}

  // Runs the flow on this thread while `page_script` plays the page on
  // another; the manual clock moves 25 ms per real millisecond meanwhile.
  LookupOutcome run(const std::function<void()>& page_script) {
    // A fresh Flows counts labels from 0.
    return run_with_page(qv::site_flow::testing::prepared_settings(qv::CarrierCode::WHL, qv::QueryType::Bl, kReference),
                         "carrier-whl-0", page_script);
  }

  // The page at `url` (the first one is loaded by the window itself): waits
  // for its script, binds the page to it and answers the ready reply.
  json open(const std::string& url, bool navigate = true) {
    const std::uint64_t before = installed_document();
    if (navigate) {
      EXPECT_TRUE(page->navigate(url));
      page->load(url);
    }
    std::uint64_t document = 0;
    wait_for([&] {
      document = installed_document();
      return document != 0 && document != before;
    });
    page->start_document(document, url);
    current = document;
    return say({{"kind", "ready"}, {"url", url}});
  }

  // Sends `message` (its "document" filled in) and waits for its reply in
  // this document; null when none came.
  json say(json message) {
    if (message.value("kind", "") != "ready") message["document"] = current;
    return reply_to(page->send(message), current);
  }

  std::uint64_t current = 0;
};

// The window is shown from the start beside "main" under the search title.
// The search meets a challenge, the form comes back and the search is sent
// once more; it meets the challenge again and, back on the form a second
// time, is refused: the lookup waits out the 180 s the first challenge gave
// and ends "challenge_required", reporting the window shown and the one
// resubmission.
TEST_F(WhlRun, ASecondReturnToTheFormEnds180SecondsAfterTheFirstChallenge) {
  std::optional<qv::shell::FakeWebviewState> at_start;
  std::optional<qv::shell::FakeWebviewState> challenged;
  std::vector<json> home_replies;
  std::vector<json> resubmits;
  qv::Clock::SteadyTime first_challenge{};
  const LookupOutcome outcome = run([&] {
    const json ready = open(site("/"), false);
    at_start = shell.webview_state(label);
    EXPECT_EQ(ready.value("whlStage", ""), "search") << ready.dump();
    EXPECT_EQ(ready.value("nativeChallengeResubmit", false), true) << ready.dump();
    EXPECT_FALSE(ready.contains("challenge"));
    ASSERT_EQ(say({{"kind", "submit"}}), (json{{"ok", true}}));
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(open(site("/cdn-cgi/check")).value("ok", false), true) << round;
      if (round == 0) first_challenge = shell.clock().steady_now();
      ASSERT_EQ(say({{"kind", "challenge"}}).value("ok", false), true) << round;
      if (round == 0) {
        ASSERT_TRUE(wait_for([&] {
          auto state = shell.webview_state(label);
          return state && state->title == kChallengeTitle;
        }));
        challenged = shell.webview_state(label);
      }
      const json home = open(site("/"));
      home_replies.push_back(home);
      ASSERT_EQ(say({{"kind", "challenge_cleared"}}), (json{{"ok", true}})) << round;
      resubmits.push_back(say({{"kind", "resubmit"}}));
    }
  });
  const json result = qv::lookup_outcome_to_json(outcome);
  EXPECT_EQ(result["reason"], "challenge_required") << result.dump();
  EXPECT_EQ(result["diagnostics"]["failurePoint"], "receive");
  EXPECT_EQ(result["diagnostics"]["stage"], "form_submit");
  EXPECT_EQ(result["diagnostics"]["windowShown"], true);
  EXPECT_EQ(result["diagnostics"]["challengeResubmitted"], true);
  const auto took = finished_at - first_challenge;
  EXPECT_GE(took, 180000ms);
  EXPECT_LT(took, 182000ms);

  ASSERT_TRUE(at_start.has_value());
  EXPECT_TRUE(at_start->visible);
  EXPECT_EQ(at_start->title, "조회");
  EXPECT_EQ(at_start->position, (qv::shell::Position{1000, 0}));
  EXPECT_EQ(at_start->inner_size, (qv::shell::Size{600, 700}));
  ASSERT_TRUE(challenged.has_value());
  EXPECT_TRUE(challenged->visible);
  EXPECT_EQ(challenged->position, (qv::shell::Position{1000, 0}));
  EXPECT_EQ(challenged->inner_size, (qv::shell::Size{600, 700}));

  // Each return to the form is told of the challenge and of the resubmission;
  // only the first may search again.
  ASSERT_EQ(home_replies.size(), 2u);
  for (const json& home : home_replies) {
    EXPECT_EQ(home.value("whlStage", ""), "search");
    EXPECT_EQ(home.value("resumeAfterSubmit", false), true);
    EXPECT_EQ(home.value("nativeChallengeResubmit", false), true);
    EXPECT_EQ(home.value("challenge", json()), (json{{"detected", true}}));
  }
  ASSERT_EQ(resubmits.size(), 2u);
  EXPECT_EQ(resubmits[0].value("resubmit", false), true) << resubmits[0].dump();
  EXPECT_TRUE(resubmits[0]["formDeadline"].is_number_integer());
  EXPECT_EQ(resubmits[1], (json{{"ok", true}, {"resubmit", false}}));

  const auto words = event_words();
  EXPECT_EQ(std::count(words.begin(), words.end(), "native_show_requested/show_challenge"), 1)
      << json(words).dump();
  EXPECT_EQ(std::count(words.begin(), words.end(), "challenge_repeated/list"), 1) << json(words).dump();
  EXPECT_NE(std::find(words.begin(), words.end(), "timeout_fired/receive"), words.end()) << json(words).dump();
  expect_clean_end();
}

}  // namespace
