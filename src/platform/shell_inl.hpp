/*
 * Runs a function on the UI thread for a caller on any thread and blocks until its result arrives
 * or a deadline passes. A caller already on the UI thread runs it inline. Otherwise a shared
 * mutex-guarded slot carries the value back.
 */
#pragma once
// Template bodies of shell.hpp.
#include <condition_variable>
#include <mutex>

namespace qv::shell {

template <typename T>
std::optional<T> call_on_ui(Shell& shell, std::function<T()> fn, Clock::SteadyTime deadline) {
  if (shell.is_ui_thread()) return fn();
  // One-shot channel; the posted closure may outlive this wait.
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  if (!shell.post([slot, fn = std::move(fn)]() {
        T v = fn();
        std::lock_guard<std::mutex> g(slot->m);
        slot->value.emplace(std::move(v));
        slot->cv.notify_all();
      })) {
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(slot->m);
  // The predicate covers spurious wakeups and a value stored before the wait starts. After a
  // timeout, fn may still run later and its result is dropped.
  if (!shell.clock().wait_until(slot->cv, lock, deadline, [&] { return slot->value.has_value(); })) {
    return std::nullopt;
  }
  return std::move(slot->value);
}

}  // namespace qv::shell
