// The lookup_carrier command: the caller check, the four modes, registered
// lookups with progress, cancel and hand-over, and the 32-flow limit.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "lookup_support.hpp"

namespace qv {
namespace {

using nlohmann::json;
using qv::testing::ServiceFixture;

// Carries a query and a fragment, so the caller check has to look at the origin alone.
std::string product_page() { return std::string(config::product_origin()) + "/mini?x=1#top"; }

// The answer as the page sees it: "resolve:<json>" or "reject:<json>".
std::string call(ServiceFixture& f, const std::string& payload, const std::string& url = product_page(),
                 bool main_frame = true) {
  shell::CommandCall c;
  c.command = "lookup_carrier";
  c.payload_json = payload;
  c.window_label = "main";
  c.webview_label = "main";
  c.frame_url = url;
  c.is_main_frame = main_frame;
  // If no answer comes within 10 s, the result is the text "no answer", so the test fails instead
  // of hanging.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  lookup_carrier(f.service_handle(), c, [promise](LookupCommandAnswer a) {
    promise->set_value((a.rejected ? "reject:" : "resolve:") + a.json_text());
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
  return future.get();
}

// Builds a flow registration. Extra keys add to or overwrite its fields, so
// {"action":"progress","generation":"1"} turns it into a poll of the same request.
json flow_payload(std::string id, json extra = json::object(), std::string carrier = "HLC",
                  std::string reference = "X1") {
  json p{{"requestId", id}, {"carrier", carrier}, {"queryType", "bl"}, {"reference", reference}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

json resolved(const std::string& answer) {
  // The first eight characters are "resolve:", which are stripped before parsing.
  EXPECT_EQ(answer.rfind("resolve:", 0), 0u) << answer;
  return json::parse(answer.substr(8));
}

TEST(LookupCommandCaller, OnlyTopFrameOfAllowedOrigins) {
  ServiceFixture f;
  const std::string diag = R"({"action":"diagnostics"})";
  const std::string host = std::string(config::product_origin()).substr(8);
  struct Case {
    std::string url;
    bool main;
    bool allowed;
  } cases[] = {
      {product_page(), true, true},
      {"https://" + host + ":443/app", true, true},
      {"HTTPS://" + host + "/", true, true},
      {"http://localhost:3000", true, true},
      {"http://localhost:3000/a/b?c", true, true},
      {"http://127.0.0.1:3000/", true, true},
      {"http://LOCALHOST:3000/", true, true},
      {product_page(), false, false},  // a subframe of the product page
      {"http://localhost:3000/", false, false},
      {"http://localhost:3001/", true, false},
      {"https://localhost:3000/", true, false},
      {"http://localhost/", true, false},
      {"http://" + host + "/", true, false},
      {"https://" + host + ":8443/", true, false},
      {"https://" + host + ".evil.example/", true, false},
      {"https://evil.example/" + host, true, false},
      {"quolvat-update://localhost/", true, false},
      {"http://quolvat-update.localhost/", true, false},
      {"about:blank", true, false},
      {"data:text/html,x", true, false},
      {"", true, false},
      {"not a url", true, false},
  };
  // The diagnostics payload is used because it is answered without running a lookup, so only the
  // caller check decides the outcome.
  for (const auto& c : cases) {
    std::string answer = call(f, diag, c.url, c.main);
    if (c.allowed) {
      EXPECT_EQ(answer.rfind("resolve:{\"appVersion\"", 0), 0u) << c.url << " -> " << answer;
    } else {
      EXPECT_EQ(answer, "reject:\"invalid_request\"") << c.url;
    }
  }
  // A refused caller changes nothing.
  call(f, flow_payload("r1").dump(), "https://evil.example/");
  // The refused flow registration recorded no attempt.
  EXPECT_TRUE(f.diagnostics.attempts().empty());
}

TEST(LookupCommandModes, DiagnosticsAnswerAndLookalikes) {
  ServiceFixture f;
  // A fresh fixture reports no attempts, a saved file and no previous file. The keys appear in
  // sorted order.
  EXPECT_EQ(call(f, R"({"action":"diagnostics"})"),
            R"(resolve:{"appVersion":"0.2.38","attempts":[],"persistence":"saved","recovery":"no_previous_file"})");
  // One more key: a one-shot payload, refused for its unknown keys.
  EXPECT_EQ(call(f, R"({"action":"diagnostics","x":1})"), "reject:\"invalid_request\"");
  // The action is matched case-sensitively, and a JSON array is not an object.
  EXPECT_EQ(call(f, R"({"action":"Diagnostics"})"), "reject:\"invalid_request\"");
  EXPECT_EQ(call(f, R"(["action","diagnostics"])"), "reject:\"invalid_request\"");
  // requestId null still selects the flow mode, where it does not read.
  EXPECT_EQ(call(f, R"({"requestId":null,"carrier":"HLC","queryType":"bl","reference":"X1"})"),
            "reject:\"invalid_request\"");
  // Raw bytes and other JSON values run one-shot and are refused.
  EXPECT_EQ(call(f, "\xFF\xFE"), "reject:\"invalid_request\"");
  EXPECT_EQ(call(f, ""), "reject:\"invalid_request\"");
  EXPECT_EQ(call(f, "null"), "reject:\"invalid_request\"");
  EXPECT_EQ(call(f, "\"HLC\""), "reject:\"invalid_request\"");
}

TEST(LookupCommandModes, OneShotRunsAndAnswersTheRecord) {
  ServiceFixture f;
  // The carrier is trimmed and case-folded, queryType may be given as an object and the reference
  // is trimmed. The held executor then answers challenge_required.
  EXPECT_EQ(call(f, R"({"carrier":" hlc ","queryType":{"bl":null},"reference":" X1 "})"),
            R"(resolve:{"ok":false,"reason":"challenge_required"})");
  EXPECT_EQ(f.held.site_calls(), 1);
  EXPECT_EQ(call(f, R"({"carrier":"HMM","queryType":"bl","reference":"X1"})"),
            R"(resolve:{"ok":false,"reason":"not_implemented"})");
  // The carrier is checked before the reference, so an unknown carrier with an empty reference is
  // an unknown carrier.
  EXPECT_EQ(call(f, R"({"carrier":"XXX","queryType":"bl","reference":""})"), "reject:\"unknown_carrier\"");
  EXPECT_EQ(call(f, R"({"carrier":"HLC","queryType":"bl","reference":"   "})"), "reject:\"empty_reference\"");
  // 257 characters is refused as too long.
  EXPECT_EQ(call(f, R"({"carrier":"HLC","queryType":"bl","reference":")" + std::string(257, 'A') + "\"}"),
            "reject:\"reference_too_long\"");
  // queryType is case-sensitive, unlike the carrier.
  EXPECT_EQ(call(f, R"({"carrier":"HLC","queryType":"BL","reference":"X"})"), "reject:\"invalid_request\"");
  // One-shot lookups are not recorded as attempts.
  EXPECT_TRUE(f.diagnostics.attempts().empty());
}

TEST(LookupCommandFlows, RequestIdRule) {
  ServiceFixture f;
  // 80 characters is the longest id accepted. Letters of both cases, digits and hyphens are
  // allowed.
  EXPECT_EQ(resolved(call(f, flow_payload(std::string(80, 'a')).dump()))["ok"], true);
  EXPECT_EQ(resolved(call(f, flow_payload("Ab-09", {}, "CMA").dump()))["ok"], true);
  for (std::string bad : {std::string(81, 'a'), std::string(), std::string("a_b"), std::string("a b")}) {
    EXPECT_EQ(call(f, flow_payload(bad).dump()), "reject:\"invalid_request\"") << bad;
  }
  // The id is checked before the request.
  EXPECT_EQ(call(f, flow_payload("a_b", {}, "XXX").dump()), "reject:\"invalid_request\"");
  EXPECT_EQ(call(f, flow_payload("ok", {}, "XXX").dump()), "reject:\"unknown_carrier\"");
  // A generation without a progress or cancel action is refused, as are an unknown action and an
  // unknown key.
  EXPECT_EQ(call(f, flow_payload("ok", {{"generation", "1"}}).dump()), "reject:\"invalid_request\"");
  EXPECT_EQ(call(f, flow_payload("ok", {{"action", "stop"}}).dump()), "reject:\"invalid_request\"");
  EXPECT_EQ(call(f, flow_payload("ok", {{"extra", 1}}).dump()), "reject:\"invalid_request\"");
}

TEST(LookupCommandFlows, RegisterPollAndHandOver) {
  ServiceFixture f;
  // Holding keeps the site executor running until release_all, so the flow can be polled while it
  // is still running.
  f.held.hold(true);
  json reg = flow_payload("req-1", {}, " hlc ");
  json answer = resolved(call(f, reg.dump()));
  // The attempt id joins the clock's milliseconds and the generation. The generation is answered
  // as the string "1".
  EXPECT_EQ(answer, json({{"attemptId", "native-1700000000000-1"}, {"generation", "1"}, {"ok", true}}));
  ASSERT_TRUE(f.held.wait_running(1));
  json attempt = f.diagnostics.attempts()[0];
  // The attempt stores the normalised carrier, while polls are matched against the request as it
  // was sent.
  EXPECT_EQ(attempt["carrier"], "HLC");
  EXPECT_EQ(attempt["events"][0]["event"], "search_started");

  json poll = reg;
  poll["action"] = "progress";
  EXPECT_EQ(call(f, poll.dump()), R"(resolve:{"ok":false})");  // no generation
  poll["generation"] = "2";
  EXPECT_EQ(call(f, poll.dump()), R"(resolve:{"ok":false})");  // another generation
  poll["generation"] = "1";
  json other = poll;
  other["carrier"] = "HLC";  // the same carrier, written otherwise
  // The same carrier written otherwise does not match the registered " hlc ", so the poll finds no
  // flow.
  EXPECT_EQ(call(f, other.dump()), R"(resolve:{"ok":false})");
  // While running, the answer has ok true and no result. The stages are empty because the held
  // executor adds none.
  EXPECT_EQ(call(f, poll.dump()), R"(resolve:{"ok":true,"stages":[]})");
  // A second registration under a running flow's id changes nothing.
  EXPECT_EQ(call(f, flow_payload("req-1", {}, "CMA").dump()), R"(resolve:{"ok":false,"reason":"site_busy"})");

  f.held.release_all();
  f.runtime.wait_idle();
  // The first poll after the flow finishes carries the result, and that hands the flow over.
  EXPECT_EQ(call(f, poll.dump()),
            R"(resolve:{"ok":true,"result":{"ok":false,"reason":"challenge_required","stages":[]},"stages":[]})");
  EXPECT_EQ(call(f, poll.dump()), R"(resolve:{"ok":false})");  // handed over
  json events = f.diagnostics.attempts()[0]["events"];
  // The hand-over records the stored capture and then the reply, the reply at progress_ipc.
  EXPECT_EQ(events[events.size() - 2]["event"], "host_capture_stored");
  EXPECT_EQ(events.back()["event"], "host_to_main_reply");
  EXPECT_EQ(events.back()["point"], "progress_ipc");
  EXPECT_EQ(f.file_attempts(), f.diagnostics.attempts());
}

TEST(LookupCommandFlows, ReRegisteringAFinishedIdEvictsIt) {
  ServiceFixture f;
  json reg = flow_payload("same");
  EXPECT_EQ(resolved(call(f, reg.dump()))["generation"], "1");
  f.runtime.wait_idle();
  // Re-registering a finished id replaces its flow under the next generation. A poll for
  // generation 1 then finds nothing.
  EXPECT_EQ(resolved(call(f, flow_payload("same", {}, "CMA").dump()))["generation"], "2");
  json old_poll = reg;
  old_poll["action"] = "progress";
  old_poll["generation"] = "1";
  EXPECT_EQ(call(f, old_poll.dump()), R"(resolve:{"ok":false})");
}

TEST(LookupCommandFlows, ThirtyTwoFlowLimitAndStaleEviction) {
  ServiceFixture f;
  // Each r<i> takes generation i + 1, so r0 is "1", r1 is "2" and r32 later gets "33".
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(resolved(call(f, flow_payload("r" + std::to_string(i), {}, "HLC", "R" + std::to_string(i)).dump()))["ok"],
              true);
  }
  // Finished flows still fill the 32 places until they are handed over or evicted.
  f.runtime.wait_idle();  // all finished, none handed over: they still count
  EXPECT_EQ(call(f, flow_payload("r32").dump()), R"(resolve:{"ok":false,"reason":"site_busy"})");
  f.clock.advance(std::chrono::seconds(299));
  // At 299 s the finished flows are not yet stale.
  EXPECT_EQ(call(f, flow_payload("r32").dump()), R"(resolve:{"ok":false,"reason":"site_busy"})");
  json poll = flow_payload("r0", {{"action", "progress"}, {"generation", "1"}}, "HLC", "R0");
  EXPECT_EQ(resolved(call(f, poll.dump()))["result"]["reason"], "challenge_required");
  f.clock.advance(std::chrono::seconds(1));
  // 300 s after they finished, the next registration evicts them all.
  EXPECT_EQ(resolved(call(f, flow_payload("r32").dump()))["generation"], "33");
  poll = flow_payload("r1", {{"action", "progress"}, {"generation", "2"}}, "HLC", "R1");
  // r1 was evicted without being handed over, so its poll finds nothing.
  EXPECT_EQ(call(f, poll.dump()), R"(resolve:{"ok":false})");
  std::lock_guard l(f.service.registry->mutex);
  EXPECT_EQ(f.service.registry->flows.size(), 1u);
}

TEST(LookupCommandFlows, CancelAndChallengeFlag) {
  ServiceFixture f;
  bool challenge = true;
  // The hook binds the running flow to a window label and a challenge callback that reads the
  // local challenge flag. It sets the binding under binding_mutex and then adds one stage.
  f.held.site_started = [&](const std::shared_ptr<LookupProgress>& p) {
    {
      std::lock_guard l(p->binding_mutex);
      p->binding = FlowBinding{"carrier-hlc-0", [&](const std::string&) { return challenge; }};
    }
    add_progress_stages(*p, {"first_page"});
  };
  f.held.hold(true);
  json reg = flow_payload("c1");
  call(f, reg.dump());
  ASSERT_TRUE(f.held.wait_running(1));
  json poll = reg;
  poll["generation"] = "1";
  poll["action"] = "progress";
  // The challenge key appears only while the callback returns true. It is left out entirely when
  // false.
  EXPECT_EQ(call(f, poll.dump()), R"(resolve:{"challenge":true,"ok":true,"stages":["first_page"]})");
  challenge = false;
  EXPECT_EQ(call(f, poll.dump()), R"(resolve:{"ok":true,"stages":["first_page"]})");
  challenge = true;
  json cancel = poll;
  cancel["action"] = "cancel";
  EXPECT_EQ(call(f, cancel.dump()), R"(resolve:{"ok":true,"stages":["first_page"]})");  // no challenge flag
  // The cancel is recorded as an event at main_ipc.
  EXPECT_EQ(f.diagnostics.attempts()[0]["events"].back()["event"], "cancel_received");
  EXPECT_EQ(f.diagnostics.attempts()[0]["events"].back()["point"], "main_ipc");
  // A cancelled, still running flow stays registered.
  EXPECT_EQ(call(f, flow_payload("c1").dump()), R"(resolve:{"ok":false,"reason":"site_busy"})");
  f.held.release_all();
  f.runtime.wait_idle();
  // Once finished, a cancel hands the result over like a progress call.
  EXPECT_EQ(resolved(call(f, cancel.dump()))["result"]["reason"], "challenge_required");
  EXPECT_EQ(call(f, poll.dump()), R"(resolve:{"ok":false})");
}

TEST(LookupCommandFlows, PendingCleanupKeepsTheResultAvailable) {
  ServiceFixture f;
  auto cleanup = std::make_shared<SiteCleanup>();
  // A timeout whose cleanup object is left as constructed is reported as a pending cleanup.
  f.held.site_outcome = [&](const LookupRequest&, const std::shared_ptr<LookupProgress>&) {
    LookupOutcome o = LookupOutcome::error(LookupErrorCode::Timeout);
    o.cleanup = cleanup;
    return o;
  };
  json reg = flow_payload("p1");
  call(f, reg.dump());
  f.runtime.wait_idle();
  json poll = reg;
  poll["generation"] = "1";
  poll["action"] = "progress";
  const std::string pending =
      R"(resolve:{"ok":true,"result":{"cleanup":"pending","ok":false,"reason":"timeout","stages":[]},"stages":[]})";
  EXPECT_EQ(call(f, poll.dump()), pending);
  // While the cleanup is pending, the result is answered again and not handed over.
  EXPECT_EQ(call(f, poll.dump()), pending);
  {
    std::lock_guard l(cleanup->mutex);
    // Only the status is changed, and that is enough for the next poll to report close_timeout and
    // hand the result over.
    cleanup->status = CleanupStatus::CloseTimeout;
  }
  EXPECT_EQ(resolved(call(f, poll.dump()))["result"]["cleanup"], "close_timeout");
  EXPECT_EQ(call(f, poll.dump()), R"(resolve:{"ok":false})");
}

TEST(LookupCommandFlows, ValidationAppliesToProgressCallsToo) {
  ServiceFixture f;
  call(f, flow_payload("v1").dump());
  f.runtime.wait_idle();
  // A poll is validated like a registration, so an unknown carrier or an empty reference is
  // refused.
  EXPECT_EQ(call(f, flow_payload("v1", {{"action", "progress"}, {"generation", "1"}}, "XXX").dump()),
            "reject:\"unknown_carrier\"");
  EXPECT_EQ(call(f, flow_payload("v1", {{"action", "progress"}, {"generation", "1"}}, "HLC", "").dump()),
            "reject:\"empty_reference\"");
  // The refused polls did not consume the result: a valid poll still gets ok true.
  EXPECT_EQ(resolved(call(f, flow_payload("v1", {{"action", "progress"}, {"generation", "1"}}).dump()))["ok"], true);
}

}  // namespace
}  // namespace qv
