// WHL's pages in a real WebKit page (run under Xvfb): the site-flow
// script's projection of the list, data and movement pages as a reader sees
// them, and the relay's quick form (in a frame of the page), the search sent
// once more when the form comes back after a challenge, and the popup page
// that no longer shows its stage. The relay runs in a private namespace with
// a recording `chrome` shim in place of the native fetch adapter.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/assets.hpp"
#include "support/relay_test_page.hpp"
#include "support/webkit_test_page.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string site(std::string_view path) { return std::string(qv::origin_of("site.WHL")) + std::string(path); }

constexpr const char* kReference = "123G456789";

using Page = qv::test::WebKitTestPage;
using qv::test::step_page_clock;
using qv::test::step_page_until;

class WhlPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
  Page page;
};

// ---- The projection

// Loads `body` at `url` with the WHL site-flow script on the page's window and
// answers what project() gives for it: {html, containerNo, next (the link's
// text)}, or null.
json project(Page& page, const std::string& body, const std::string& stage, const std::string& query_type = "bl",
             const std::string& reference = kReference, const std::string& container = "") {
  page.load("<!doctype html><html><body>" + body + "</body></html>",
            site("/views/cargo_track_v2/tracking_data_list.xhtml?file_num=1&parent_id=2&top_file_num=1"));
  page.run(std::string(qv::asset_text("siteflow/whl_site_flow.js")) + "; 'true'");
  const json args = {stage, reference, query_type, container.empty() ? json() : json(container)};
  return page.eval("(() => { const a = " + args.dump() +
                   "; const p = window.QUOLVAT_WHL_SITE_FLOW.project(document, a[0], a[1], a[2], a[3]);"
                   " return p === null ? null : {html: p.html, containerNo: p.containerNo ?? null,"
                   " next: p.next ? p.next.textContent : null}; })()");
}

std::string row(const std::vector<std::string>& cells) {
  std::string out = "<tr>";
  for (const auto& c : cells) out += "<td>" + c + "</td>";
  return out + "</tr>";
}

std::string rebuilt(const std::vector<std::vector<std::string>>& rows) {
  std::string out = "<table class=\"tbl-list\"><tbody>";
  for (const auto& r : rows) out += row(r);
  return out + "</tbody></table>";
}

const std::string kDetailTop =
    "<table><tr><td>BL no.</td><td>123G 456789</td></tr>"
    "<tr><td>Vessel Name</td><td>WAN HAI 301</td><td>Voyage</td><td>N123</td></tr>"
    "<tr><td>Port of Loading</td><td>BUSAN</td><td></td><td>x</td><td>2026/01/03</td></tr>";
const std::string kDischarge = "<tr><td>Port of Discharging</td><td>KAOHSIUNG</td><td>TWKHH</td></tr>";
const std::string kContainers =
    "</table><table class=\"tbl-list\"><tr><th>No.</th><th>Ctnr No.</th></tr>"
    "<tr><td>1</td><td><a href=\"#\">WHLU1234567</a></td><td>40HQ</td><td>S-1</td><td>9</td></tr></table>";

TEST_F(WhlPages, ListRowAsAReaderSeesIt) {
  const std::string data = "<a href=\"#\">B/L Data</a>";
  const std::string list =
      "<table class=\"tbl-list\"><tr><th>No.</th><th>BL no.</th></tr>" +
      row({"1", "123g456789<input type=\"hidden\" value=\"v\">", "A<span style=\"display:none\">B</span> &lt;C&gt;",
           "<span hidden>x</span>'D' &amp; \"E\"", "F", "G", data}) +
      "<tr style=\"display:none\">" + row({"2", kReference, "H", "I", "J", data}).substr(4) + "</table>";
  EXPECT_EQ(project(page, list, "list"),
            (json{{"html", rebuilt({{"1", "123g456789", "A &lt;C&gt;", "&#39;D&#39; &amp; &quot;E&quot;", "F"}})},
                  {"containerNo", nullptr},
                  {"next", "B/L Data"}}));
  // A booking needs its own link; two visible rows for the reference are one
  // too many; a reference of another shape is never projected.
  EXPECT_EQ(project(page, list, "list", "booking"), json());
  const std::string twice =
      "<table class=\"tbl-list\">" + row({"1", kReference, "A", data}) + row({"2", kReference, "B", data}) + "</table>";
  EXPECT_EQ(project(page, twice, "list"), json());
  EXPECT_EQ(project(page, list, "list", "bl", "12345678"), json());
}

TEST_F(WhlPages, DataPageNeedsBothPortsAndOneReference) {
  EXPECT_EQ(project(page, kDetailTop + kDischarge + kContainers, "detail"),
            (json{{"html", rebuilt({{"BL no.", "123G 456789"},
                                    {"Vessel Name", "WAN HAI 301", "Voyage", "N123"},
                                    {"Port of Loading", "BUSAN", "-", "-", "2026/01/03"},
                                    {"Port of Discharging", "KAOHSIUNG", "TWKHH", "-", ""},
                                    {"1", "WHLU1234567", "40HQ", "S-1"}})},
                  {"containerNo", "WHLU1234567"},
                  {"next", "WHLU1234567"}}));
  EXPECT_EQ(project(page, kDetailTop + kContainers, "detail"), json()) << "no Port of Discharging";
  EXPECT_EQ(project(page, kDetailTop + kDischarge + "<tr><td>BL no.</td><td>123G456780</td></tr>" + kContainers,
                    "detail"),
            json())
      << "a second reference";
  EXPECT_EQ(project(page, kDetailTop + kDischarge + "</table>", "detail"), json()) << "no container";
  EXPECT_EQ(project(page, kDetailTop + kDischarge + kContainers, "detail", "booking"), json()) << "no booking label";
}

TEST_F(WhlPages, MovementsOfTheNamedContainer) {
  const std::string heading = "<a class=\"subtitle\">Ctnr No. : WHLU1234567</a>";
  std::string moves = "<table class=\"tbl-list\"><tr><th>Date</th></tr>" +
                      row({"2026/01/03 10:00", "Loaded", "BUSAN", "WAN HAI 301", "N123", "-"}) +
                      row({"Total", "2"}) + "</table>";
  EXPECT_EQ(project(page, heading + moves, "movement", "bl", kReference, "WHLU1234567"),
            (json{{"html", "<p>WHLU1234567</p>" + rebuilt({{"2026/01/03 10:00", "Loaded", "BUSAN", "WAN HAI 301",
                                                            "N123"}})},
                  {"containerNo", "WHLU1234567"},
                  {"next", nullptr}}));
  EXPECT_EQ(project(page, heading + moves, "movement", "bl", kReference, "ABCU7654321"), json());
  std::string many = "<table class=\"tbl-list\">";
  for (int i = 0; i < 201; ++i) many += row({"2026/01/03", "x"});
  EXPECT_EQ(project(page, heading + many + "</table>", "movement", "bl", kReference, "WHLU1234567"), json())
      << "201 rows";
  const std::string long_cell = "<table class=\"tbl-list\">" + row({"2026/01/03", std::string(257, 'x')}) + "</table>";
  EXPECT_EQ(project(page, heading + long_cell, "movement", "bl", kReference, "WHLU1234567"), json())
      << "a cell of 257 characters";
}

// ---- The relay

// The recording shim: answers ready with the test's context (then starts the
// flow as the adapter does) and every other message with the test's answer
// for its kind, else {ok: true}.
constexpr std::string_view kShim = R"JS(
(function() {
  const test = window.__relayTest;
  test.sent = [];
  test.chrome = {
    runtime: {
      lastError: undefined,
      onMessage: { addListener(listener) { test.listener = listener; } },
      sendMessage(message, respond) {
        test.sent.push(JSON.parse(JSON.stringify(message)));
        const fixed = (test.answers || {})[message.kind];
        const reply = message.kind === "SITE_FLOW_PAGE_READY" ? test.context : fixed === undefined ? { ok: true } : fixed;
        setTimeout(() => {
          (respond || (() => {}))(reply);
          if (message.kind === "SITE_FLOW_PAGE_READY" && reply.whlStage === "search" && !reply.resumeAfterSubmit) {
            Promise.resolve().then(() => test.listener(Object.assign({}, reply, {
              channel: "QUOLVAT_CARRIER_EXTENSION_V1", kind: "START_SITE_FLOW" }), {}, (result) => {
                test.startResult = result;
              }));
          }
        }, 0);
      },
    },
  };
})();
)JS";

json context(json extra) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  json c = {{"ok", true},          {"requestId", "carrier-whl-0"}, {"reference", kReference},
            {"queryType", "bl"},   {"strategyId", "whl-extension-site-flow"}, {"deadline", now + 20000},
            {"formDeadline", now + 10000}, {"resumeAfterSubmit", false}, {"containerNo", nullptr}};
  c.update(extra);
  return c;
}

void start_relay(Page& page, const std::string& html, const std::string& url, const json& test) {
  qv::test::start_relay(page, html, url, test, kShim, qv::test::relay_bundle());
}

// The same on a page clock the test steps.
void start_relay_on_page_clock(Page& page, const std::string& html, const std::string& url, const json& test) {
  qv::test::start_relay_on_page_clock(page, html, url, test, kShim, qv::test::relay_bundle());
}

// Page time past the deadline of every context here (20 s): the flow is over
// and nothing it would still do is left undone.
constexpr auto kPastTheFlow = 25s;

// The home page's quick form sits in a frame of the page; clicks are counted
// on the page.
const std::string kHome = R"HTML(<html><body><p>Wan Hai Lines</p>
<iframe srcdoc="<input id='q_ref_no1'><button id='quick_ctnr_query' type='button'
 onclick='parent.__clicked.push(document.getElementById(&quot;q_ref_no1&quot;).value)'>Go</button>"></iframe>
<script>window.__clicked = [];</script></body></html>)HTML";

const std::string kKinds =
    "window.__relayTest.sent.map(m => m.kind + (m.phase ? ':' + m.phase : '') + (m.point ? ':' + m.point : ''))";

TEST_F(WhlPages, QuickFormInAFrameIsFilledAnnouncedAndClickedOnce) {
  start_relay(page, kHome, site("/"),
              json{{"context", context({{"whlStage", "search"}, {"nativeChallengeResubmit", true}})}});
  ASSERT_TRUE(page.wait_for("window.__relayTest.startResult !== undefined"))
      << page.eval(kKinds).dump();
  EXPECT_EQ(page.eval("window.__relayTest.startResult"), (json{{"ok", true}}));
  EXPECT_EQ(page.eval("window.__clicked"), (json{kReference}));
  EXPECT_EQ(page.eval(kKinds),
            (json{"SITE_FLOW_PAGE_READY", "SITE_FLOW_PHASE:start-received", "SITE_FLOW_PHASE:action-start",
                  "SITE_FLOW_PHASE:form-progress:form_wait", "SITE_FLOW_PHASE:form-progress:click_wait",
                  "SITE_FLOW_WILL_SUBMIT", "SITE_FLOW_PHASE:form-progress:after_click",
                  "SITE_FLOW_PHASE:action-complete"}));
}

// Back on the form after a challenge: the relay reports the challenge gone,
// asks once whether the search may be sent again, and sends it only when the
// host says so, without announcing a second submit.
TEST_F(WhlPages, FormBackAfterAChallengeIsSearchedOnlyWhenGranted) {
  for (const bool granted : {true, false}) {
    SCOPED_TRACE(granted);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const json answer = granted ? json{{"ok", true}, {"resubmit", true}, {"formDeadline", now + 10000}}
                                : json{{"ok", true}, {"resubmit", false}};
    start_relay_on_page_clock(page, kHome, site("/"),
                json{{"context", context({{"whlStage", "search"},
                                          {"resumeAfterSubmit", true},
                                          {"nativeChallengeResubmit", true},
                                          {"challenge", {{"detected", true}}}})},
                     {"answers", {{"SITE_FLOW_CHALLENGE_FORM_READY", answer}}}});
    ASSERT_TRUE(step_page_until(page, "window.__relayTest.sent.some(m => m.kind === 'SITE_FLOW_CHALLENGE_FORM_READY')"))
        << page.eval(kKinds).dump();
    if (granted) {
      ASSERT_TRUE(step_page_until(page, "window.__clicked.length === 1")) << page.eval(kKinds).dump();
    }
    ASSERT_TRUE(step_page_clock(page, kPastTheFlow));
    EXPECT_EQ(page.eval("window.__clicked"), granted ? json{kReference} : json::array());
    json want = {"SITE_FLOW_PAGE_READY", "SITE_FLOW_PHASE:challenge", "SITE_FLOW_CHALLENGE_FORM_READY"};
    if (granted) {
      for (const char* k : {"SITE_FLOW_PHASE:form-progress:form_wait", "SITE_FLOW_PHASE:form-progress:click_wait",
                            "SITE_FLOW_PHASE:form-progress:after_click"}) {
        want.push_back(k);
      }
    }
    EXPECT_EQ(page.eval(kKinds), want);
    EXPECT_EQ(page.eval("window.__relayTest.sent[1].challenge.cleared"), true);
  }
}

// A popup page sends its stage's table once; a page whose address no longer
// shows the stage it was bound for sends nothing.
TEST_F(WhlPages, PopupPageSendsItsStageOnlyAtItsAddress) {
  const std::string list = "<html><body><table class=\"tbl-list\">" +
                           row({"1", kReference, "A", "B", "C", "<a href=\"#\">B/L Data</a>"}) + "</table></body></html>";
  const std::string list_url = site("/views/cargo_track_v2/tracking_data_list.xhtml?file_num=1&parent_id=2&top_file_num=1");
  start_relay_on_page_clock(page, list, list_url, json{{"context", context({{"whlStage", "list"}})}});
  const std::string captures = "window.__relayTest.sent.filter(m => m.kind === 'WHL_PAGE_CAPTURE')";
  ASSERT_TRUE(step_page_until(page, captures + ".length === 1"));
  ASSERT_TRUE(step_page_clock(page, kPastTheFlow));
  EXPECT_EQ(page.eval(captures),
            (json{{{"channel", "QUOLVAT_CARRIER_EXTENSION_V1"},
                   {"kind", "WHL_PAGE_CAPTURE"},
                   {"requestId", "carrier-whl-0"},
                   {"stage", "list"},
                   {"html", rebuilt({{"1", kReference, "A", "B", "C"}})},
                   {"containerNo", nullptr}}}));

  start_relay_on_page_clock(page, list, list_url, json{{"context", context({{"whlStage", "detail"}})}});
  ASSERT_TRUE(step_page_clock(page, kPastTheFlow));
  EXPECT_EQ(page.eval(captures), json::array());
  EXPECT_EQ(page.eval(kKinds), (json{"SITE_FLOW_PAGE_READY"}));
}

}  // namespace
