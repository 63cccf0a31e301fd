// The navigation and new-window policy of window "main" by phase of the
// update flow, on the fake shell.
#include "app/navigation_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/main_window.hpp"
#include "support/fake_shell.hpp"
#include "support/update_flow_fixture.hpp"
#include "update/update_page.hpp"

namespace qv {
namespace {

// Other: a web or mail address, handed to the system browser when the policy
// lets it leave. Unopenable: any other address, which opens nothing ever.
enum class Kind { UpdatePage, OfflinePage, Trusted, Other, Unopenable };

// Each entry pairs an address with the kind that decides, per phase, whether the window may load
// it and whether the system browser should receive it.
struct Target {
  const char* url;
  Kind kind;
};

// Whether the system browser may get the address at all.
bool openable(const Target& t) {
  // Unopenable addresses never reach the browser, and neither do the two app pages in their
  // custom-scheme form; their http forms still count as openable, which matters in the new-window
  // test below.
  return t.kind != Kind::Unopenable && std::string_view(t.url) != "quolvat-update://localhost/" &&
         std::string_view(t.url) != "quolvat-offline://localhost/";
}

// Product host app.quolvat.kr, login accounts.google.com, backend supabase.co
// (subdomains only), platform sign-in login.microsoftonline.com (exactly).
const Target kTargets[] = {
    {"quolvat-update://localhost/", Kind::UpdatePage},
    {"http://quolvat-update.localhost/", Kind::UpdatePage},
    {"quolvat-offline://localhost/", Kind::OfflinePage},
    {"http://quolvat-offline.localhost/", Kind::OfflinePage},
    {"https://app.quolvat.kr/mini?q=1", Kind::Trusted},
    {"https://APP.Quolvat.KR/x", Kind::Trusted},
    {"https://beta.app.quolvat.kr/", Kind::Trusted},
    {"https://user:pw@app.quolvat.kr:8443/p#f", Kind::Trusted},
    {"https://accounts.google.com/o/oauth2/auth", Kind::Trusted},
    {"https://x.accounts.google.com/", Kind::Trusted},
    {"https://abcdef.supabase.co/auth/v1/callback", Kind::Trusted},
    {"https://login.microsoftonline.com/common", Kind::Trusted},
    {"http://app.quolvat.kr/x", Kind::Other},
    {"https://supabase.co/", Kind::Other},
    {"https://eu.login.microsoftonline.com/", Kind::Other},
    {"https://evilapp.quolvat.kr/", Kind::Other},
    {"https://app.quolvat.kr.example.org/", Kind::Other},
    {"https://example.org/", Kind::Other},
    {"mailto:help@quolvat.kr", Kind::Other},
    {"http://quolvat-offline.localhost/retry", Kind::Other},
    {"file:///etc/passwd", Kind::Unopenable},
    {"data:text/html,<b>x</b>", Kind::Unopenable},
    {"javascript:alert(1)", Kind::Unopenable},
    {"quolvat-update://localhost/x", Kind::Unopenable},
    {"quolvat://open?q=1", Kind::Unopenable},
    {"vnd.custom-app:run?x=1", Kind::Unopenable},
    {"ftp://example.org/f", Kind::Unopenable},
    {"not a url", Kind::Unopenable},
};

// The fixture installs the real policy hooks for window "main" and a diagnostics loader that does
// nothing, so every test here judges addresses with the production policy on the fake shell.
class NavigationPolicyTest : public test::UpdateFlowFixture {
 protected:
  void SetUp() override {
    UpdateFlowFixture::SetUp();
    MainWindowParts parts;
    parts.load_diagnostics = [](shell::Shell&) {};
    parts.on_navigation = on_main_navigation;
    parts.on_new_window = on_main_new_window;
    // A fatal failure inside SetUp makes gtest skip the test body, so no test runs against a
    // window that was never created.
    ASSERT_TRUE(setup_with(parts));
    // Browser opens made while the window was being set up are counted here, so newly_opened
    // reports only what each test caused.
    baseline_ = shell_.opened_in_browser().size();
  }

  // The failure defaults to none, so every call also clears any failure recorded by an earlier
  // call.
  void set_phase(UpdatePhase phase, std::optional<UpdateError> failure = std::nullopt) {
    edit([&](UpdateState& s) {
      s.phase = phase;
      s.failure = failure;
    });
  }

  // What was handed to the system browser since the last call.
  std::vector<std::string> newly_opened() {
    auto all = shell_.opened_in_browser();
    // The browser list only grows, so slicing from the baseline yields the new entries; with a
    // baseline of 2 and 5 entries in the list, the last 3 are returned and the baseline becomes 5.
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(baseline_), all.end());
    baseline_ = all.size();
    return fresh;
  }

  // Only the decision is returned; any address the handler passes to the browser shows up through
  // newly_opened.
  bool new_window_denied(const std::string& url) {
    shell::NewWindowRequest request;
    request.opener_label = "main";
    request.url = url;
    return shell_.fire_new_window(request).decision == shell::NewWindowDecision::Deny;
  }

  std::size_t baseline_ = 0;
};

// Every phase except Ready, in which the update flow keeps the window on the update page.
const UpdatePhase kGatedPhases[] = {UpdatePhase::Checking,   UpdatePhase::Required,   UpdatePhase::Downloading,
                                    UpdatePhase::Verifying,  UpdatePhase::Installing, UpdatePhase::Restarting,
                                    UpdatePhase::Failed};

TEST_F(NavigationPolicyTest, WhileTheUpdateFlowHoldsTheWindowOnlyTheUpdatePageLoads) {
  // In each gated phase only the update page loads, in both its scheme and http forms, and even
  // web addresses are refused without reaching the browser.
  for (UpdatePhase phase : kGatedPhases) {
    set_phase(phase);
    for (const auto& t : kTargets) {
      const bool expected = t.kind == Kind::UpdatePage;
      EXPECT_EQ(shell_.fire_navigation("main", t.url), expected) << update_phase_word(phase) << " " << t.url;
    }
    EXPECT_EQ(newly_opened(), std::vector<std::string>{}) << update_phase_word(phase);
  }
  // A recorded navigation failure changes nothing outside phase ready.
  set_phase(UpdatePhase::Failed, update_error::kNavigationFailed);
  // In phase Ready this same failure is what lets the update page back in; here the gate stays as
  // it was.
  EXPECT_FALSE(shell_.fire_navigation("main", "https://app.quolvat.kr/mini"));
  EXPECT_TRUE(shell_.fire_navigation("main", "quolvat-update://localhost/"));
}

TEST_F(NavigationPolicyTest, InPhaseReadyTheAppsPagesLoadAndOthersGoToTheBrowser) {
  // The table is run twice; the only expected difference between the two runs is that update-page
  // targets become allowed once a navigation failure is recorded.
  for (bool navigation_failed : {false, true}) {
    set_phase(UpdatePhase::Ready, navigation_failed ? std::optional(update_error::kNavigationFailed) : std::nullopt);
    std::vector<std::string> expected_opened;
    for (const auto& t : kTargets) {
      // Other addresses are refused in the window but handed to the browser, while Unopenable ones
      // are refused and go nowhere.
      bool allowed = t.kind == Kind::OfflinePage || t.kind == Kind::Trusted ||
                     (t.kind == Kind::UpdatePage && navigation_failed);
      EXPECT_EQ(shell_.fire_navigation("main", t.url), allowed) << navigation_failed << " " << t.url;
      // The expectation is built in table order because newly_opened is compared as an ordered
      // vector.
      if (t.kind == Kind::Other) expected_opened.push_back(t.url);
    }
    EXPECT_EQ(newly_opened(), expected_opened) << navigation_failed;
  }
  // Any other failure does not open the update page.
  set_phase(UpdatePhase::Ready, update_error::kConnectionFailed);
  // Only kNavigationFailed reopens the update page: neither a connection failure nor the
  // hand-built error below does.
  EXPECT_FALSE(shell_.fire_navigation("main", "quolvat-update://localhost/"));
  set_phase(UpdatePhase::Ready, UpdateError{"navigation", "navigation_failed", false});
  EXPECT_FALSE(shell_.fire_navigation("main", "quolvat-update://localhost/"));
  EXPECT_EQ(newly_opened(), std::vector<std::string>{});
}

// A subframe navigation is allowed in both a gated phase and phase Ready, and is never sent to the
// browser.
TEST_F(NavigationPolicyTest, SubframesAreNotJudged) {
  for (UpdatePhase phase : {UpdatePhase::Checking, UpdatePhase::Ready}) {
    set_phase(phase);
    EXPECT_TRUE(shell_.fire_navigation("main", "https://www.youtube-nocookie.com/embed/x", false));
    EXPECT_TRUE(shell_.fire_navigation("main", "http://ads.example.org/frame", false));
  }
  EXPECT_EQ(newly_opened(), std::vector<std::string>{});
}

TEST_F(NavigationPolicyTest, NewWindowsAreAlwaysDenied) {
  struct Case {
    UpdatePhase phase;
    std::optional<UpdateError> failure;
  } cases[] = {{UpdatePhase::Checking, std::nullopt},
               {UpdatePhase::Required, std::nullopt},
               {UpdatePhase::Ready, std::nullopt},
               {UpdatePhase::Ready, update_error::kNavigationFailed}};
  for (const auto& c : cases) {
    set_phase(c.phase, c.failure);
    const bool ready = c.phase == UpdatePhase::Ready;
    std::vector<std::string> expected_opened;
    for (const auto& t : kTargets) {
      EXPECT_TRUE(new_window_denied(t.url)) << t.url;
      bool opened = openable(t) && (ready ? (t.kind == Kind::Other || (t.kind == Kind::UpdatePage && c.failure))
                                          : t.kind == Kind::UpdatePage);
      if (opened) expected_opened.push_back(t.url);
    }
    // A request with no address is denied and adds nothing to the browser list.
    EXPECT_TRUE(new_window_denied(""));  // window.open() without an address
    EXPECT_EQ(newly_opened(), expected_opened) << update_phase_word(c.phase);
  }
  // Every request in the loops was denied, so "main" remains the only window ever created.
  EXPECT_EQ(shell_.created_labels(), std::vector<std::string>{"main"});
}

// When the browser cannot be opened, the navigation that would have gone there stays refused, new
// windows are still denied, and trusted pages keep loading.
TEST_F(NavigationPolicyTest, AFailingOpenerLeavesTheNavigationRefused) {
  set_phase(UpdatePhase::Ready);
  shell_.set_fault(shell::Fault::OpenBrowser, true);
  EXPECT_FALSE(shell_.fire_navigation("main", "https://example.org/"));
  EXPECT_TRUE(new_window_denied("https://example.org/"));
  EXPECT_TRUE(shell_.fire_navigation("main", "https://app.quolvat.kr/mini"));
}

// The system browser gets the parsed address's serialisation, so what was
// judged is what is opened.
TEST(SystemBrowserAddressTest, OnlyWebAndMailAddressesInTheirSerialisation) {
  // Scheme and host are lowercased, spaces are percent-encoded, leading spaces and embedded tabs
  // or newlines are dropped, and a host-less https address or any scheme besides http, https and
  // mailto yields no address.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"HTTPS://Example.ORG/a b", "https://example.org/a%20b"},
      {" http://example.org", "http://example.org/"},
      {"MailTo:help@quolvat.kr", "mailto:help@quolvat.kr"},
      {"ht\ttps://example.org/", "https://example.org/"},
      {"java\nscript:alert(1)", std::nullopt},
      {"FILE:///etc/passwd", std::nullopt},
      {"blob:https://example.org/0b1c", std::nullopt},
      {"about:blank", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(system_browser_address(url), expected) << url;
}

// The checks use fixed indices, so they rely on the rules staying in this order.
TEST(TrustedHostTest, RulesInOrder) {
  const auto& rules = trusted_host_rules();
  EXPECT_EQ(rules[0].host, "app.quolvat.kr");
  EXPECT_EQ(rules[0].match, HostMatch::ExactOrSubdomain);
  EXPECT_EQ(rules[1].host, "accounts.google.com");
  EXPECT_EQ(rules[1].match, HostMatch::ExactOrSubdomain);
  EXPECT_EQ(rules[2].host, "supabase.co");
  EXPECT_EQ(rules[2].match, HostMatch::SubdomainOnly);
  EXPECT_EQ(rules[3].host, "login.microsoftonline.com");
  EXPECT_EQ(rules[3].match, HostMatch::Exact);
  // Only A to Z fold; the dot before a subdomain's parent is required.
  EXPECT_TRUE(is_trusted_host("A.SUPABASE.CO"));
  // Without a dot before the parent domain there is no subdomain match, and an empty label before
  // that dot does not count either.
  EXPECT_FALSE(is_trusted_host("xsupabase.co"));
  EXPECT_FALSE(is_trusted_host(".supabase.co"));
  // A trailing dot makes the host differ from the exact rule, so it is refused.
  EXPECT_FALSE(is_trusted_host("app.quolvat.kr."));
  // Bytes outside A to Z are not folded, so non-ASCII bytes standing in for a letter never match a
  // rule.
  EXPECT_FALSE(is_trusted_host("app.quolvat.k\xC5\x97"));
}

}  // namespace
}  // namespace qv
