// The online probe (a TCP connect on loopback, the 1.5 s answer window) and
// the offline page's response.
#include "update/online_probe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "base/assets.hpp"
#include "update/online_probe.hpp"
#include "support/fake_shell.hpp"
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

// A probe that answers `online` once the test opens its gate.
struct HeldAnswer {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  static std::function<void(ProbeSender)> probe(std::shared_ptr<HeldAnswer> held, bool online) {
    return [held, online](ProbeSender s) {
      {
        std::unique_lock lock(held->mutex);
        held->cv.wait(lock, [&] { return held->open; });
      }
      s.send(online);
    };
  }
};

TEST(OnlineProbe, OnlyATrueAnswerWithinTheWindowCounts) {
  // The clock never moves unless the test moves it: each wait below ends on
  // the probe's answer or on the step that closes the window, never on time.
  shell::ManualClock clock;
  EXPECT_TRUE(run_probe([](ProbeSender s) { s.send(true); }, kOnlineWait, clock));
  EXPECT_FALSE(run_probe([](ProbeSender s) { s.send(false); }, kOnlineWait, clock));
  // A sender dropped without an answer ends the wait at once.
  EXPECT_FALSE(run_probe([](ProbeSender) {}, kOnlineWait, clock));

  // An answer in the window's last millisecond counts.
  {
    auto held = std::make_shared<HeldAnswer>();
    const auto window_end = clock.steady_now() + kOnlineWait;
    auto answer = std::async(std::launch::async, [&] { return run_probe(HeldAnswer::probe(held, true), kOnlineWait, clock); });
    ASSERT_TRUE(clock.await_waiter_until(window_end));
    clock.advance(kOnlineWait - 1ms);
    ASSERT_TRUE(clock.await_waiter_until(window_end));  // looked at the clock and waits on
    held->release();
    EXPECT_TRUE(answer.get());
  }

  // A late answer is discarded; the caller gets false once the window closes.
  {
    auto held = std::make_shared<HeldAnswer>();
    const auto window_end = clock.steady_now() + kOnlineWait;
    auto answer = std::async(std::launch::async, [&] { return run_probe(HeldAnswer::probe(held, true), kOnlineWait, clock); });
    ASSERT_TRUE(clock.await_waiter_until(window_end));
    clock.advance(kOnlineWait);
    EXPECT_FALSE(answer.get());
    held->release();  // lands in a channel no one reads
  }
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
