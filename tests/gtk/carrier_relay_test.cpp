// The carrier relay in a real WebKit page (run under Xvfb): each case loads
// a small carrier page under the carrier's real origin, evaluates the relay in
// a private namespace with the recipe and site-flow scripts, and plays the
// native fetch adapter with a recording `chrome` shim. The test then reads what
// the relay sent and what the page saw.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/assets.hpp"
#include "support/page_clock.hpp"
#include "support/relay_test_page.hpp"
#include "support/webkit_test_page.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string origin(std::string_view key) { return std::string(qv::origin_of(key)); }

using Page = qv::test::WebKitTestPage;
using qv::test::kPageClock;
using qv::test::step_page_clock;
using qv::test::step_page_until;

// The recording shim of the native fetch adapter. `window.__relayTest` holds
// the ready context and per-kind answers; the shim answers the ready message
// with the context and then starts the flow the way the adapter does.
constexpr std::string_view kShim = R"JS(
(function() {
  const test = window.__relayTest;
  test.sent = [];
  const answerFor = (message) => {
    if (message.kind === "SITE_FLOW_PAGE_READY") return test.context;
    const fixed = (test.answers || {})[message.kind];
    return fixed === undefined ? { ok: true } : fixed;
  };
  test.chrome = {
    runtime: {
      lastError: undefined,
      onMessage: { addListener(listener) { test.listener = listener; } },
      sendMessage(message, respond) {
        test.sent.push(JSON.parse(JSON.stringify(message)));
        const reply = answerFor(message);
        const delay = message.kind === "SITE_FLOW_PAGE_READY" ? (test.readyDelayMs || 0) : 0;
        setTimeout(() => {
          (respond || (() => {}))(reply);
          if (message.kind === "SITE_FLOW_PAGE_READY" && reply && reply.ok && test.listener && !reply.resumeAfterSubmit) {
            Promise.resolve().then(() => test.listener(Object.assign({}, reply, {
              channel: "QUOLVAT_CARRIER_EXTENSION_V1", kind: "START_SITE_FLOW" }), {}, (result) => {
                test.startResult = result;
              }));
          }
        }, delay);
      },
    },
  };
})();
)JS";

// The relay's bundle with HLC's collector hook, under the native fetch adapter's
// key, recording into the test object.
std::string relay_bundle() {
  return qv::test::relay_bundle(
      "window.__relayTest.collected = [];\n"
      "globalThis[Symbol.for('3vek.native.hlc.collector')] = (point) => window.__relayTest.collected.push(point);\n");
}

// Loads `html` at `url`, sets the test object, then runs the shim and the relay.
void start_relay(Page& page, const std::string& html, const std::string& url, const json& test) {
  qv::test::start_relay(page, html, url, test, kShim, relay_bundle());
}

// The same on a page clock the test steps (step_page_until, step_page_clock).
void start_relay_on_page_clock(Page& page, const std::string& html, const std::string& url, const json& test) {
  qv::test::start_relay_on_page_clock(page, html, url, test, kShim, relay_bundle());
}

// Page time past the deadline of every context below (20 s): the flow is over
// and nothing it would still do is left undone.
constexpr auto kPastTheFlow = 25s;

json context(const std::string& reference, const std::string& query_type, const std::string& strategy) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return {{"ok", true},          {"requestId", "carrier-x-0"}, {"reference", reference},
          {"queryType", query_type}, {"strategyId", strategy}, {"deadline", now + 20000},
          {"formDeadline", now + 10000}, {"resumeAfterSubmit", false}};
}

// The messages of one kind the relay sent.
std::string sent_of(std::string_view kind) {
  return "window.__relayTest.sent.filter(m => m.kind === '" + std::string(kind) + "')";
}

class CarrierRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
  Page page{qv::test::PageSize{1024, 768}};
};

// MAERSK has no page actions: the page's own API answer, caught by the page
// observer, is relayed with the capture capabilities; one for another
// reference that arrives before the binding is never relayed.
TEST_F(CarrierRelay, MaerskRelaysTheObservedAnswerForItsReference) {
  const std::string api = origin("api.MAERSK") + "/synergy/tracking/";
  auto test = json{{"context", context("123456789", "bl", "maersk-extension-site-flow")}, {"readyDelayMs", 300}};
  start_relay_on_page_clock(page, "<html><head><title>Tracking</title></head><body>track</body></html>",
              origin("site.MAERSK") + "/tracking/123456789", test);
  // Before the ready answer: one answer for another reference, then the right one.
  const std::string post =
      "(window.postMessage({channel: 'QUOLVAT_CARRIER_PAGE_V1', kind: 'CAPTURE', contentType: 'application/json', "
      "method: 'GET', status: 200, payload: {ref: R}, url: '" +
      api + "' + R + '?operator=MAEU'}, location.origin), true)";
  page.eval("(() => { const R = '999999999'; return " + post + "; })()");
  page.eval("(() => { const R = '123456789'; return " + post + "; })()");
  ASSERT_TRUE(step_page_until(page, sent_of("CARRIER_CAPTURE") + ".length === 1"));
  ASSERT_TRUE(step_page_clock(page, kPastTheFlow));
  const json captures = page.eval(sent_of("CARRIER_CAPTURE"));
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0]["result"],
            (json{{"capabilities", {"sanitized-portable-recipe-target-dom-v1"}},
                  {"contentType", "application/json"},
                  {"method", "GET"},
                  {"payload", {{"ref", "123456789"}}},
                  {"status", 200},
                  {"url", api + "123456789?operator=MAEU"}}));
  EXPECT_EQ(captures[0]["requestId"], "carrier-x-0");
  EXPECT_EQ(page.eval("window.__relayTest.startResult"), (json{{"ok", true}}));
}

// CMA: the relay fills "#Reference", asks to submit, clicks "#btnTracking",
// and sends the sanitised list once the page drew it: no script, handler,
// script address, inline frame document, hidden input, sensitive element or
// path parameter survives; the capture URL loses its session parameters.
TEST_F(CarrierRelay, CmaSubmitsTheFormAndSendsTheSanitisedList) {
  const std::string html = R"HTML(<html><body>
<main id="shipmenttracking"><form id="f" onsubmit="return false">
<input id="Reference" type="text"><button id="btnTracking" type="button">Search</button></form>
<div id="out"></div></main>
<script>
window.__clicked = [];
document.getElementById('btnTracking').addEventListener('click', () => {
  window.__clicked.push(document.getElementById('Reference').value);
  setTimeout(() => {
    document.getElementById('out').outerHTML =
      '<section id="multiresultssection" onclick="steal()"><article class="result-card">' +
      '<ul class="resume-filter"><li><strong>CMDU1234567890</strong></li></ul>' +
      '<a href="javascript:alert(1)">x</a><a href="/c;jsessionid=AB12?x=1&amp;csrf=9#top" onmouseover="y()">detail</a>' +
      '<iframe srcdoc="&lt;script&gt;1&lt;/script&gt;" src="data:text/html,hi"></iframe>' +
      '<img src="https://img.example/a.png" data-url="vbscript:x">' +
      '<input type="hidden" name="__VIEWSTATE" value="v"><div name="sessionBox">s</div>' +
      '<scr' + 'ipt>evil()</scr' + 'ipt></article></section>';
  }, 100);
});
</script></body></html>)HTML";
  auto test = json{{"context", context("CMDU1234567890", "bl", "cma-extension-site-flow")}};
  start_relay(page, html, origin("site.CMA") + "/ebusiness/tracking/search;jsessionid=XYZ?lang=en&sessionToken=1",
              test);
  ASSERT_TRUE(page.wait_for(sent_of("CARRIER_CAPTURE") + ".length >= 1"))
      << page.eval("[window.__clicked, window.__relayTest.sent, window.__relayTest.startResult, document.body.innerHTML]").dump();
  EXPECT_EQ(page.eval("window.__clicked"), (json{"CMDU1234567890"}));
  const json kinds = page.eval(
      "window.__relayTest.sent.filter(m => m.kind !== 'DETAIL_STAGE_OBSERVED').map(m => m.kind + (m.phase ? ':' + "
      "m.phase : ''))");
  EXPECT_EQ(kinds, (json{"SITE_FLOW_PAGE_READY", "SITE_FLOW_PHASE:start-received", "SITE_FLOW_PHASE:action-start",
                         "SITE_FLOW_WILL_SUBMIT", "SITE_FLOW_PHASE:action-complete", "CARRIER_CAPTURE"}));
  // The detail stage reports the document at binding and, with no detail
  // control on the card, ends finding nothing to press.
  const std::string steps = sent_of("DETAIL_STAGE_OBSERVED") + ".map(m => m.observed.split(';')[0])";
  ASSERT_TRUE(page.wait_for(steps + ".indexOf('step=no-target') !== -1"));
  EXPECT_EQ(page.eval(steps + "[0]"), "step=document");
  EXPECT_EQ(page.eval(steps + ".slice(-1)[0]"), "step=no-target");
  const json result = page.eval(sent_of("CARRIER_CAPTURE") + "[0].result");
  EXPECT_EQ(result["kind"], "target-dom");
  EXPECT_EQ(result["selector"], "main#shipmenttracking section#multiresultssection");
  EXPECT_EQ(result["status"], 200);
  EXPECT_EQ(result["contentType"], "text/html");
  EXPECT_EQ(result["url"], origin("site.CMA") + "/ebusiness/tracking/search?lang=en");
  EXPECT_EQ(result["payload"],
            "<section id=\"multiresultssection\"><article class=\"result-card\">"
            "<ul class=\"resume-filter\"><li><strong>CMDU1234567890</strong></li></ul>"
            "<a>x</a><a href=\"/c?x=1#top\">detail</a><iframe></iframe>"
            "<img src=\"https://img.example/a.png\"></article></section>");
  EXPECT_EQ(result["sanitization"],
            (json{{"removed",
                   {{"executableElement", 7},
                    {"hiddenInput", 1},
                    {"sensitiveAttributeName", 0},
                    {"sensitiveAttributeValue", 0},
                    {"sensitiveElementIdentity", 1},
                    {"urlPathParameter", 2},
                    {"urlQueryParameter", 2}}},
                  {"retained", json::array()}}));
}

// A capture whose root element names a token is refused whole; a reference
// the element does not show is never captured.
TEST_F(CarrierRelay, CmaRefusesATokenRootAndAnotherReference) {
  const std::string html = R"HTML(<html><body>
<main id="shipmenttracking"><form><input id="Reference" type="text"><button id="btnTracking" type="button">S</button></form>
<section id="multiresultssection" name="csrfToken"><strong>CMDU1234567890</strong></section></main>
<script>
document.getElementById('btnTracking').addEventListener('click', () => {
  const s = document.getElementById('multiresultssection');
  setTimeout(() => { s.innerHTML = '<strong>CMDU1234567890</strong> drawn'; }, 50);
  setTimeout(() => { s.removeAttribute('name'); s.innerHTML = '<strong>CMDU9999999999</strong>'; }, 300);
  setTimeout(() => { window.__done = true; }, 800);
});
</script></body></html>)HTML";
  auto test = json{{"context", context("CMDU1234567890", "bl", "cma-extension-site-flow")}};
  start_relay_on_page_clock(page, html, origin("site.CMA") + "/ebusiness/tracking/search", test);
  ASSERT_TRUE(step_page_until(page, "window.__done === true"));
  ASSERT_TRUE(step_page_clock(page, kPastTheFlow));
  EXPECT_EQ(page.eval(sent_of("CARRIER_CAPTURE") + ".length"), 0);
}

// RCL: the relay fills the empty search box, presses the search button once
// canSubmit holds, and relays the answer the page observer saw, validated.
TEST_F(CarrierRelay, RclFillsTheBoxAndRelaysTheValidatedAnswer) {
  const std::string endpoint = origin("site.RCL") + "/CargoTracking/cargoApi/cargoTracking";
  const std::string html = R"HTML(<html><body><div class="box">
<input type="text" placeholder="Input either BL, BKG or CNTR No"><button class="searchBtnImg">Go</button></div>
<script>
window.__presses = [];
document.querySelector('button.searchBtnImg').addEventListener('click', () => {
  window.__presses.push(document.querySelector('input').value);
});
</script></body></html>)HTML";
  auto test = json{{"context", context("RCLB12345678", "bl", "rcl-extension-site-flow")}};
  start_relay(page, html, origin("site.RCL") + "/CargoTracking/", test);
  ASSERT_TRUE(page.wait_for("window.__presses.length === 1"));
  EXPECT_EQ(page.eval("window.__presses"), (json{"RCLB12345678"}));
  page.eval("(window.postMessage({channel: 'QUOLVAT_CARRIER_PAGE_V1', kind: 'CAPTURE', contentType: 'application/json', "
            "method: 'POST', status: 200, url: '" + endpoint +
            "', payload: {bookingNo: 'RCLB12345678', token: 'x', containerList: [{blNo: 'RCLB12345678', "
            "containerNo: 'ABCU1234567'}]}, observation: {lastStatus: 200, sizeBucket: 'under_16k', dropReason: 'none'}}, "
            "location.origin), true)");
  ASSERT_TRUE(page.wait_for(sent_of("CARRIER_CAPTURE") + ".length === 1"));
  EXPECT_EQ(page.eval(sent_of("CARRIER_CAPTURE") + "[0].result"),
            (json{{"capabilities", {"sanitized-portable-recipe-target-dom-v1"}},
                  {"contentType", "application/json"},
                  {"method", "POST"},
                  {"payload",
                   {{"bookingNo", "RCLB12345678"},
                    {"containerList",
                     {{{"blNo", "RCLB12345678"}, {"containerNo", "ABCU1234567"}, {"movementDetails", json::array()}}}}}},
                  {"status", 200},
                  {"url", endpoint}}));
  EXPECT_EQ(page.eval(sent_of("SITE_FLOW_PHASE") + ".map(m => m.phase)"),
            (json{"start-received", "action-start", "action-complete", "form-submit"}));
}

// A search box the person already typed into is left alone: nothing is
// submitted.
TEST_F(CarrierRelay, RclLeavesAFilledBoxAlone) {
  const std::string html = R"HTML(<html><body><div>
<input type="text" placeholder="Input either BL, BKG or CNTR No" value="MINE"><button class="searchBtnImg">Go</button></div>
<script>
window.__presses = 0;
document.querySelector('button').addEventListener('click', () => { window.__presses += 1; });
</script></body></html>)HTML";
  auto test = json{{"context", context("RCLB12345678", "bl", "rcl-extension-site-flow")}};
  start_relay_on_page_clock(page, html, origin("site.RCL") + "/CargoTracking/", test);
  ASSERT_TRUE(step_page_until(page, sent_of("SITE_FLOW_PHASE") + ".some(m => m.phase === 'action-complete')"));
  ASSERT_TRUE(step_page_clock(page, kPastTheFlow));
  EXPECT_EQ(page.eval("[window.__presses, document.querySelector('input').value]"), (json{0, "MINE"}));
}

// GSL: the number is committed as the site's one tag with Enter, the submit is
// announced to the host (so it accepts the answer), then the button pressed.
TEST_F(CarrierRelay, GslCommitsTheTagAnnouncesTheSubmitAndSearches) {
  const std::string html = R"HTML(<html><body>
<div class="tagsTool"><ul class="tags-list"></ul><input id="containerid" name="containerid" type="text"></div>
<button id="submitDetails" type="button">Track</button>
<script>
window.__log = [];
const input = document.getElementById('containerid');
input.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter' || input.value === '') return;
  const li = document.createElement('li'); li.className = 'tagInfo';
  li.appendChild(document.createTextNode(input.value));
  const x = document.createElement('span'); x.textContent = 'remove'; li.appendChild(x);
  document.querySelector('.tags-list').appendChild(li);
  input.value = '';
  window.__log.push('tag');
});
document.getElementById('submitDetails').addEventListener('click', () => {
  window.__log.push('search:' + window.__relayTest.sent.filter(m => m.kind === 'SITE_FLOW_WILL_SUBMIT').length);
});
</script></body></html>)HTML";
  auto test = json{{"context", context("GSLUABC1234567", "bl", "gsl-extension-site-flow")}};
  start_relay(page, html, origin("site.GSL") + "/tools/track_shipment", test);
  ASSERT_TRUE(page.wait_for("window.__log.length === 2"));
  EXPECT_EQ(page.eval("window.__log"), (json{"tag", "search:1"}));
  EXPECT_EQ(page.eval("window.__relayTest.startResult"), (json{{"ok", true}}));
}

// A refused submit grant ends the GSL start without pressing the button.
TEST_F(CarrierRelay, GslStopsWhenTheSubmitIsRefused) {
  const std::string html = R"HTML(<html><body>
<div class="tagsTool"><ul class="tags-list"></ul><input id="containerid" name="containerid" type="text"></div>
<button id="submitDetails" type="button">Track</button>
<script>
window.__presses = 0;
const input = document.getElementById('containerid');
input.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter' || input.value === '') return;
  const li = document.createElement('li'); li.className = 'tagInfo'; li.textContent = input.value;
  document.querySelector('.tags-list').appendChild(li); input.value = '';
});
document.getElementById('submitDetails').addEventListener('click', () => { window.__presses += 1; });
</script></body></html>)HTML";
  auto test = json{{"context", context("GSLUABC1234567", "bl", "gsl-extension-site-flow")},
                   {"answers", {{"SITE_FLOW_WILL_SUBMIT", {{"ok", false}}}}}};
  start_relay(page, html, origin("site.GSL") + "/tools/track_shipment", test);
  ASSERT_TRUE(page.wait_for("window.__relayTest.startResult !== undefined"));
  EXPECT_EQ(page.eval("window.__relayTest.startResult"), (json{{"ok", false}, {"reason", "site_flow_cancelled"}}));
  EXPECT_EQ(page.eval("window.__presses"), 0);
}

// A challenge page is reported once with its kind and evidence, and cleared
// once the form is back; the form is submitted only after. The form comes
// back when the test says so, once the challenge has been reported.
TEST_F(CarrierRelay, ChallengeIsReportedAndClearedBeforeTheForm) {
  const std::string html = R"HTML(<html><head><title>Just a moment...</title></head><body>
<div id="c"></div>
<script>
window.__clicked = 0;
window.__formBack = () => {
  document.title = 'Tracking';
  document.getElementById('c').innerHTML =
    '<main id="shipmenttracking"><form><input id="Reference" type="text">' +
    '<button id="btnTracking" type="button">S</button></form></main>';
  document.getElementById('btnTracking').addEventListener('click', () => { window.__clicked += 1; });
};
</script></body></html>)HTML";
  auto test = json{{"context", context("CMDU1234567890", "bl", "cma-extension-site-flow")}};
  start_relay(page, html, origin("site.CMA") + "/ebusiness/tracking/search", test);
  ASSERT_TRUE(page.wait_for(sent_of("SITE_FLOW_PHASE") + ".some(m => m.phase === 'challenge')"));
  page.eval("window.__formBack()");
  ASSERT_TRUE(page.wait_for("window.__clicked === 1"));
  const json challenges = page.eval(sent_of("SITE_FLOW_PHASE") +
                                    ".filter(m => m.phase === 'challenge').map(m => [m.challenge.detected, "
                                    "m.challenge.kind, m.documentSignature === undefined ? 'none' : m.documentSignature])");
  EXPECT_EQ(challenges, (json{{true, "cloudflare", "Just a moment"}, {false, "cloudflare", "none"}}));
}

// A context for another strategy, or whose reference does not normalise to
// itself, binds nothing: no flow starts.
TEST_F(CarrierRelay, InvalidContextsBindNothing) {
  const std::string html = R"HTML(<html><body><div>
<input type="text" placeholder="Input either BL, BKG or CNTR No"><button class="searchBtnImg">Go</button></div>
</body></html>)HTML";
  for (const json& bad : {context("rclb12345678", "bl", "rcl-extension-site-flow"),
                          context("RCLB12345678", "bl", "maersk-extension-site-flow"),
                          context("RCLB12345678", "cntr", "rcl-extension-site-flow")}) {
    SCOPED_TRACE(bad.dump());
    start_relay_on_page_clock(page, html, origin("site.RCL") + "/CargoTracking/", json{{"context", bad}});
    ASSERT_TRUE(step_page_clock(page, kPastTheFlow));
    EXPECT_EQ(page.eval("[document.querySelector('input').value, " + sent_of("SITE_FLOW_PHASE") + ".length]"),
              (json{"", 0}));
  }
}

// HLC's search page: submitting draws the list (one radio row per container);
// the Details button draws the movement screen of the ticked row, whose
// "Container No." box shows `window.__shown` (the ticked container unless the
// case overrides it).
constexpr std::string_view kHlcPage = R"HTML(<html><body>
<form id="tracing_by_booking_f" onsubmit="return false">
<input id="tracing_by_booking_f:hl12" type="text"><input id="tracing_by_booking_f:hl16" type="text">
<button id="tracing_by_booking_f:hl18" type="button">Find</button><div id="out"></div></form>
<script>
const form = document.getElementById('tracing_by_booking_f');
window.__details = 0;
document.getElementById('tracing_by_booking_f:hl18').addEventListener('click', () => {
  setTimeout(() => {
    document.getElementById('out').innerHTML =
      '<table class="hl-tbl single-select"><thead><tr><th></th><th>Container</th></tr></thead><tbody>' +
      '<tr><td><input type="radio" name="c" id="r1"><label for="r1">pick</label></td><td>HLXU 1234567</td></tr>' +
      '<tr><td><input type="radio" name="c" id="r2"></td><td>HLXU7654321</td></tr></tbody></table>' +
      '<button type="button" id="det">Details</button>';
    document.getElementById('det').addEventListener('click', () => {
      window.__details += 1;
      const ticked = document.querySelector('input[name=c]:checked').closest('tr').cells[1].textContent;
      const shown = window.__shown || ticked;
      setTimeout(() => {
        form.innerHTML = '<h1>Tracing by Container</h1><label for="cn">Container No.</label>' +
          '<input id="cn" type="text" value="' + shown + '">' +
          '<table class="hl-tbl"><thead><tr><th>Status</th><th>Place of Activity</th><th>Date</th><th>Time</th>' +
          '<th>Transport</th><th>Voyage No.</th></tr></thead><tbody><tr><td>Gate out</td><td>Hamburg</td>' +
          '<td>2026-01-02</td><td>10:00</td><td>Truck</td><td></td></tr></tbody></table>';
      }, 50);
    });
  }, 50);
});
</script></body></html>)HTML";

// HLC: the list is relayed, the first row naming a container is ticked, the
// host is asked for the detail stage, Details is pressed once, and the
// movement screen is relayed only when its "Container No." box shows the
// selected container; another container is refused with the collector point.
TEST_F(CarrierRelay, HlcPressesDetailsAndBindsTheMovementScreenToTheSelectedContainer) {
  struct Case {
    const char* shown;
    int captures;
    const char* point;
  };
  for (const Case& c : {Case{"", 2, "detail_capture_ready"}, Case{"HLXU7654321", 1, "container_binding_rejected"}}) {
    SCOPED_TRACE(c.shown);
    auto test = json{{"context", context("HLCUHAM123456789", "bl", "hlc-extension-site-flow")}};
    page.load(std::string(kHlcPage), origin("site.HLC") + "/en/online-business/track/track-by-booking-solution.html");
    page.eval("(window.__relayTest = " + test.dump() + ", window.__shown = '" + c.shown + "', true)");
    page.run(std::string(kPageClock) + std::string(qv::test::kRelayLimitsFromStart) + "; 'true'");
    page.run(std::string(kShim) + "; 'true'");
    page.run(relay_bundle() + "; 'true'");
    ASSERT_TRUE(step_page_until(page, "window.__relayTest.collected.indexOf('" + std::string(c.point) + "') !== -1"))
        << page.eval("window.__relayTest.sent").dump();
    ASSERT_TRUE(step_page_clock(page, kPastTheFlow));
    EXPECT_EQ(page.eval("window.__details"), 1);
    EXPECT_EQ(page.eval(sent_of("HLC_DETAIL_STAGE") + ".map(m => [m.step === undefined ? 'ask' : m.step, m.containerNo])"),
              json::parse(R"([["ask", "HLXU1234567"], ["pressed", "HLXU1234567"]])"));
    const json captures = page.eval(sent_of("CARRIER_CAPTURE") + ".map(m => m.result.selector)");
    ASSERT_EQ(captures.size(), static_cast<std::size_t>(c.captures));
    EXPECT_EQ(captures[0], "#tracing_by_booking_f:has(table.hl-tbl.single-select)");
    if (c.captures == 2) {
      EXPECT_EQ(captures[1], "#tracing_by_booking_f:has(table.hl-tbl):not(:has(table.hl-tbl.single-select))");
      EXPECT_EQ(page.eval(sent_of("CARRIER_CAPTURE") + "[1].result.payload.indexOf('Gate out') !== -1"), true);
    }
  }
}

// HLC: a list whose radio the site unticks again is pressed at most three
// times; the gate then reports "radio-unchecked" with its observation and
// never asks for the detail stage.
TEST_F(CarrierRelay, HlcGivesUpOnARadioTheSiteUnticks) {
  auto test = json{{"context", context("HLCUHAM123456789", "bl", "hlc-extension-site-flow")}};
  page.load(std::string(kHlcPage), origin("site.HLC") + "/en/online-business/track/track-by-booking-solution.html");
  page.eval("(window.__relayTest = " + test.dump() + ", window.__presses = 0, document.addEventListener('click', "
            "(e) => { if (e.target.id === 'r1') { window.__presses += 1; setTimeout(() => { e.target.checked = false; }, 0); } "
            "}, true), true)");
  page.run(std::string(kPageClock) + std::string(qv::test::kRelayLimitsFromStart) + "; 'true'");
  page.run(std::string(kShim) + "; 'true'");
  page.run(relay_bundle() + "; 'true'");
  ASSERT_TRUE(step_page_until(page, sent_of("HLC_DETAIL_STAGE") + ".length === 1"));
  const json report = page.eval(sent_of("HLC_DETAIL_STAGE") + "[0]");
  EXPECT_EQ(report["step"], "radio-unchecked");
  EXPECT_EQ(report["containerNo"], "HLXU1234567");
  const std::string observed = report["observed"];
  EXPECT_EQ(observed.substr(0, observed.find(";since=")),
            "ready=complete;form=1;list=1;tables=1;sections=thead,tbody;rows=2;radios=2;cells=2;numbered=2;hiddenAt=none");
  EXPECT_EQ(page.eval("window.__presses"), 3);
  EXPECT_EQ(page.eval("window.__details"), 0);
}

std::string ial_context(bool resumed) {
  json c = context("IALGX1234567", "bl", "ial-extension-site-flow");
  c["resumeAfterSubmit"] = resumed;
  return c.dump();
}

// IAL's list: history links stop at 20, a repeated container and a
// row of another B/L are skipped, and a link off the history path is not kept.
TEST_F(CarrierRelay, IalListCarriesAtMostTwentyHistoryLinks) {
  std::string rows;
  for (int i = 0; i < 26; ++i) {
    const int n = i == 3 ? 2 : i;  // row 3 repeats row 2's container
    const std::string bl = i == 1 ? "IALGX7777777" : "IALGX 1234567 (show detail)";
    const std::string path = i == 4 ? "/Service/Other" : "/Service/ContainerHistory";
    char number[16];
    std::snprintf(number, sizeof number, "IALU%07d", 1000 + n);
    rows += "<tr><td>" + bl + "</td><td>" + number + " <a href=\"" + path + "?c=" + number +
            "\">(show history)</a></td></tr>";
  }
  const std::string html = "<html><body><div class=\"m-table-group\"><table><tr><th>B/L No</th><th>Container No</th></tr>" +
                           rows + "</table></div></body></html>";
  start_relay(page, html, origin("site.IAL") + "/Service/List",
              json::parse("{\"context\":" + ial_context(true) + "}"));
  ASSERT_TRUE(page.wait_for(sent_of("CARRIER_CAPTURE") + ".length === 1"));
  const json links = page.eval(sent_of("CARRIER_CAPTURE") + "[0].result.ialHistoryLinks");
  ASSERT_EQ(links.size(), 20u);
  EXPECT_EQ(links[0], (json{{"containerNo", "IALU0001000"},
                            {"url", origin("site.IAL") + "/Service/ContainerHistory?c=IALU0001000"}}));
  EXPECT_EQ(links[1]["containerNo"], "IALU0001002");
  EXPECT_EQ(links[2]["containerNo"], "IALU0001005");
  EXPECT_EQ(links[19]["containerNo"], "IALU0001022");
  EXPECT_EQ(page.eval(sent_of("SITE_FLOW_PHASE") + ".filter(m => m.phase === 'ial-history').map(m => m.step)"),
            (json{"button"}));
}

// IAL's list: a "(show detail)" anchor that leads to another origin is
// neither followed nor clicked, and the stage ends failed at once. (A
// same-origin link would load the carrier's real host, which no test reaches.)
TEST_F(CarrierRelay, IalEndsTheStageOnAnOffOriginDetailLink) {
  {
    const std::string href = "https://elsewhere.test/Service/ContainerDetail";
    const std::string html =
        "<html><body><div class=\"m-table-group\"><table><tr><th>B/L No</th></tr><tr><td>IALGX1234567 "
        "<a id=\"d\" href=\"" + href + "\">(show detail)</a></td></tr></table></div>"
        "<script>window.__clicks = 0; document.getElementById('d').addEventListener('click', (e) => { "
        "window.__clicks += 1; e.preventDefault(); });</script></body></html>";
    auto test = json::parse("{\"context\":" + ial_context(true) + "}");
    start_relay(page, html, origin("site.IAL") + "/Service/List", test);
    ASSERT_TRUE(page.wait_for(sent_of("CARRIER_CAPTURE") + ".length === 1"));
    ASSERT_TRUE(page.wait_for(sent_of("SITE_FLOW_FAILED") + ".length === 1"));
    EXPECT_EQ(page.eval(sent_of("SITE_FLOW_FAILED") + "[0].point"), "page_failed");
    // The reason lets the adapter pass the failure on outside a resume.
    EXPECT_EQ(page.eval(sent_of("SITE_FLOW_FAILED") + "[0].reason"), "detail_execution_failed");
    EXPECT_EQ(page.eval(sent_of("DETAIL_STAGE_OBSERVED") + "[0].reason"), "detail_execution_failed");
    EXPECT_EQ(page.eval("[location.pathname, window.__clicks]"), (json{"/Service/List", 0}));
  }
}

}  // namespace

// The CMA platform's search page with a result card whose detail opens in
// place: the label ticks the card's checkbox, the page shows a loader, then
// the grid and an inline record. `window.__stallFor` presses are ignored (the
// section stays shut), `window.__presses` counts every press.
constexpr std::string_view kCmaCardPage = R"HTML(<html><body>
<main id="shipmenttracking"><form id="f" onsubmit="return false">
<input id="Reference" type="text"><button id="btnTracking" type="button">Search</button></form>
<div id="out"></div></main>
<script>
window.__presses = 0;
document.getElementById('btnTracking').addEventListener('click', () => {
  const reference = document.getElementById('Reference').value;
  setTimeout(() => {
    document.getElementById('out').outerHTML =
      '<section id="multiresultssection"><article class="result-card">' +
      '<ul class="resume-filter"><li><strong>' + reference + '</strong></li></ul>' +
      '<section class="result-card--actions"><input type="checkbox" id="open1"><label for="open1">Details</label></section>' +
      '<section class="result-card--details is-hidden"></section></article></section>';
    document.getElementById('open1').addEventListener('change', (event) => {
      window.__presses += 1;
      if (!event.target.checked || window.__presses <= (window.__stallFor || 0)) return;
      const details = document.querySelector('section.result-card--details');
      details.classList.remove('is-hidden');
      details.innerHTML = '<div class="loader">wait</div>';
      setTimeout(() => {
        details.innerHTML = '<table id="gridTrackingDetails"><tr class="k-master-row"><td>Discharged</td></tr></table>' +
          '<scr' + 'ipt>options.responseData = \'{"ContainerReference":"CMAU1234567","POL":"Busan",' +
          '"Token":"drop","PastMoves":[{"Status":"Gate in","Secret":"x"}]}\';</scr' + 'ipt>';
      }, 200);
    });
  }, 100);
});
</script></body></html>)HTML";

// CMA: the list is sent first, the card's detail control is pressed once, and
// the settled section is sent with the record its inline script carries (only
// the declared fields); the script itself never leaves the page.
TEST_F(CarrierRelay, CmaOpensTheCardDetailAndSendsItWithItsRecord) {
  auto test = json{{"context", context("CMDU1234567890", "bl", "cma-extension-site-flow")}};
  start_relay(page, std::string(kCmaCardPage), origin("site.CMA") + "/ebusiness/tracking/search", test);
  ASSERT_TRUE(page.wait_for(sent_of("CARRIER_CAPTURE") + ".length === 2"))
      << page.eval("window.__relayTest.sent").dump();
  // The stage's own end record ("settled") comes before the second capture:
  // no press can follow it.
  EXPECT_EQ(page.eval(sent_of("DETAIL_STAGE_OBSERVED") + ".filter(m => m.observed.startsWith('step=settled')).length"),
            1);
  EXPECT_EQ(page.eval("window.__presses"), 1);
  const json captures = page.eval(sent_of("CARRIER_CAPTURE") + ".map(m => m.result)");
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_EQ(captures[0]["selector"], "main#shipmenttracking section#multiresultssection");
  // The summary leaves the card's controls and detail out.
  EXPECT_EQ(captures[0]["payload"],
            "<section id=\"multiresultssection\"><article class=\"result-card\"><ul class=\"resume-filter\">"
            "<li><strong>CMDU1234567890</strong></li></ul></article></section>");
  EXPECT_EQ(captures[1]["selector"],
            "main#shipmenttracking section#multiresultssection article.result-card "
            "section.result-card--details:not(.is-hidden)");
  EXPECT_EQ(captures[1]["payload"],
            "<section class=\"result-card--details\"><table id=\"gridTrackingDetails\"><tbody>"
            "<tr class=\"k-master-row\"><td>Discharged</td></tr></tbody></table></section>");
  EXPECT_EQ(captures[1]["record"], json::parse(R"({"ContainerReference":"CMAU1234567","POL":"Busan",
                                                   "PastMoves":[{"Status":"Gate in"}]})"));
  const json steps = page.eval(sent_of("DETAIL_STAGE_OBSERVED") + ".map(m => m.observed.split(';')[0])");
  EXPECT_EQ(steps.front(), "step=document");
  EXPECT_EQ(steps.back(), "step=settled");
}

// A detail that stays shut is pressed again after 3 s, and never more than
// twice; the section is then reported as timed out and never sent. The page
// runs on a clock the test steps, so the stage's end comes well after the
// moment a third press would, however slow the machine.
TEST_F(CarrierRelay, CmaPressesTheDetailAtMostTwice) {
  auto test = json{{"context", context("CMDU1234567890", "bl", "cma-extension-site-flow")}};
  page.load(std::string(kCmaCardPage), origin("site.CMA") + "/ebusiness/tracking/search");
  page.eval("(window.__relayTest = " + test.dump() + ", window.__stallFor = 99, true)");
  page.run(std::string(kPageClock) + std::string(qv::test::kRelayLimitsFromStart) + "; 'true'");
  page.run(std::string(kShim) + "; 'true'");
  page.run(relay_bundle() + "; 'true'");
  const std::string timed_out =
      sent_of("DETAIL_STAGE_OBSERVED") + ".some(m => m.observed.startsWith('step=timeout'))";
  // The flow's deadline is 20 s of page time away: 150 steps of 150 ms pass it.
  for (int i = 0; i < 150 && page.eval(timed_out) != json(true); ++i) ASSERT_TRUE(step_page_clock(page, 150ms));
  ASSERT_EQ(page.eval(timed_out), json(true)) << page.eval(sent_of("DETAIL_STAGE_OBSERVED")).dump();
  EXPECT_EQ(page.eval("window.__presses"), 2);
  EXPECT_EQ(page.eval(sent_of("CARRIER_CAPTURE") + ".length"), 1);
  EXPECT_EQ(page.eval(sent_of("DETAIL_STAGE_OBSERVED") + ".filter(m => m.observed.startsWith('step=pressing'))"
                      ".map(m => m.cmaDetail.pressCount)"),
            (json{1, 2}));
  // The stage ended more than one repress interval (3 s) after the second
  // press: a third press had its moment.
  const json since = page.eval(sent_of("DETAIL_STAGE_OBSERVED") +
                               ".filter(m => m.observed.startsWith('step=timeout'))"
                               ".map(m => Number(m.observed.split(';ms=')[1]))[0]");
  ASSERT_TRUE(since.is_number()) << since.dump();
  EXPECT_GT(since.get<double>(), 3000 + 150);
}

// HLC after the submit: a challenge replaces the list, then the form comes
// back; the page asks to resume the form, is granted it, submits again, and
// sends the list a second time. The page runs on a clock the test steps, so
// the flow's limits hold however slow the machine.
TEST_F(CarrierRelay, HlcResumesTheFormAfterAClearedChallenge) {
  json ctx = context("HLCUHAM123456789", "bl", "hlc-extension-site-flow");
  ctx["nativeChallengeResume"] = true;
  // The resume answer's form deadline is set from the relay's start (10 s).
  auto test = json{{"context", ctx},
                   {"answers", {{"SITE_FLOW_CHALLENGE_RESUME_READY",
                                 {{"ok", true}, {"resume", true}, {"formDeadline", 0}}},
                                {"HLC_DETAIL_STAGE", {{"ok", false}}}}}};
  start_relay_on_page_clock(page, std::string(kHlcPage),
                            origin("site.HLC") + "/en/online-business/track/track-by-booking-solution.html", test);
  ASSERT_TRUE(step_page_until(page, sent_of("CARRIER_CAPTURE") + ".length === 1"))
      << page.eval("window.__relayTest.sent").dump();
  // The list gives way to a challenge, which leaves the empty form behind.
  page.eval("(document.title = 'Just a moment...', document.getElementById('out').innerHTML = '', true)");
  ASSERT_TRUE(step_page_until(page, sent_of("SITE_FLOW_PHASE") +
                                        ".some(m => m.phase === 'challenge' && m.challenge.detected)"));
  page.eval("(document.title = 'Tracking', true)");
  ASSERT_TRUE(step_page_until(page, sent_of("CARRIER_CAPTURE") + ".length === 2"))
      << page.eval("window.__relayTest.sent.map(m => m.kind + ':' + (m.phase || m.stage || ''))").dump();
  EXPECT_EQ(page.eval(sent_of("SITE_FLOW_CHALLENGE_RESUME_READY") + ".map(m => m.stage)"), (json{"form_submit"}));
  EXPECT_EQ(page.eval(sent_of("SITE_FLOW_WILL_SUBMIT") + ".length"), 2);
  EXPECT_EQ(page.eval(sent_of("CARRIER_CAPTURE") + "[1].result.selector"),
            "#tracing_by_booking_f:has(table.hl-tbl.single-select)");
}
