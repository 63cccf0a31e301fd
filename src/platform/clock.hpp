#pragma once
// Injectable clocks: durations are monotonic, instants shown to pages are wall
// clock (milliseconds since 1970). Tests swap in a manual clock.
#include <chrono>
#include <cstdint>

namespace qv {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual std::int64_t wall_now_ms() const = 0;
};

// The real clocks (CLOCK_MONOTONIC and CLOCK_REALTIME).
class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_now_ms() const override;
};

Clock& system_clock();

}  // namespace qv
