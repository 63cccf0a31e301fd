#pragma once
// The async run time: a small thread pool on which page-command
// tasks and blocking lookups run. Each job gets a thread of its own at once (an
// idle thread is reused, else a new one is started), so a task never waits
// behind a long lookup; idle threads are kept briefly and then end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/fatal.hpp"

namespace qv {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::chrono::milliseconds keep_alive = std::chrono::seconds(10),
                        std::size_t max_threads = 512);
  // Waits for every queued and running job, then lets the threads end.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Runs `job` on a pool thread; returns at once. When all `max_threads` are
  // busy the job waits for the first free one. A thread that cannot be
  // started while none exists is fatal ("failed to spawn thread").
  void spawn(std::function<void()> job);

  // Runs `fn` on the blocking pool and hands its value to `done` on the same
  // thread. `done` receives nullopt when the task ends without delivering a
  // value (it threw, or the job was dropped unrun).
  template <typename T>
  void spawn_blocking(std::function<T()> fn, std::function<void(std::optional<T>)> done);

  // Blocks until no job is queued or running (tests and shutdown).
  void wait_idle();

  std::size_t thread_count() const;
  std::size_t idle_thread_count() const;

 private:
  struct State;
  static void worker(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// --- template body ------------------------------------------------------------

template <typename T>
void AsyncRuntime::spawn_blocking(std::function<T()> fn, std::function<void(std::optional<T>)> done) {
  // Reports nullopt when the job is destroyed without having delivered.
  struct Delivery {
    std::function<void(std::optional<T>)> done;
    bool delivered = false;
    void deliver(std::optional<T> value) {
      if (delivered) return;
      delivered = true;
      if (done) done(std::move(value));
    }
    ~Delivery() {
      if (!delivered) {
        try {
          deliver(std::nullopt);
        } catch (...) {
          report_unexpected("async delivery", describe_current_exception());
        }
      }
    }
  };
  auto delivery = std::make_shared<Delivery>();
  delivery->done = std::move(done);
  spawn([fn = std::move(fn), delivery]() mutable {
    std::optional<T> value;
    try {
      value.emplace(fn());
    } catch (...) {
      report_unexpected("blocking job", describe_current_exception());
      value.reset();
    }
    delivery->deliver(std::move(value));
  });
}

}  // namespace qv
