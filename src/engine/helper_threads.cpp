#include "engine/helper_threads.hpp"

#include <jstypes.h>
#include <js/HelperThreadAPI.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/detached_thread.hpp"
#include "base/fatal.hpp"

namespace qv::engine::detail {

namespace {

// The stack the engine library gives its own helper threads; it sets the
// quota of the work it runs from this figure.
constexpr std::size_t kHelperStackSize = 2 * 1024 * 1024;

// Never destroyed: the threads may still run while static destructors do.
struct Pool {
  std::mutex mutex;
  // Tells the threads that work was handed out or that they must end.
  std::condition_variable work;
  // Tells waiters that nothing is queued or running any more.
  std::condition_variable idle;
  // Pieces of work the library handed out and no thread has taken yet, and
  // those running now.
  std::size_t queued = 0;
  std::size_t running = 0;
  bool stopping = false;
  std::vector<pthread_t> threads;
};

Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

// Called by the library, with its own lock held, each time it has work for
// one more thread: counts it and wakes a thread; nothing else.
void dispatch(JS::DispatchReason) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    ++p.queued;
  }
  p.work.notify_one();
}

void* run_helper(void*) {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  for (;;) {
    p.work.wait(lock, [&] { return p.stopping || p.queued > 0; });
    if (p.stopping) return nullptr;
    --p.queued;
    ++p.running;
    lock.unlock();
    // Runs the library's most urgent piece of work; a thread that finishes
    // one while more is waiting hands it out again (dispatch) before this
    // returns, so the pool is never idle while the library has work.
    JS::RunHelperThreadTask();
    lock.lock();
    --p.running;
    if (p.queued == 0 && p.running == 0) p.idle.notify_all();
  }
}

// Processors in the process's affinity mask (the machine's when it cannot
// be read).
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

void start_helper_threads() {
  Pool& p = pool();
  // One per processor the process may use: more would only take turns on
  // them, and delay the work an engine thread waits for.
  const std::size_t count = std::max<std::size_t>(2, usable_processors());
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) fatal(kThreadStartFailure);
  pthread_attr_setstacksize(&attr, kHelperStackSize);
  {
    std::lock_guard lock(p.mutex);
    for (std::size_t i = 0; i < count; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, &attr, run_helper, nullptr) != 0) fatal(kThreadStartFailure);
      p.threads.push_back(thread);
    }
  }
  pthread_attr_destroy(&attr);
  JS::SetHelperThreadTaskCallback(dispatch, count, kHelperStackSize);
}

bool wait_for_helper_threads(std::chrono::steady_clock::time_point until) {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  return p.idle.wait_until(lock, until, [&] { return p.queued == 0 && p.running == 0; });
}

void stop_helper_threads() {
  Pool& p = pool();
  std::vector<pthread_t> threads;
  {
    std::lock_guard lock(p.mutex);
    p.stopping = true;
    threads.swap(p.threads);
  }
  p.work.notify_all();
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
}

}  // namespace qv::engine::detail
