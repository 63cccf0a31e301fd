// window.open from a page that is still loading (its image never arrives)
// reaches the new-window hook; a popup the hook builds (kept out of sight, like
// a carrier window's) loads its page and knows its opener, while the opener
// still has not finished loading.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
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

using qv::test::on_ui;

using qv::test::eval;
using Events = qv::test::EventLog;

}  // namespace

TEST(PopupFromLoadingPage, OpensAndLoadsWhileTheOpenerLoads) {
  // /slow.png sends headers promising 10 bytes and holds the body back for 60 s, so the opener's
  // load cannot finish during the test; every other path gets the popup body.
  qv::test::LoopbackHttpServer site([](const qv::test::ReceivedRequest& r) {
    const std::string line = r.request_line();
    if (line.find("GET /slow.png ") == 0) {
      // Headers, then a body that does not come while the test runs.
      return qv::test::Reply{{"HTTP/1.1 200 X\r\nContent-Type: image/png\r\nContent-Length: 10\r\n\r\n"},
                             {"0123456789", 60s}};
    }
    std::string body = "<!doctype html><p>popup</p>";
    if (line.find("GET /opener ") == 0) {
      // The opener embeds the stalled image and calls window.open 200 ms later, storing whether it
      // returned a window.
      body = "<!doctype html><p>opener</p><img src=\"/slow.png\"><script>"
             "setTimeout(() => { window.__opened = window.open('/popup', '_blank', 'width=420,height=320') !== null; },"
             " 200);</script>";
    }
    return qv::test::Reply{{qv::test::http_response(200, body, {{"Content-Type", "text/html"}})}};
  });

  std::filesystem::path data = qv::test::gtk_test_data_dir("qv-popup-loading-test-");
  std::string error;
  auto shell_ptr = qv::test::make_test_gtk_shell(data, &error);
  ASSERT_TRUE(shell_ptr) << error;
  Shell& shell = *shell_ptr;
  Events events;
  auto load_hook = [&events](const std::string& label, const std::string& url, PageLoadEvent e) {
    events.add(label + (e == PageLoadEvent::Started ? " started " : " finished ") + url);
  };

  WebviewOptions o;
  o.label = "opener";
  o.url = site.url("/opener");
  o.visible = false;
  // Kept hidden yet still rendered.
  o.render_hidden = true;
  o.hooks.on_page_load = load_hook;
  // Called on the UI thread, so the child is created directly; popup_of ties it to this request,
  // and if creation fails the default response is returned.
  o.hooks.on_new_window = [&](const NewWindowRequest& r) {
    events.add("new-window " + r.opener_label + " " + r.url);
    WebviewOptions child;
    child.label = "popup";
    child.visible = false;
    child.render_hidden = true;
    child.popup_of = r.popup_id;
    child.hooks.on_page_load = load_hook;
    NewWindowResponse response;
    std::string err;
    if (shell.create_webview(child, &err)) {
      response.decision = NewWindowDecision::UseCreated;
      response.child_label = child.label;
    }
    return response;
  };

  std::thread driver;
  int code = shell.run([&](Shell& s) {
    std::string err;
    if (!s.create_webview(o, &err)) return false;
    driver = std::thread([&] {
      EXPECT_TRUE(events.wait("opener started " + site.url("/opener")));
      EXPECT_TRUE(events.wait("new-window opener " + site.url("/popup")));
      EXPECT_TRUE(events.wait("popup finished " + site.url("/popup")));
      // "interactive" shows the opener is still loading while window.open has already returned a
      // window.
      EXPECT_EQ(eval(s, "opener", "[document.readyState, window.__opened]"),
                std::optional<std::string>("[\"interactive\",true]"));
      // An innerWidth of 420 shows the width given to window.open reached the popup.
      EXPECT_EQ(eval(s, "popup", "[location.pathname, window.opener !== null, innerWidth]"),
                std::optional<std::string>("[\"/popup\",true,420]"));
      for (const char* label : {"popup", "opener"}) on_ui<bool>(s, [&] { return s.destroy(label); });
    });
    return true;
  });
  driver.join();
  EXPECT_EQ(code, 0);
  // The opener never finished: its image is still on its way.
  const auto all = events.all();
  // Counted after the loop ended: the opener never finished, and the hook saw exactly one
  // new-window request.
  EXPECT_EQ(std::count(all.begin(), all.end(), "opener finished " + site.url("/opener")), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "new-window opener " + site.url("/popup")), 1);
  std::filesystem::remove_all(data);
}
