#pragma once
// The limits every engine runs under (time per call, memory, native stack),
// the names its scripts and arguments are read under, and the deadline one
// engine and its running calls share.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace qv::engine {

// Time a script may run from the moment the deadline is armed, unless the
// engine was built with another budget.
inline constexpr std::chrono::milliseconds ENGINE_CALL_BUDGET{1000};
// Memory one engine may hold (its GC heap and what its objects own).
inline constexpr std::size_t kEngineMemoryLimit = 33'554'432;
// Native stack available to script execution.
inline constexpr std::size_t kEngineMaxStackSize = 524'288;
// File name of every evaluated script.
inline constexpr std::string_view kScriptFileName = "eval_script";
// Source name under which every call argument's JSON text is parsed.
inline constexpr std::string_view kArgumentSourceName = "<input>";

// How an engine is built. The app builds every engine with the defaults.
struct EngineOptions {
  // Time the creation, and then each call, may run.
  std::chrono::milliseconds call_budget = ENGINE_CALL_BUDGET;
};

// One monotonic instant, shared by an engine (which re-arms it) and the
// interrupt handler of its running calls (which reads it), and the engine's
// budget, fixed when the engine is built.
struct EngineDeadline {
  explicit EngineDeadline(std::chrono::milliseconds budget) : budget(budget) {}

  const std::chrono::milliseconds budget;
  std::atomic<std::chrono::steady_clock::time_point> instant{};
};

// Sets the deadline to now + its budget; returns that now.
std::chrono::steady_clock::time_point arm_engine_deadline(EngineDeadline& deadline);

}  // namespace qv::engine
