// The online probe (a TCP connect on loopback, the 1.5 s answer window) and
// the offline page's response.
#include "update/online_probe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/assets.hpp"
#include "update/online_probe.hpp"
#include "support/loopback_port.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A socket listening on 127.0.0.1 that never accepts.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = test::bind_loopback(port);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(OnlineProbe, ConnectsToAListeningPortAndFailsOnAClosedOne) {
  Listener open;
  EXPECT_TRUE(tcp_probe("127.0.0.1", std::to_string(open.port)));
  const int closed = test::closed_loopback_port();
  ASSERT_NE(closed, 0);
  EXPECT_FALSE(tcp_probe("127.0.0.1", std::to_string(closed)));
  EXPECT_FALSE(tcp_probe("host.invalid", "443"));
}

TEST(OnlineProbe, OnlyATrueAnswerWithinTheWindowCounts) {
  EXPECT_TRUE(run_probe([](ProbeSender s) { s.send(true); }, kOnlineWait));
  EXPECT_FALSE(run_probe([](ProbeSender s) { s.send(false); }, kOnlineWait));

  // A sender dropped without an answer ends the wait at once.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_probe([](ProbeSender) {}, kOnlineWait));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);

  // A late answer is discarded; the caller gets false once the window closes.
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_probe(
      [](ProbeSender s) {
        std::this_thread::sleep_for(2500ms);
        s.send(true);
      },
      kOnlineWait));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 1400ms);
  EXPECT_LT(waited, 2400ms);
}

TEST(OfflinePage, EveryRequestGetsThePageWithItsContentType) {
  for (const char* url : {"quolvat-offline://localhost/", "quolvat-offline://localhost/any/path?x=1",
                          "http://quolvat-offline.localhost/"}) {
    for (const char* method : {"GET", "POST"}) {
      shell::SchemeRequest req{"quolvat-offline", url, method, "main"};
      shell::SchemeResponse r = serve_offline_page(req);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
      EXPECT_TRUE(r.headers.empty());
      EXPECT_EQ(r.body, asset_text("pages/offline.html"));
    }
  }
  const std::string page(asset_text("pages/offline.html"));
  const std::string start = std::string(origin_of("product")) + "/mini";
  for (const std::string& needle :
       {std::string("<html lang=\"ko\">"), std::string("오프라인입니다"), std::string("id=\"retry\""),
        std::string("다시 시도"), std::string("id=\"hint\""), std::string("aria-live=\"polite\""),
        std::string("아직 오프라인입니다."), std::string("\"" + start + "\""), std::string("mode: \"no-cors\""),
        std::string("cache: \"no-store\""), std::string("5000")}) {
    EXPECT_NE(page.find(needle), std::string::npos) << needle;
  }
  EXPECT_EQ(page.find("@ORIGIN"), std::string::npos);
  EXPECT_EQ(page.find("__QUOLVAT_NATIVE__"), std::string::npos);
}

}  // namespace
}  // namespace qv
