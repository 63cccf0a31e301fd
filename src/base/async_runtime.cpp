#include "base/async_runtime.hpp"

#include "base/detached_thread.hpp"

namespace qv {

struct AsyncRuntime::State {
  std::mutex mutex;
  std::condition_variable work;     // a job was queued, or shutdown
  std::condition_variable drained;  // the queue emptied with nothing running
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t running = 0;
  bool shutdown = false;
  std::chrono::milliseconds keep_alive;
  std::size_t max_threads;
};

AsyncRuntime::AsyncRuntime(std::chrono::milliseconds keep_alive, std::size_t max_threads)
    : state_(std::make_shared<State>()) {
  state_->keep_alive = keep_alive;
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
}

AsyncRuntime::~AsyncRuntime() {
  wait_idle();
  std::lock_guard lock(state_->mutex);
  state_->shutdown = true;
  state_->work.notify_all();
}

void AsyncRuntime::spawn(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(job));
  if (state_->queue.size() <= state_->idle) {
    state_->work.notify_one();
    return;
  }
  if (state_->threads >= state_->max_threads) return;  // runs when a thread frees up
  ++state_->threads;
  if (!try_start_detached(&AsyncRuntime::worker, state_)) {
    --state_->threads;
    if (state_->threads == 0) fatal(kThreadStartFailure);
    // A running thread takes the job once it is free.
  }
}

void AsyncRuntime::worker(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    while (state->queue.empty()) {
      if (state->shutdown) {
        --state->threads;
        return;
      }
      ++state->idle;
      bool woken = state->work.wait_for(lock, state->keep_alive, [&] {
        return !state->queue.empty() || state->shutdown;
      });
      --state->idle;
      if (!woken) {
        --state->threads;
        return;
      }
    }
    auto job = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->running;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs report their own failures: anything that escapes is a fault.
      report_unexpected("async job", describe_current_exception());
    }
    job = nullptr;  // release what the job holds before counting it done
    lock.lock();
    --state->running;
    if (state->queue.empty() && state->running == 0) state->drained.notify_all();
  }
}

void AsyncRuntime::wait_idle() {
  std::unique_lock lock(state_->mutex);
  state_->drained.wait(lock, [&] { return state_->queue.empty() && state_->running == 0; });
}

std::size_t AsyncRuntime::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t AsyncRuntime::idle_thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

}  // namespace qv
