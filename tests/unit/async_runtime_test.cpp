// The async run time: a thread per running job, idle threads reused and then
// ended, the thread cap, and blocking tasks that end without a value.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/async_runtime.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until it opens.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
  void pass() {
    std::unique_lock l(m);
    ++arrived;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  bool wait_arrived(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 5s, [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

// Polls `pred` until it holds; the bound is only reached when the run time
// is broken, never by a slow machine.
bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(AsyncRuntime, EveryRunningJobHasItsOwnThread) {
  AsyncRuntime rt(1s);
  Gate gate;
  for (int i = 0; i < 16; ++i) rt.spawn([&] { gate.pass(); });
  // All sixteen wait at once: none queues behind another.
  EXPECT_TRUE(gate.wait_arrived(16));
  EXPECT_EQ(rt.thread_count(), 16u);
  gate.release();
  rt.wait_idle();
}

TEST(AsyncRuntime, IdleThreadsAreReusedThenEnd) {
  AsyncRuntime rt(300ms);
  std::atomic<int> ran{0};
  rt.spawn([&] { ++ran; });
  rt.wait_idle();
  ASSERT_TRUE(eventually([&] { return rt.idle_thread_count() == 1; }));
  rt.spawn([&] { ++ran; });
  rt.wait_idle();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(rt.thread_count(), 1u);
  EXPECT_TRUE(eventually([&] { return rt.thread_count() == 0; }));
}

TEST(AsyncRuntime, CapQueuesJobsUntilAThreadFrees) {
  AsyncRuntime rt(1s, 2);
  Gate gate;
  std::atomic<int> third{0};
  rt.spawn([&] { gate.pass(); });
  rt.spawn([&] { gate.pass(); });
  rt.spawn([&] { ++third; });
  ASSERT_TRUE(gate.wait_arrived(2));
  EXPECT_EQ(rt.thread_count(), 2u);
  EXPECT_EQ(third, 0);
  gate.release();
  rt.wait_idle();
  EXPECT_EQ(third, 1);
}

TEST(AsyncRuntime, BlockingTaskDeliversOrReportsNothing) {
  AsyncRuntime rt(1s);
  std::promise<std::optional<int>> value, thrown;
  rt.spawn_blocking<int>([] { return 42; }, [&](std::optional<int> v) { value.set_value(v); });
  rt.spawn_blocking<int>([]() -> int { throw std::runtime_error("x"); },
                         [&](std::optional<int> v) { thrown.set_value(v); });
  EXPECT_EQ(value.get_future().get(), 42);
  EXPECT_EQ(thrown.get_future().get(), std::nullopt);
  rt.wait_idle();
}

}  // namespace
}  // namespace qv
