// The carrier page hooks on the fake shell: which navigations pass, how page
// loads become numbered documents and receive the per-document script, what
// a refusal records, and how popups become child windows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lookup/carrier_diagnostics.hpp"
#include "site_flow/carrier_hooks.hpp"
#include "site_flow/carrier_window.hpp"
#include "support/fake_carrier_page.hpp"
#include "support/fake_shell.hpp"

namespace qv::site_flow {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using shell::PageLoadEvent;

constexpr const char* kStart = "https://www.carrier.test/track";

// Auto-load is off, so page loads happen only when a test fires them.
struct HookFixture : ::testing::Test {
  shell::FakeShell shell;
  LookupDiagnostics diagnostics{shell.clock()};
  std::shared_ptr<Flows> flows = std::make_shared<Flows>();
  // Handles to the fixture's own shell and store: it outlives every thread it starts.
  SiteFlowApp app{std::shared_ptr<shell::Shell>(std::shared_ptr<void>(), &shell), flows,
                  std::shared_ptr<LookupDiagnostics>(std::shared_ptr<void>(), &diagnostics)};
  // Holds the receiving end of the flow's event channel for the length of the test.
  std::optional<FlowEventReceiver> events;
  std::shared_ptr<const FlowSettings> settings;
  std::string label;
  std::unique_ptr<shell::FakeCarrierPage> page;

  // The flow is built under flows->mutex and seeded with the start URL's initial document; the
  // FakeCarrierPage answers the scripts sent to the label's webview.
  void SetUp() override {
    shell.set_auto_load(false);
    FlowSettings s;
    s.carrier = "KMTC";
    s.reference = "ABCU1234567";
    s.input_reference = "abcu-1234567";
    s.start_url = *web::parse_url(kStart);
    s.allowed_page_origins = {"https://www.carrier.test", "https://login.carrier.test"};
    s.flow_budget = 35s;
    s.form_ready_ms = 20000;
    s.query_type = "cntr";
    s.recipe = json{{"carrier", "KMTC"}};
    s.strategy = json{{"id", "s1"}, {"page", json::object()}};
    settings = std::make_shared<const FlowSettings>(s);
    label = take_flow_label(*flows, "KMTC");
    diagnostics.begin_attempt(label, "KMTC", "1");
    auto [tx, rx] = make_channel<FlowEvent>();
    events.emplace(std::move(rx));
    std::lock_guard lock(flows->mutex);
    flows->slot = make_flow(label, tx, s, shell.clock().steady_now(), diagnostics, shell.clock());
    flows->slot->documents[label] = initial_flow_document(s.start_url);
    page = std::make_unique<shell::FakeCarrierPage>(shell, label, label);
    shell.run_on_ui([&] {
      shell::WebviewOptions o;
      o.label = label;
      std::string error;
      ASSERT_TRUE(shell.create_webview(o, &error));
    });
  }

  // Each call builds a new hook state with a new, empty SiteWindows; create_carrier_window builds
  // popups.
  CarrierHookState state(const std::string& window) {
    CarrierHookState made{app, label, window, settings, std::make_shared<SiteWindows>(), shell.clock().steady_now()};
    made.build_window = &create_carrier_window;
    return made;
  }

  // Runs the navigation hook on the UI thread and returns its decision; the window defaults to the
  // flow's label.
  bool navigate(const std::string& url, bool main_frame = true, const std::string& window = "") {
    bool allowed = false;
    shell.run_on_ui([&] { allowed = on_carrier_navigation(state(window.empty() ? label : window), url, main_frame); });
    return allowed;
  }
  // wait_idle lets the work the hook posted, such as the script install, finish before the test
  // reads the flow.
  void load(const std::string& url, PageLoadEvent event, const std::string& window = "") {
    const std::string w = window.empty() ? label : window;
    shell.run_on_ui([&] { on_carrier_page_load(state(w), w, url, event); });
    shell.wait_idle();
  }
  void load_both(const std::string& url) {
    load(url, PageLoadEvent::Started);
    load(url, PageLoadEvent::Finished);
  }

  // Runs f under the flow mutex and returns its result; flows->slot must be set.
  template <typename F>
  auto with_flow(F f) {
    std::lock_guard lock(flows->mutex);
    return f(*flows->slot);
  }
  // Returns a copy; at() throws if the window has no document.
  FlowDocument doc(const std::string& window = "") {
    return with_flow([&](Flow& f) { return f.documents.at(window.empty() ? label : window); });
  }
  std::optional<FailurePoint> failure() { return with_flow([](Flow& f) { return f.failure_point; }); }
};

TEST_F(HookFixture, TopFrameNavigations) {
  EXPECT_TRUE(navigate("https://login.carrier.test/sso"));
  EXPECT_TRUE(navigate("about:blank"));
  EXPECT_TRUE(navigate("https://elsewhere.test/"));  // the page-load hook decides
  // Subframes are never judged: they neither stop the flow nor announce.
  EXPECT_TRUE(navigate("http://ads.test/frame", false));
  EXPECT_TRUE(navigate("data:text/html,x", false));
  // Only the two allowed origins were announced; about:blank, the foreign origin and subframes
  // added none.
  EXPECT_EQ(doc().announced_origins, (std::vector<std::string>{"https://www.carrier.test", "https://login.carrier.test"}));
  EXPECT_EQ(failure(), std::nullopt);

  // Plain http is refused: the flow stops with SchemeDenied and records the scheme and origin.
  EXPECT_FALSE(navigate("http://www.carrier.test/track"));
  EXPECT_EQ(failure(), FailurePoint::SchemeDenied);
  EXPECT_EQ(with_flow([](Flow& f) { return f.denied_scheme; }), std::optional<std::string>("http"));
  EXPECT_EQ(with_flow([](Flow& f) { return f.denied_origin; }), std::optional<std::string>("http://www.carrier.test"));
  EXPECT_TRUE(with_flow([](Flow& f) { return f.stopped; }));
  // Once stopped, every navigation is refused and the first failure stays.
  EXPECT_FALSE(navigate("https://www.carrier.test/track"));
  EXPECT_EQ(failure(), FailurePoint::SchemeDenied);
}

// The ftp host and the web+ scheme both contain the lowercased reference, so the origin or scheme
// is left out; the userinfo case records its origin without the userinfo.
TEST_F(HookFixture, RefusalsRecordOnlyWhatCarriesNoReference) {
  struct Case {
    const char* url;
    FailurePoint point;
    std::optional<std::string> origin;
    std::optional<std::string> scheme;
  };
  const Case cases[] = {
      {"https://user@www.carrier.test/", FailurePoint::UserinfoDenied, "https://www.carrier.test", std::nullopt},
      {"ftp://abcu1234567.test/", FailurePoint::SchemeDenied, std::nullopt, "ftp"},
      {"web+abcu1234567:x", FailurePoint::SchemeDenied, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Clearing stopped lets each case reach the hook's checks again.
    with_flow([](Flow& f) { return f.stopped = false; });
    EXPECT_FALSE(navigate(c.url));
    EXPECT_EQ(failure(), c.point);
    EXPECT_EQ(with_flow([](Flow& f) { return f.denied_origin; }), c.origin);
    EXPECT_EQ(with_flow([](Flow& f) { return f.denied_scheme; }), c.scheme);
  }
}

TEST_F(HookFixture, PageLoadsBecomeDocumentsWithTheirScript) {
  load_both(kStart);
  FlowDocument d = doc();
  EXPECT_EQ(d.document_id, 1u);
  EXPECT_TRUE(d.load_finished && d.script_installed && d.installed_once);
  // The port key is 32 characters; the last script sent starts as a per-document script and embeds
  // that key and document 1.
  EXPECT_EQ(d.port_key.size(), 32u);
  std::string script = page->other_scripts().back();
  EXPECT_EQ(script.rfind("(function(nativeConfig) {", 0), 0u);
  EXPECT_NE(script.find("let hostKey = \"" + d.port_key + "\";"), std::string::npos);
  EXPECT_NE(script.find("\"document\":1,"), std::string::npos);
  EXPECT_EQ(failure(), std::nullopt);
  // A server redirect inside the origin commits at its final URL.
  EXPECT_TRUE(navigate("https://www.carrier.test/list?b=2&a=1"));
  load_both("https://www.carrier.test/list?a=1&b=2");
  EXPECT_EQ(doc().document_id, 2u);
  // The second document keeps the first document's key as its previous key.
  EXPECT_EQ(doc().previous_port_key, d.port_key);
  EXPECT_EQ(failure(), std::nullopt);
}

TEST_F(HookFixture, AScriptThatDoesNotInstallStopsTheFlow) {
  // std::nullopt makes the install eval fail as if the script threw.
  page->set_install_answer(std::nullopt);  // the page took a key first: the script threw
  load_both(kStart);
  EXPECT_EQ(failure(), FailurePoint::ScriptInstall);
}

TEST_F(HookFixture, DocumentStartsAreChecked) {
  // An origin the navigation hook did not announce for this webview.
  load("https://login.carrier.test/sso", PageLoadEvent::Started);
  EXPECT_EQ(failure(), FailurePoint::UrlMismatch);
}

TEST_F(HookFixture, TheThirtyThirdDocumentIsRefused) {
  // The first start needs no navigation, because SetUp seeded the initial document; 32 documents
  // pass and the 33rd is refused.
  for (int i = 0; i < 32; ++i) {
    if (i > 0) EXPECT_TRUE(navigate(kStart));  // each document start empties the announced origins
    load(kStart, PageLoadEvent::Started);
  }
  EXPECT_EQ(failure(), std::nullopt);
  EXPECT_EQ(doc().document_id, 32u);
  navigate(kStart);
  load(kStart, PageLoadEvent::Started);
  EXPECT_EQ(failure(), FailurePoint::DocumentLimit);
}

TEST_F(HookFixture, AFinishElsewhereIsAUrlMismatch) {
  load(kStart, PageLoadEvent::Started);
  // Finishing on a different path records the kind "multiple", the expected path /track and the
  // actual path /other.
  load("https://www.carrier.test/other?x=1", PageLoadEvent::Finished);
  EXPECT_EQ(failure(), FailurePoint::UrlMismatch);
  auto mismatch = with_flow([](Flow& f) { return f.url_mismatch; });
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->kind, "multiple");
  EXPECT_EQ(mismatch->expected_path, std::optional<std::string>("/track"));
  EXPECT_EQ(mismatch->actual_path, std::optional<std::string>("/other"));
}

TEST_F(HookFixture, PopupsBecomeChildWindowsAfterTheSubmit) {
  load_both(kStart);
  shell::NewWindowRequest request;
  request.opener_label = label;
  request.url = "https://www.carrier.test/detail";
  auto open = [&] {
    shell::NewWindowResponse r;
    shell.run_on_ui([&] { r = on_carrier_new_window(state(label), request); });
    return r;
  };
  // All 300 requests are denied while the parent is unbound; both the rejection count and the
  // request count stop at 255.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(open().decision, shell::NewWindowDecision::Deny);
  auto rejected = with_flow([](Flow& f) { return f.popup.new_window_rejected; });
  EXPECT_EQ(rejected, (std::map<std::string, std::uint16_t>{{"parent_not_ready", 255}}));
  with_flow([](Flow& f) {
    // Once bound, a missing submit is refused next; after the submit, http is refused as a denied
    // scheme.
    f.documents.begin()->second.bound = true;
    return 0;
  });
  open();
  EXPECT_EQ(with_flow([](Flow& f) { return f.popup.new_window_rejected.at("submit_missing"); }), 1);
  with_flow([](Flow& f) { return f.submitted = true; });
  request.url = "http://www.carrier.test/detail";
  open();
  EXPECT_EQ(with_flow([](Flow& f) { return f.popup.new_window_rejected.at("scheme_denied"); }), 1);
  request.url = "https://www.carrier.test/detail";
  auto response = open();
  // An https popup after the submit is adopted as the first child window, named label-child-1.
  EXPECT_EQ(response.decision, shell::NewWindowDecision::UseCreated);
  EXPECT_EQ(response.child_label, label + "-child-1");
  EXPECT_EQ(with_flow([](Flow& f) { return f.popup.new_window_adopted; }), 1);
  EXPECT_EQ(with_flow([](Flow& f) { return f.popup.new_window_requests; }), 255);
  // The child's first about:blank load is no document; its page is.
  const std::string child = label + "-child-1";
  load("about:blank", PageLoadEvent::Started, child);
  load("about:blank", PageLoadEvent::Finished, child);
  // The child's about:blank loads make no document (id 0); its real page becomes document 2, after
  // the opener's document 1.
  EXPECT_EQ(doc(child).document_id, 0u);
  load("https://www.carrier.test/detail", PageLoadEvent::Started, child);
  EXPECT_EQ(doc(child).document_id, 2u);
  EXPECT_EQ(failure(), std::nullopt);
}

// A popup's pages run its opener's document-start script, so the child
// window is built with the opener's page-key secret, and its per-document
// script claims the page keys with that same secret.
TEST_F(HookFixture, APopupKeepsItsOpenersPageKeySecret) {
  load_both(kStart);
  with_flow([](Flow& f) {
    f.documents.begin()->second.bound = true;
    f.submitted = true;
    return 0;
  });
  CarrierHookState opener = state(label);
  opener.page_key_secret = "opener-secret-1";
  shell::NewWindowRequest request;
  request.opener_label = label;
  request.url = "https://www.carrier.test/detail";
  shell::NewWindowResponse response;
  shell.run_on_ui([&] { response = on_carrier_new_window(opener, request); });
  ASSERT_EQ(response.decision, shell::NewWindowDecision::UseCreated);
  const std::string child = label + "-child-1";
  // The child's init script must embed the opener's secret as pageKeySecret.
  const std::string claim = "const pageKeySecret = \"opener-secret-1\";";
  auto created = shell.webview_state(child);
  ASSERT_TRUE(created.has_value());
  EXPECT_NE(created->options.init_script.find(claim), std::string::npos);
  // The child's own hooks install its page's script with the same secret.
  shell.set_default_script_handler([](const std::string& script) -> std::optional<std::string> {
    if (script.rfind("(function(nativeConfig) {", 0) == 0) return std::string("true");
    return std::nullopt;
  });
  for (const auto event : {PageLoadEvent::Started, PageLoadEvent::Finished}) {
    // fire_page_load goes through the child's own hooks, not the fixture's load().
    shell.fire_page_load(child, "about:blank", event);
  }
  for (const auto event : {PageLoadEvent::Started, PageLoadEvent::Finished}) {
    shell.fire_page_load(child, "https://www.carrier.test/detail", event);
  }
  shell.wait_idle();
  const auto scripts = shell.webview_state(child)->scripts;
  ASSERT_FALSE(scripts.empty());
  // The per-document script the child's hooks sent last carries the opener's secret.
  EXPECT_NE(scripts.back().find("\"opener-secret-1\""), std::string::npos);
  EXPECT_EQ(failure(), std::nullopt);
}

}  // namespace
}  // namespace qv::site_flow
