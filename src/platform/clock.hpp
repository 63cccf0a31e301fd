#pragma once
// Injectable clocks: durations are monotonic, instants shown to pages are wall
// clock (milliseconds since 1970). Tests swap in a manual clock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qv {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual std::int64_t wall_now_ms() const = 0;

  // Waits on `cv` (with `lock` held) until `pred` holds or this clock reaches
  // `deadline`; answers pred(). Deadlines are in this clock's steady time, so a
  // manual clock makes waits end when a test advances it.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          SteadyTime deadline, const std::function<bool()>& pred) const {
    return cv.wait_until(lock, deadline, pred);
  }
};

// The real clocks (CLOCK_MONOTONIC and CLOCK_REALTIME).
class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_now_ms() const override;
};

Clock& system_clock();

// Sleeps `d` on `clock`: a manual clock ends the sleep only when a test moves
// it past now + `d`, so polling loops run on the test's time.
void sleep_on(const Clock& clock, std::chrono::milliseconds d);

}  // namespace qv
