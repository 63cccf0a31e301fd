// The setup hook, window "main" and the update page's load tracking.
#include "app/main_window.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/config.hpp"
#include "lookup/advertisement.hpp"
#include "app/app_context.hpp"
#include "app/main_window.hpp"
#include "support/fake_shell.hpp"
#include "support/update_flow_fixture.hpp"
#include "update/update_page.hpp"

namespace qv {
namespace {

using shell::PageLoadEvent;

class MainWindowTest : public test::UpdateFlowFixture {
 protected:
  void SetUp() override {
    UpdateFlowFixture::SetUp();
    parts_.load_diagnostics = [this](shell::Shell&) { ++diagnostics_loads_; };
  }

  bool setup() { return setup_with(parts_); }
  void load(const std::string& url, PageLoadEvent event) { shell_.fire_page_load("main", url, event); }

  MainWindowParts parts_;
  int diagnostics_loads_ = 0;
};

TEST_F(MainWindowTest, SetupCreatesOnlyMainOnTheUpdatePage) {
  ASSERT_TRUE(setup());
  EXPECT_EQ(diagnostics_loads_, 1);
  EXPECT_EQ(shell_.created_labels(), std::vector<std::string>{"main"});
  auto main = shell_.webview_state("main");
  ASSERT_TRUE(main);
  const shell::WebviewOptions& o = main->options;
  EXPECT_EQ(o.url, "quolvat-update://localhost/");
  EXPECT_EQ(o.title, "3VEK");
  EXPECT_EQ(o.inner_size, (shell::Size{1100, 760}));
  ASSERT_TRUE(o.min_size);
  EXPECT_EQ(*o.min_size, (shell::Size{360, 600}));
  EXPECT_EQ(o.user_agent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0.0.0 Safari/537.36 3VEK-Desktop/0.2.38");
  EXPECT_TRUE(o.visible);
  EXPECT_FALSE(o.position);
  EXPECT_EQ(o.init_script, native_global_script(load_installed_advertisement()));

  // The state the gate starts from.
  const UpdateState s = state();
  EXPECT_EQ(s.return_to, config::start_url());
  EXPECT_EQ(s.return_to, std::string(config::product_origin()) + "/mini");
  EXPECT_FALSE(s.latest);
  EXPECT_FALSE(s.failure);
  EXPECT_FALSE(s.pending_navigation);
  EXPECT_EQ(update_->take_generation(), s.generation + 1);

  // The update page's load started exactly one check with the state's
  // generation; the state says so.
  EXPECT_EQ(s.phase, UpdatePhase::Checking);
  EXPECT_TRUE(s.started);
  EXPECT_EQ(checks(), std::vector<std::uint64_t>{s.generation});
  EXPECT_EQ(main->url, "quolvat-update://localhost/");
}

TEST_F(MainWindowTest, TheWindowTakesItsTitleAndStartPageFromItsParts) {
  // What `run` hands over from the generated context; a start page other than
  // the compiled-in one shows which of the two is used.
  parts_.title = config::build_generated_context().product_name;
  parts_.start_url = config::start_url() + "?from=context";
  ASSERT_TRUE(setup());
  auto main = shell_.webview_state("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->options.title, "3VEK");
  EXPECT_EQ(state().return_to, "https://app.quolvat.kr/mini?from=context");
}

TEST_F(MainWindowTest, FailedWindowCreationFailsTheSetup) {
  shell_.set_fault(shell::Fault::Create, true, "main");
  EXPECT_FALSE(setup());
  EXPECT_TRUE(shell_.labels().empty());
}

TEST_F(MainWindowTest, LaunchDeepLinkChoosesThePageToReturnTo) {
  const std::string mapped = config::start_url() + "?q=ABC&carrier=HMM";
  parts_.launch_urls = [] {
    return std::vector<std::string>{"quolvat://open?carrier=nope", "quolvat://bad", "quolvat://open?q=ABC",
                                    "quolvat://open?q=LATER"};
  };
  parts_.deep_link_start_url = [&](std::string_view url) -> std::optional<std::string> {
    if (url == "quolvat://open?carrier=nope") return std::nullopt;  // maps to nothing
    if (url == "quolvat://bad") return std::string("no url at all");  // does not parse
    if (url == "quolvat://open?q=ABC") return mapped;
    return config::start_url() + "?q=LATER";
  };
  ASSERT_TRUE(setup());
  EXPECT_EQ(state().return_to, mapped);
}

TEST_F(MainWindowTest, WithoutUsableDeepLinksTheStartPageStays) {
  parts_.launch_urls = [] { return std::vector<std::string>{"https://elsewhere.example/"}; };
  parts_.deep_link_start_url = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  ASSERT_TRUE(setup());
  EXPECT_EQ(state().return_to, config::start_url());
}

TEST_F(MainWindowTest, HooksOfOtherModulesAreAttached) {
  std::vector<std::pair<std::string, bool>> navigations;
  std::vector<std::string> payloads;
  int new_windows = 0;
  parts_.on_navigation = [&](shell::Shell&, UpdateContext&, const std::string& url, bool main_frame) {
    navigations.emplace_back(url, main_frame);
    return url.find("blocked") == std::string::npos;
  };
  parts_.on_new_window = [&](shell::Shell&, UpdateContext&, const shell::NewWindowRequest&) {
    ++new_windows;
    return shell::NewWindowResponse{};
  };
  parts_.on_deep_link_new_url = [&](shell::Shell&, const std::shared_ptr<UpdateContext>&, const std::string& payload) {
    payloads.push_back(payload);
  };
  ASSERT_TRUE(setup());
  EXPECT_FALSE(shell_.fire_navigation("main", "https://blocked.example/", true));
  EXPECT_TRUE(shell_.fire_navigation("main", "https://fine.example/", false));
  ASSERT_EQ(navigations.size(), 3u);  // the first load of the update page, then the two above
  EXPECT_EQ(navigations[0], (std::pair<std::string, bool>{"quolvat-update://localhost/", true}));
  EXPECT_EQ(navigations[2], (std::pair<std::string, bool>{"https://fine.example/", false}));
  shell::NewWindowRequest request;
  request.opener_label = "main";
  request.url = "https://x.example/";
  EXPECT_EQ(shell_.fire_new_window(request).decision, shell::NewWindowDecision::Deny);
  EXPECT_EQ(new_windows, 1);
  shell_.run_on_ui([&] { shell_.emit("deep-link://new-url", R"(["quolvat://open?q=1"])"); });
  shell_.wait_idle();
  EXPECT_EQ(payloads, std::vector<std::string>{R"(["quolvat://open?q=1"])"});
}

TEST_F(MainWindowTest, UpdatePageLoadsStartOneCheckPerReset) {
  ASSERT_TRUE(setup());
  const std::string page(kUpdatePageSchemeUrl);
  ASSERT_EQ(checks().size(), 1u);

  // Loading again while the check has been started starts nothing.
  load(page, PageLoadEvent::Started);
  load(page, PageLoadEvent::Finished);
  EXPECT_EQ(checks().size(), 1u);

  // After a reset to an unstarted check (what open_update does) the next
  // finished load, in either URL form, starts one check.
  edit([this](UpdateState& s) {
    s.started = false;
    s.generation = update_->take_generation();
  });
  load(page, PageLoadEvent::Started);
  EXPECT_EQ(checks().size(), 1u);  // a load start is not enough
  load(std::string(kUpdatePageUrl), PageLoadEvent::Finished);
  ASSERT_EQ(checks().size(), 2u);
  EXPECT_EQ(checks()[1], state().generation);
  load(page, PageLoadEvent::Finished);
  EXPECT_EQ(checks().size(), 2u);

  // Other pages, and other phases, start nothing.
  for (UpdatePhase phase : {UpdatePhase::Required, UpdatePhase::Failed, UpdatePhase::Ready}) {
    edit([&](UpdateState& s) {
      s.phase = phase;
      s.started = false;
    });
    load(page, PageLoadEvent::Finished);
  }
  edit([](UpdateState& s) { s.phase = UpdatePhase::Checking; });
  load(page + "#x", PageLoadEvent::Finished);
  load(config::start_url(), PageLoadEvent::Finished);
  EXPECT_EQ(checks().size(), 2u);
}

TEST_F(MainWindowTest, PageLoadsOfThePendingNavigationAreTracked) {
  ASSERT_TRUE(setup());
  const std::string target = config::start_url() + "?q=ABC";
  edit([&](UpdateState& s) {
    s.phase = UpdatePhase::Ready;
    PendingNavigation n;
    n.target = target;
    n.document = 5;
    n.load_finished = true;
    n.check_sent = true;
    s.pending_navigation = n;
  });

  // A load start of the target with only a fragment added counts and gets a
  // new document id.
  load(target + "#frag", PageLoadEvent::Started);
  UpdateState s = state();
  ASSERT_TRUE(s.pending_navigation->loaded_url);
  EXPECT_EQ(*s.pending_navigation->loaded_url, target + "#frag");
  const std::uint64_t first_document = s.pending_navigation->document;
  EXPECT_NE(first_document, 5u);
  EXPECT_FALSE(s.pending_navigation->load_finished);
  EXPECT_FALSE(s.pending_navigation->check_sent);

  // Finished on another origin does not finish it; on the same origin it does.
  load("https://elsewhere.example/", PageLoadEvent::Finished);
  EXPECT_FALSE(state().pending_navigation->load_finished);
  load(std::string(config::product_origin()) + "/other", PageLoadEvent::Finished);
  EXPECT_TRUE(state().pending_navigation->load_finished);

  // A load start with another query is not the target: the record is cleared.
  load(config::start_url() + "?q=XYZ", PageLoadEvent::Started);
  s = state();
  EXPECT_FALSE(s.pending_navigation->loaded_url);
  load(target, PageLoadEvent::Started);
  EXPECT_GT(state().pending_navigation->document, first_document);

  // With a failure recorded, or outside phase ready, a start only clears.
  edit([](UpdateState& st) { st.failure = update_error::kNavigationFailed; });
  load(target, PageLoadEvent::Started);
  EXPECT_FALSE(state().pending_navigation->loaded_url);
  edit([](UpdateState& st) {
    st.failure.reset();
    st.phase = UpdatePhase::Checking;
  });
  load(target, PageLoadEvent::Started);
  EXPECT_FALSE(state().pending_navigation->loaded_url);
}

TEST_F(MainWindowTest, OfflinePageLoadsCountInEitherForm) {
  ASSERT_TRUE(setup());
  edit([&](UpdateState& s) {
    s.phase = UpdatePhase::Ready;
    PendingNavigation n;
    n.target = std::string(kOfflinePageUrl);
    s.pending_navigation = n;
  });
  load(std::string(kOfflinePageHttpUrl), PageLoadEvent::Started);
  ASSERT_TRUE(state().pending_navigation->loaded_url);
  load(config::start_url(), PageLoadEvent::Finished);
  EXPECT_FALSE(state().pending_navigation->load_finished);
  load(std::string(kOfflinePageUrl), PageLoadEvent::Finished);
  EXPECT_TRUE(state().pending_navigation->load_finished);
}

}  // namespace
}  // namespace qv
