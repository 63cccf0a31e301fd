#include "engine/watchdog.hpp"

#include <js/Interrupt.h>

#include <algorithm>

namespace qv::engine::detail {

namespace {

using namespace std::chrono_literals;

// How long after an expired deadline the watchdog asks again should the first
// request be missed.
constexpr auto kDeadlineRetry = 20ms;

}  // namespace

static_assert(std::atomic<Clock::time_point>::is_always_lock_free);

Watchdog& watchdog() {
  static Watchdog* w = new Watchdog();
  return *w;
}

void Watchdog::start() { thread_ = std::thread([this] { run(); }); }

void Watchdog::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::add(WatchSlot* slot) {
  std::lock_guard lock(mutex_);
  slots_.push_back(slot);
}

void Watchdog::remove(WatchSlot* slot) {
  std::lock_guard lock(mutex_);
  slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
}

void Watchdog::arm(WatchSlot* slot, Clock::time_point since, Clock::time_point earliest, bool first) {
  if (first) slot->since.store(since, std::memory_order_relaxed);
  slot->earliest.store(earliest);
  const auto need = first ? std::min(earliest, since + kMemoryPollInterval) : earliest;
  if (need < planned_wake_.load()) {
    // Taken once the watchdog waits (it holds the lock otherwise), so that
    // the notification cannot fall before its wait.
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
  }
}

void Watchdog::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const auto wake = scan(Clock::now());
    planned_wake_.store(wake);
    // A slot armed after the scan read it, while the watchdog was still
    // published as awake, did not wake it: read the slots again.
    if (scan(Clock::now()) < wake) {
      planned_wake_.store(Clock::time_point::min());
      continue;
    }
    if (wake == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, wake);
    }
    planned_wake_.store(Clock::time_point::min());
  }
}

Clock::time_point Watchdog::scan(Clock::time_point now) {
  auto wake = Clock::time_point::max();
  for (WatchSlot* s : slots_) {
    const auto earliest = s->earliest.load();
    const auto since = s->since.load(std::memory_order_relaxed);
    if (since != s->seen_since) {
      // A call began since the last look: its first poll is due 10 ms
      // after its start. Calls that come and go between two looks keep
      // the watchdog waking every 10 ms rather than each waking it.
      s->seen_since = since;
      s->next_poll = since + kMemoryPollInterval;
      if (earliest == Clock::time_point::max()) wake = std::min(wake, now + kMemoryPollInterval);
    }
    if (earliest == Clock::time_point::max()) continue;
    if (earliest != s->seen_earliest) {
      s->seen_earliest = earliest;
      s->next_urgent = earliest;
    }
    if (now >= earliest) {
      if (now >= s->next_urgent) {
        JS_RequestInterruptCallback(s->cx);
        s->next_urgent = now + kDeadlineRetry;
      }
      wake = std::min(wake, s->next_urgent);
    } else {
      wake = std::min(wake, earliest);
    }
    if (now >= s->next_poll) {
      JS_RequestInterruptCallbackCanWait(s->cx);
      s->next_poll = now + kMemoryPollInterval;
    }
    wake = std::min(wake, s->next_poll);
  }
  return wake;
}

}  // namespace qv::engine::detail
