#pragma once
// Threads that nobody joins. Such a thread keeps alive whatever it uses (it
// holds shared handles, never a pointer into its starter's stack); src/THREADS.md
// says which ones the app starts.
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fatal.hpp"

namespace qv {

// What the process says when it ends because a thread could not start.
inline constexpr std::string_view kThreadStartFailure = "failed to spawn thread";

// Runs `body(args...)` on a new thread (default stack, no name) and lets it
// go. False when the system gives no thread; `body` is gone either way.
template <typename F, typename... Args>
bool try_start_detached(F&& body, Args&&... args) {
  try {
    std::thread(std::forward<F>(body), std::forward<Args>(args)...).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The same, for threads the app cannot go on without: when none starts, the
// process ends with kThreadStartFailure.
template <typename F, typename... Args>
void start_detached(F&& body, Args&&... args) {
  if (!try_start_detached(std::forward<F>(body), std::forward<Args>(args)...)) fatal(kThreadStartFailure);
}

}  // namespace qv
