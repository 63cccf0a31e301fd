// The WebKitGTK backend judges a top-frame navigation before its request is
// sent: a refused one never reaches its server; subframe navigations are not
// judged before their request and reach the hook as subframes.
#include "platform/gtk/gtk_shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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

TEST(NavigationGate, RefusedTopFrameNavigationsSendNoRequest) {
  // Two loopback addresses: the page's own server and a third party's.
  qv::test::LoopbackHttpServer third([](const qv::test::ReceivedRequest&) {
    return qv::test::Reply{{qv::test::http_response(200, "<html><body>third</body></html>",
                                                    {{"Content-Type", "text/html"}})}};
  });
  std::string third_origin = "http://127.0.0.1:" + std::to_string(third.port());
  qv::test::LoopbackHttpServer site([&](const qv::test::ReceivedRequest& r) {
    std::string body = "<html><body>page</body></html>";
    if (r.request_line().find("GET /redirect ") == 0) {
      return qv::test::Reply{{qv::test::http_response(302, "", {{"Location", third_origin + "/refused-redirect"}})}};
    }
    if (r.request_line().find("GET /top ") == 0) {
      body = "<html><body><iframe src=\"" + third_origin + "/frame\"></iframe></body></html>";
    }
    return qv::test::Reply{{qv::test::http_response(200, body, {{"Content-Type", "text/html"}})}};
  });

  const std::filesystem::path data = qv::test::gtk_test_data_dir("qv-gate-test-");
  std::string error;
  auto shell_ptr = qv::test::make_test_gtk_shell(data, &error);
  ASSERT_TRUE(shell_ptr) << error;
  Shell& shell = *shell_ptr;
  Calls calls;

  WebviewOptions o;
  o.label = "main";
  o.url = site.url("/top");
  o.hooks.on_navigation = [&calls](const std::string&, const std::string& url, bool top) {
    calls.add((top ? "top " : "sub ") + url);
    return url.find("/refused") == std::string::npos;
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
      EXPECT_TRUE(calls.wait("loaded " + site.url("/top")));
      EXPECT_TRUE(calls.wait("sub " + third_origin + "/frame"));
      // A page's own navigation to a refused address, then an allowed one.
      auto evaluate = [&](const std::string& script) {
        call_on_ui<bool>(s, [&] { return s.evaluate("main", script, nullptr); }, s.clock().steady_now() + 60s);
      };
      evaluate("location.href = '" + third_origin + "/refused'");
      EXPECT_TRUE(calls.wait("top " + third_origin + "/refused"));
      // The refused navigation has ended once its load failed; one that went
      // on would have sent its request and loaded instead.
      EXPECT_TRUE(calls.wait_count("failed ", 1));
      // The window keeps its page.
      std::optional<std::string> href;
      {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        call_on_ui<bool>(
            s,
            [&] {
              return s.evaluate("main", "location.href", [&](std::optional<std::string> v) {
                std::lock_guard<std::mutex> g(m);
                href = v;
                done = true;
                cv.notify_all();
              });
            },
            s.clock().steady_now() + 60s);
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, 60s, [&] { return done; });
      }
      EXPECT_EQ(href, "\"" + site.url("/top") + "\"");
      EXPECT_EQ(call_on_ui<std::string>(s, [&] { return s.current_url("main").value_or(""); }, s.clock().steady_now() + 60s),
                site.url("/top"));
      // A server redirect of the top frame is judged before the request of its
      // new address.
      evaluate("location.href = '" + site.url("/redirect") + "'");
      EXPECT_TRUE(calls.wait("top " + third_origin + "/refused-redirect"));
      EXPECT_TRUE(calls.wait_count("failed ", 2));
      evaluate("location.href = '" + site.url("/next") + "'");
      EXPECT_TRUE(calls.wait("loaded " + site.url("/next")));
      s.exit(0);
    });
    return true;
  });
  driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(third.request_paths(), std::vector<std::string>{"/frame"});
  EXPECT_EQ(site.request_paths(), (std::vector<std::string>{"/top", "/redirect", "/next"}));
  // Each top-frame navigation reaches the hook once; the frame as a subframe.
  const auto all = calls.all();
  EXPECT_EQ(std::count(all.begin(), all.end(), "top " + site.url("/top")), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "top " + site.url("/next")), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "top " + third_origin + "/refused"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "top " + third_origin + "/refused-redirect"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "sub " + third_origin + "/frame"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "top " + third_origin + "/frame"), 0);
  // Both refusals, and nothing else, end as failed loads; no hook hears of
  // the address a refused request is sent to.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& c) { return c.rfind("failed ", 0) == 0; }), 2);
  for (const auto& c : all) {
    if (c.rfind("failed ", 0) != 0) EXPECT_EQ(c.find("quolvat-refused"), std::string::npos) << c;
  }
  std::filesystem::remove_all(data);
}
