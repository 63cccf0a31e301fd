#pragma once
// Template bodies of shell.hpp.
#include <future>

namespace qv::shell {

template <typename T>
std::optional<T> call_on_ui(Shell& shell, std::function<T()> fn, Clock::SteadyTime deadline) {
  if (shell.is_ui_thread()) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if (!shell.post([promise, fn = std::move(fn)]() { promise->set_value(fn()); })) {
    return std::nullopt;
  }
  auto left = deadline - shell.clock().steady_now();
  if (left < std::chrono::steady_clock::duration::zero()) left = std::chrono::steady_clock::duration::zero();
  if (future.wait_for(left) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace qv::shell
