// The navigation gate's question limit on the WebKitGTK backend: a top-frame
// address one byte past the limit is refused before its request without
// reaching the hook; one of exactly the limit goes through the gate and loads
// (the cut itself is unit-tested in gate_protocol_test). Its own program: one
// shell per process.
#include "platform/gtk/gtk_shell.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/gtk_test_shell.hpp"
#include "support/loopback_http_server.hpp"

using namespace qv::shell;
using namespace std::chrono_literals;

namespace {

using Calls = qv::test::EventLog;

}  // namespace

TEST(NavigationGate, AddressesPastTheQuestionLimitAreRefusedUnasked) {
  qv::test::LoopbackHttpServer site([](const qv::test::ReceivedRequest&) {
    return qv::test::Reply{{qv::test::http_response(200, "<html><body>page</body></html>",
                                                    {{"Content-Type", "text/html"}})}};
  });
  const std::filesystem::path data = qv::test::gtk_test_data_dir("qv-gate-limit-test-");
  std::string error;
  auto shell_ptr = qv::test::make_test_gtk_shell(data, &error);
  ASSERT_TRUE(shell_ptr) << error;
  Shell& shell = *shell_ptr;
  Calls calls;

  // Each URL is site.url("/") (22 to 24 bytes) plus a path of its own length.
  const std::string base = site.url("/");
  const std::string fits = base + "fits" + std::string((16u << 10) - base.size() - 4, 'a');
  const std::string too_long = base + "long" + std::string((16u << 10) - base.size() - 3, 'a');
  ASSERT_EQ(fits.size(), 16u << 10);
  ASSERT_EQ(too_long.size(), (16u << 10) + 1);

  WebviewOptions o;
  o.label = "main";
  o.url = site.url("/start");
  o.hooks.on_navigation = [&calls](const std::string&, const std::string& url, bool top) {
    calls.add((top ? "top " : "sub ") + url);
    return true;
  };
  o.hooks.on_page_load = [&calls](const std::string&, const std::string& url, PageLoadEvent e) {
    if (e == PageLoadEvent::Finished) calls.add("loaded " + url);
  };
  // Each refused navigation's failed load, as "failed <uri>".
  const qv::test::LoadFailures<Calls> failures(calls);

  std::thread driver;
  int code = shell.run([&](Shell& s) {
    std::string err;
    if (!s.create_webview(o, &err)) return false;
    driver = std::thread([&] {
      auto evaluate = [&](const std::string& script) {
        call_on_ui<bool>(s, [&] { return s.evaluate("main", script, nullptr); }, s.clock().steady_now() + 60s);
      };
      EXPECT_TRUE(calls.wait("loaded " + site.url("/start")));
      evaluate("location.href = '" + too_long + "'");
      // Refused before its request: the load fails without a word to the hook.
      EXPECT_TRUE(calls.wait_count("failed ", 1));
      evaluate("location.href = '" + fits + "'");
      EXPECT_TRUE(calls.wait("loaded " + fits));
      s.exit(0);
    });
    return true;
  });
  driver.join();
  EXPECT_EQ(code, 0);
  const auto requested = site.request_paths();
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_EQ(requested[0], "/start");
  EXPECT_EQ(requested[1].size(), fits.size() - base.size() + 1);
  EXPECT_EQ(requested[1].substr(0, 5), "/fits");
  const auto all = calls.all();
  EXPECT_EQ(std::count(all.begin(), all.end(), "top " + fits), 1);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& c) { return c.find("long") != std::string::npos; }),
            0);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& c) { return c.rfind("failed ", 0) == 0; }), 1);
  std::filesystem::remove_all(data);
}
