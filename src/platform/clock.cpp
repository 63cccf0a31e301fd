#include "platform/clock.hpp"

#include <time.h>

namespace qv {

std::int64_t SystemClock::wall_now_ms() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

void sleep_on(const Clock& clock, std::chrono::milliseconds d) {
  // Nothing notifies this condition: the wait ends at the clock's deadline.
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  clock.wait_until(cv, lock, clock.steady_now() + d, [] { return false; });
}

}  // namespace qv
