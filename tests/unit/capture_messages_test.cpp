// The "dom" and "whl" capture rules over Flows built from the packaged
// settings, the URL equivalence they use, and the IAL history links.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/assets.hpp"
#include "lookup/carrier_diagnostics.hpp"
#include "site_flow/capture_messages.hpp"
#include "site_flow/site_flow_run.hpp"
#include "site_flow/url_equivalence.hpp"
#include "support/engine_test_hooks.hpp"
#include "unit/engine_test_env.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using qv::site_flow::Flow;
using qv::site_flow::FlowDocument;
using qv::site_flow::FlowEvent;
using qv::site_flow::FlowSettings;
using qv::site_flow::msg::Dom;

// Same helper as in the judging tests: an owned string for concatenating paths onto a packaged
// origin.
std::string origin(std::string_view key) { return std::string(qv::origin_of(key)); }

// Prepares a bl lookup as a run would. If preparation refuses, the EXPECT fails and std::get then
// throws bad_variant_access.
FlowSettings settings_for(qv::CarrierCode carrier, const std::string& reference) {
  qv::LookupRequest request;
  request.carrier = carrier;
  request.query_type = qv::QueryType::Bl;
  request.reference = reference;
  auto prepared = qv::site_flow::prepare_site_flow(request, qv::engine::test_hooks::unhurried());
  EXPECT_TRUE(std::holds_alternative<FlowSettings>(prepared));
  return std::get<FlowSettings>(std::move(prepared));
}

// One flow with its main webview's bound document at `url`, and the run's end
// of the event channel.
struct Harness {
  // Members initialise in declaration order: diagnostics, then channel, then flow. make_flow uses
  // both earlier members, so moving flow above them would hand it uninitialised objects.
  Harness(qv::CarrierCode carrier, const std::string& reference, const std::string& url)
      : channel(qv::site_flow::make_channel<FlowEvent>()),
        flow(qv::site_flow::make_flow("carrier-x-0", channel.first, settings_for(carrier, reference),
                                      qv::system_clock().steady_now(), diagnostics, qv::system_clock())) {
    // Drops the harness's own sender handle once make_flow has it. Events read from channel.second
    // then come from the flow.
    channel.first.reset();
    FlowDocument document;
    document.url = qv::web::parse_url(url);
    // Document id 3 is the id every Dom and Whl message in these tests carries. bound marks the
    // document as attached to the window.
    document.document_id = 3;
    document.bound = true;
    flow.documents.emplace("carrier-x-0", document);
  }

  qv::site_flow::CaptureReply dom(const json& result, const std::string& label = "carrier-x-0") {
    // The document is always the main window's. Only the label varies, so a test can present a
    // message as coming from another window.
    return qv::site_flow::run_dom_message(flow, label, flow.documents.at("carrier-x-0"), Dom{3, result});
  }

  // The kinds of the events sent so far: "capture", "wake", "other".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    // try_recv does not block, so the loop drains everything queued. Each call reports only the
    // events sent since the previous call.
    while (auto event = channel.second.try_recv()) {
      if (std::holds_alternative<qv::site_flow::event::Capture>(event->body)) {
        out.push_back("capture");
      } else if (std::holds_alternative<qv::site_flow::event::Wake>(event->body)) {
        out.push_back("wake");
      } else {
        out.push_back("other");
      }
    }
    return out;
  }

  qv::LookupDiagnostics diagnostics;
  std::pair<qv::site_flow::FlowEventSender, qv::site_flow::FlowEventReceiver> channel;
  Flow flow;
};

// The reply an accepted message gets. nullopt is the reply to a refused one.
const json kOk = json{{"ok", true}};
const std::vector<std::string> kNone;
const std::vector<std::string> kCapture{"capture"};

// The reference appears in both the payload and the URL path. Passing another reference changes
// both, as a different lookup would.
json maersk_answer(const std::string& reference) {
  return {{"capabilities", {"sanitized-portable-recipe-target-dom-v1"}},
          {"contentType", "application/json"},
          {"method", "GET"},
          {"payload", {{"ref", reference}}},
          {"status", 200},
          {"url", origin("api.MAERSK") + "/synergy/tracking/" + reference + "?operator=MAEU"}};
}

TEST(CaptureMessages, ResponseCapturesEndTheFlowOnlyWhenTheyJudgeWell) {
  {
    Harness h(qv::CarrierCode::MAERSK, "123456789", origin("site.MAERSK") + "/tracking/123456789");
    // A mismatched reference gets no reply, sends no event and leaves the flow running, so a wrong
    // answer cannot end the run.
    EXPECT_EQ(h.dom(maersk_answer("999999999")), std::nullopt);
    EXPECT_EQ(h.sent(), kNone);
    EXPECT_FALSE(h.flow.stopped);
    // MAERSK has no page actions: no submit is needed.
    EXPECT_EQ(h.dom(maersk_answer("123456789")), kOk);
    EXPECT_EQ(h.sent(), kCapture);
    EXPECT_TRUE(h.flow.stopped);
  }
  const std::string endpoint = origin("site.RCL") + "/CargoTracking/cargoApi/cargoTracking";
  auto rcl = [&](json status, json payload) {
    return json{{"capabilities", {"sanitized-portable-recipe-target-dom-v1"}},
                {"contentType", "application/json"},
                {"method", "POST"},
                {"payload", std::move(payload)},
                {"status", std::move(status)},
                {"url", endpoint}};
  };
  const json rows = {{"containerList", {{{"blNo", "RCLB12345678"}, {"containerNo", "ABCU1234567"}}}}};
  {
    Harness h(qv::CarrierCode::RCL, "RCLB12345678", origin("site.RCL") + "/CargoTracking/");
    // Until the flow is marked submitted, even the correct answer is ignored. The next line sets
    // the flag directly, in place of the page actions.
    EXPECT_EQ(h.dom(rcl(200, rows)), std::nullopt) << "accepted before the submit";
    h.flow.submitted = true;
    // A 200 naming another bill of lading is refused silently: no reply and no event.
    EXPECT_EQ(h.dom(rcl(200, {{"containerList", {{{"blNo", "RCLB99999999"}, {"containerNo", "ABCU1234567"}}}}})),
              std::nullopt);
    EXPECT_EQ(h.sent(), kNone);
    EXPECT_EQ(h.dom(rcl(200, rows)), kOk);
    EXPECT_EQ(h.sent(), kCapture);
  }
  // The script's records of a reference limit and of a redirect end the run at
  // once; the run's judgement then answers "invalid_response".
  for (const json& refused : {rcl(429, json{{"referenceLimited", true}}), rcl(304, nullptr)}) {
    Harness h(qv::CarrierCode::RCL, "RCLB12345678", origin("site.RCL") + "/CargoTracking/");
    h.flow.submitted = true;
    EXPECT_EQ(h.dom(refused), kOk) << refused.dump();
    EXPECT_EQ(h.sent(), kCapture);
  }
}

// A list-stage DOM capture at the given URL. The test passes the URL without session parts to
// check URL equivalence.
json cma_list(const std::string& url) {
  return {{"capabilities", {"sanitized-portable-recipe-target-dom-v1"}},
          {"contentType", "text/html"},
          {"kind", "target-dom"},
          {"payload", "<section>CMDU1234567890</section>"},
          {"sanitization", {{"retained", json::array()}}},
          {"selector", "main#shipmenttracking section#multiresultssection"},
          {"status", 200},
          {"url", url}};
}

TEST(CaptureMessages, DomCapturesWithSlots) {
  const std::string search = origin("site.CMA") + "/ebusiness/tracking/search";
  // The stored URL carries a session path parameter and session query keys;
  // the relay's capture URL has them removed and still matches.
  const std::string stored = search + ";jsessionid=ABC?lang=en&csrf_token=1";
  Harness h(qv::CarrierCode::CMA, "CMDU1234567890", stored);
  const json list = cma_list(search + "?lang=en");

  // As with response captures, a DOM list before the submit is ignored.
  EXPECT_EQ(h.dom(list), std::nullopt) << "accepted before the submit";
  h.flow.submitted = true;
  struct Case {
    const char* name;
    const char* key;
    json value;
  } refused[] = {
      {"status 201", "status", 201},         {"status as text", "status", "200"},
      {"status 200.0", "status", 200.0},     {"a method", "method", "GET"},
      {"another page", "url", search + "?lang=ko"},
  };
  // Each copy differs from the acceptable list in one key. All are refused without an event, and
  // no list capture is kept.
  for (const auto& c : refused) {
    json changed = list;
    changed[c.key] = c.value;
    EXPECT_EQ(h.dom(changed), std::nullopt) << c.name;
  }
  EXPECT_EQ(h.sent(), kNone);
  EXPECT_FALSE(h.flow.list_capture.has_value());

  json with_null_method = list;
  with_null_method["method"] = nullptr;
  // With the deadline 10 s away, the response deadline becomes 10 s minus 2000 ms, that is now
  // plus 8 s, which the check below confirms.
  h.flow.deadline = qv::system_clock().steady_now() + 10s;  // nearer than the 20 s response wait
  EXPECT_EQ(h.dom(with_null_method), kOk);
  // An accepted list only wakes the run to wait for a detail. It sends no capture and leaves the
  // flow running.
  EXPECT_EQ(h.sent(), (std::vector<std::string>{"wake"}));
  EXPECT_FALSE(h.flow.stopped);
  ASSERT_TRUE(h.flow.list_capture.has_value());
  ASSERT_TRUE(h.flow.response_deadline.has_value());
  EXPECT_EQ(*h.flow.response_deadline, h.flow.deadline - 2000ms);

  // A second list while one is held, and the not-found page after a list.
  EXPECT_EQ(h.dom(list), std::nullopt);
  json miss = list;
  miss["selector"] = "main#shipmenttracking form div.alert-error#trackingAlertError[role=\"alert\"]";
  EXPECT_EQ(h.dom(miss), std::nullopt);
  // The detail after the list ends the flow with both.
  json detail = list;
  detail["selector"] =
      "main#shipmenttracking section#multiresultssection article.result-card "
      "section.result-card--details:not(.is-hidden)";
  detail["payload"] = "<section>moves</section>";
  // The detail after the held list ends the flow with a single capture.
  EXPECT_EQ(h.dom(detail), kOk);
  EXPECT_EQ(h.sent(), kCapture);
  EXPECT_TRUE(h.flow.stopped);
}

// In these cases a default port, a trailing slash, a fragment and query order are all ignored. An
// empty "?", percent-encoding, user information, host and the count of a repeated key all still
// matter.
TEST(CaptureMessages, UrlEquivalence) {
  using qv::web::parse_url;
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"https://a.test/p/?x=1&y=2#f", "https://a.test:443/p?y=2&x=1", true},
      {"https://a.test/p?", "https://a.test/p", false},
      {"https://a.test/p?flag", "https://a.test/p", true},
      {"https://a.test/p?x=%41", "https://a.test/p?x=A", false},
      {"https://a.test/p", "https://b.test/p", false},
      {"https://u@a.test/p", "https://a.test/p", false},
      {"https://a.test/p?x=1&x=2", "https://a.test/p?x=2&x=1", true},
      {"https://a.test/p?x=1", "https://a.test/p?x=1&x=1", false},
  };
  for (const auto& c : cases) {
    // Every case URL parses, so the dereference of parse_url's result always has a value.
    EXPECT_EQ(qv::site_flow::urls_equivalent(*parse_url(c.a), *parse_url(c.b)), c.want) << c.a << " " << c.b;
  }
  // An absent URL is never equivalent, even to a valid one.
  EXPECT_FALSE(qv::site_flow::parsed_url_equivalent(std::nullopt, *parse_url("https://a.test/")));
}

TEST(CaptureMessages, IalHistoryLinks) {
  const std::string site = origin("site.IAL");
  const std::vector<std::string> allowed{site};
  auto link = [](std::string number, std::string url) { return json{{"containerNo", number}, {"url", url}}; };
  // "/Service/ContainerHistory?x=" is 28 characters. Padding with 2049 - site.size() - 28
  // characters therefore makes the URL exactly 2049 long, as the ASSERT checks.
  const std::string long_url = site + "/Service/ContainerHistory?x=" + std::string(2049 - site.size() - 28, 'a');
  ASSERT_EQ(long_url.size(), 2049u);
  // Of seven links, two survive. The repeat of a container, the lowercase number, the
  // 2049-character URL, the other host and the detail path are all dropped. The first link shows
  // the path compares case-insensitively and allows a trailing slash.
  const json result = {{"ialHistoryLinks",
                        {link("ABCU1234567", site + "/service/containerhistory/?c=1"),
                         link("ABCU1234567", site + "/Service/ContainerHistory?c=2"),
                         link("abcu7654321", site + "/Service/ContainerHistory?c=3"),
                         link("BCDU7654321", long_url),
                         link("CDEU7654321", "https://other.test/Service/ContainerHistory"),
                         link("DEFU7654321", site + "/Service/ContainerDetail"),
                         link("EFGU7654321", site + "/Service/ContainerHistory?c=4")}}};
  const auto links = qv::site_flow::collect_ial_history_links(allowed, result);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].container_no, "ABCU1234567");
  EXPECT_EQ(links[0].url.href(), site + "/service/containerhistory/?c=1");
  EXPECT_EQ(links[1].container_no, "EFGU7654321");

  json many = json::array();
  // Numbers "ABCU1234510" through "ABCU1234530", each a valid container number. Twenty-one of them
  // yield an empty result, not a shortened one.
  for (int i = 0; i < 21; ++i) many.push_back(link("ABCU12345" + std::to_string(10 + i), site + "/Service/ContainerHistory"));
  EXPECT_TRUE(qv::site_flow::collect_ial_history_links(allowed, json{{"ialHistoryLinks", many}}).empty());
}

TEST(CaptureMessages, WhlPagesOutOfBoundsAreRefused) {
  Harness h(qv::CarrierCode::MAERSK, "123456789", origin("site.MAERSK") + "/tracking/123456789");
  // The harness is built from another carrier's settings, and only the carrier field is
  // overwritten, enough to drive the page-chain handler.
  h.flow.settings.carrier = "WHL";
  const FlowDocument& document = h.flow.documents.at("carrier-x-0");
  using qv::site_flow::msg::Whl;
  // An empty page, a page one character over 250,000, and a detail before any list are all refused
  // without an event.
  EXPECT_EQ(qv::site_flow::run_whl_message(h.flow, "carrier-x-0", document, Whl{3, "list", "", std::nullopt}),
            std::nullopt);
  EXPECT_EQ(qv::site_flow::run_whl_message(h.flow, "carrier-x-0", document,
                                           Whl{3, "list", std::string(250'001, 'x'), std::nullopt}),
            std::nullopt);
  EXPECT_EQ(qv::site_flow::run_whl_message(h.flow, "carrier-x-0", document, Whl{3, "detail", "x", "ABCU1234567"}),
            std::nullopt)
      << "a stage out of turn";
  EXPECT_EQ(h.sent(), kNone);
}

// The WHL pages in turn: the list and the data page each ask for the next
// page in the same window; the movements of another container than the data
// page named, or a page from another window, are refused; the movements of
// that container end the flow with the three pages.
TEST(CaptureMessages, WhlPagesInTurn) {
  const std::string site = origin("site.WHL");
  const std::string base = site + "/views/cargo_track_v2/";
  Harness h(qv::CarrierCode::WHL, "123G456789", base + "tracking_data_list.xhtml?file_num=1&parent_id=2&top_file_num=1");
  using qv::site_flow::msg::Whl;
  const std::string window = "carrier-x-0";
  auto whl = [&](const std::string& stage, const std::string& html, std::optional<std::string> container,
                 const std::string& label = "carrier-x-0") {
    return qv::site_flow::run_whl_message(h.flow, label, h.flow.documents.at("carrier-x-0"),
                                          Whl{3, stage, html, std::move(container)});
  };
  // Takes the next event whatever it is, so a non-navigate event is consumed and reported as
  // "(none)".
  auto navigated = [&]() -> std::string {
    auto event = h.channel.second.try_recv();
    if (!event || !std::holds_alternative<qv::site_flow::event::Navigate>(event->body)) return "(none)";
    const auto& go = std::get<qv::site_flow::event::Navigate>(event->body);
    return go.window + " " + std::string(go.url.href());
  };
  // Stands in for the window navigating: only the bound document's URL changes, and its id stays
  // 3.
  auto at = [&](const std::string& url) { h.flow.documents.at("carrier-x-0").url = qv::web::parse_url(url); };

  EXPECT_EQ(whl("list", "L", std::nullopt), kOk);
  EXPECT_EQ(navigated(),
            window + " " + base + "tracking_data_page_by_bl_redirect.xhtml?ref_no=123G456789&ref_type=MFT");
  // The list stage is accepted only once. A repeat gets no reply.
  EXPECT_EQ(whl("list", "L", std::nullopt), std::nullopt) << "the list once";

  at(base + "tracking_data_page_by_bl.xhtml?file_num=1&parent_id=2&top_file_num=1");
  // The data page must name its container. That container is then put in the movement address
  // built next.
  EXPECT_EQ(whl("detail", "D", std::nullopt), std::nullopt) << "a data page names its container";
  EXPECT_EQ(whl("detail", "D", "WHLU1234567", "carrier-x-0-child-1"), std::nullopt) << "another window";
  EXPECT_EQ(whl("detail", "D", "WHLU1234567"), kOk);
  EXPECT_EQ(navigated(), window + " " + base +
                             "tracking_movement_list_redirect.xhtml?ctnr_no=WHLU1234567&ref_no=123G456789");

  // The movement stage checks the document URL's ctnr_no against the container the data page
  // named, so the redirect address of another container is refused.
  at(base + "tracking_movement_list_redirect.xhtml?ctnr_no=ABCU7654321&ref_no=123G456789");
  EXPECT_EQ(whl("movement", "M", "ABCU7654321"), std::nullopt) << "another container's address";
  at(base + "tracking_movement_list.xhtml?file_num=1&parent_id=2&top_file_num=1");
  EXPECT_EQ(whl("movement", "M", "ABCU7654321"), std::nullopt) << "another container";
  EXPECT_EQ(h.sent(), kNone);
  EXPECT_FALSE(h.flow.stopped);

  // The movement page of the named container ends the flow. The capture holds the three pages
  // under listHtml, detailHtml and movementHtml.
  EXPECT_EQ(whl("movement", "M", "WHLU1234567"), kOk);
  auto event = h.channel.second.try_recv();
  ASSERT_TRUE(event && std::holds_alternative<qv::site_flow::event::Capture>(event->body));
  EXPECT_EQ(std::get<qv::site_flow::event::Capture>(event->body).capture,
            (json{{"listHtml", "L"}, {"detailHtml", "D"}, {"movementHtml", "M"}}));
  EXPECT_TRUE(h.flow.stopped);
}

}  // namespace

namespace {

// Unlike the target-dom fixtures above, this one has no sanitization key.
json ial_dom(const std::string& selector, const std::string& url, const std::string& payload) {
  return {{"capabilities", {"sanitized-portable-recipe-target-dom-v1"}},
          {"contentType", "text/html"},
          {"kind", "target-dom"},
          {"payload", payload},
          {"selector", selector},
          {"status", 200},
          {"url", url}};
}

// IAL: the list names two history pages; the detail answers with the first,
// each history with the next, and the last one ends the flow with all of them.
TEST(CaptureMessages, IalHistoryChain) {
  const std::string site = origin("site.IAL");
  const std::string list_url = site + "/Service/Form?servicetype=0";
  Harness h(qv::CarrierCode::IAL, "ABCGX12345", list_url);
  h.flow.submitted = true;
  json list = ial_dom(".m-table-group table, table", list_url, "<table>ABCGX12345</table>");
  list["ialHistoryLinks"] = {{{"containerNo", "ABCU1234567"}, {"url", site + "/Service/ContainerHistory?c=1"}},
                             {{"containerNo", "BCDU7654321"}, {"url", site + "/Service/ContainerHistory?c=2"}}};
  // An accepted list keeps its two history links in order. They set the order in which history
  // pages are asked for.
  ASSERT_EQ(h.dom(list), kOk);
  ASSERT_EQ(h.flow.ial_history_links.size(), 2u);

  const std::string detail_url = site + "/Service/ContainerDetail?c=1";
  h.flow.documents.at("carrier-x-0").url = qv::web::parse_url(detail_url);
  // The detail is answered with the first history URL to open next, rather than with a plain ok.
  EXPECT_EQ(h.dom(ial_dom("section.sect-general.search .main-group", detail_url, "<div>detail</div>")),
            (json{{"ok", true}, {"ialHistoryUrl", site + "/Service/ContainerHistory?c=1"}}));

  // A history page that is not the one asked for next is refused.
  const std::string second = site + "/Service/ContainerHistory?c=2";
  h.flow.documents.at("carrier-x-0").url = qv::web::parse_url(second);
  // The second history arriving before the first is refused.
  EXPECT_EQ(h.dom(ial_dom("table", second, "<table>h2</table>")), std::nullopt);

  const std::string first = site + "/Service/ContainerHistory?c=1";
  h.flow.documents.at("carrier-x-0").url = qv::web::parse_url(first);
  // Each accepted history moves the wait for the next one 8 s on.
  h.flow.response_deadline = qv::system_clock().steady_now();
  EXPECT_EQ(h.dom(ial_dom("table", first, "<table>h1</table>")),
            (json{{"ok", true}, {"ialHistoryUrl", second}}));
  ASSERT_TRUE(h.flow.response_deadline.has_value());
  EXPECT_GE(*h.flow.response_deadline, qv::system_clock().steady_now() + std::chrono::milliseconds(7000));
  h.flow.documents.at("carrier-x-0").url = qv::web::parse_url(second);
  EXPECT_EQ(h.dom(ial_dom("table", second, "<table>h2</table>")), kOk);
  // One wake and then the capture, in that order, since the harness was built. The two history
  // captures keep their link order.
  EXPECT_EQ(h.sent(), (std::vector<std::string>{"wake", "capture"}));
  ASSERT_EQ(h.flow.history_captures.size(), 2u);
  EXPECT_EQ(h.flow.history_captures[1]["containerNo"], "BCDU7654321");
}

}  // namespace
