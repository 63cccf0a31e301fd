/*
 * Arms an engine's shared deadline afresh, as each engine creation and each call does before
 * running.
 */
#include "engine/engine_limits.hpp"

namespace qv::engine {

std::chrono::steady_clock::time_point arm_engine_deadline(EngineDeadline& deadline) {
  const auto now = std::chrono::steady_clock::now();
  // With the default 1000 ms budget, arming at time t sets the instant to t + 1000 ms.
  deadline.instant.store(now + deadline.budget, std::memory_order_relaxed);
  return now;
}

}  // namespace qv::engine
