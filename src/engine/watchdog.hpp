#pragma once
// Internal to src/engine: the watchdog, one thread for the process that stops
// calls past their deadline and asks running calls to check their memory.
//
// Each thread runtime has a slot telling the earliest deadline of its running
// calls; the watchdog requests an urgent interrupt once it has passed, and a
// can-wait interrupt every 10 ms while a call runs (memory polling; regexp
// code ignores those, so a long regexp is not restarted by polls).
//
// A call arms and disarms its slot without the watchdog's lock. The slot's
// thread stores its deadline, then reads when the watchdog plans to wake; the
// watchdog publishes that plan, then reads every slot again before it sleeps.
// Both sides' operations are sequentially consistent, so at least one of them
// sees the other's store: the watchdog sees the new deadline, or the thread
// sees the plan and wakes the watchdog when it must act before it.
#include <jsapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::engine::detail {

using Clock = std::chrono::steady_clock;

// How often the watchdog asks a running call to check its memory.
inline constexpr std::chrono::milliseconds kMemoryPollInterval{10};

struct WatchSlot {
  JSContext* cx = nullptr;
  // Written by the slot's thread: the earliest deadline of its running calls
  // (max(): no call runs), and when the outermost of them began.
  std::atomic<Clock::time_point> earliest{Clock::time_point::max()};
  std::atomic<Clock::time_point> since{};
  // The watchdog's own, under its lock: the start and deadline it last saw,
  // and when it next polls and next requests an urgent interrupt.
  Clock::time_point seen_since{};
  Clock::time_point seen_earliest = Clock::time_point::max();
  Clock::time_point next_poll{};
  Clock::time_point next_urgent{};
};

class Watchdog {
 public:
  void start();
  void stop();

  void add(WatchSlot* slot);
  // After this returns the watchdog no longer touches the slot's context.
  void remove(WatchSlot* slot);

  // The slot's thread: the earliest deadline of its running calls, and when
  // the outermost of them began (`first`: it begins now). Wakes the watchdog
  // only when it now has to act before it planned to, so that a run of short
  // calls does not wake it at all.
  void arm(WatchSlot* slot, Clock::time_point since, Clock::time_point earliest, bool first);

  // The slot's thread: no call runs. An interrupt the watchdog requests from
  // what it read before is harmless: the interrupt callback reads the frames.
  // Nothing to wake for, so no ordering with the plan is needed.
  void disarm(WatchSlot* slot) { slot->earliest.store(Clock::time_point::max(), std::memory_order_release); }

 private:
  void run();
  // Requests the interrupts that are due; returns when to look again.
  Clock::time_point scan(Clock::time_point now);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<WatchSlot*> slots_;
  // When the sleeping watchdog will wake next (min() while it is awake).
  std::atomic<Clock::time_point> planned_wake_{Clock::time_point::min()};
  bool stop_ = false;
  std::thread thread_;
};

// The process's watchdog (started by process_init, stopped by
// process_shutdown). Never destroyed: threads may still hold contexts while
// static destructors run at exit.
Watchdog& watchdog();

}  // namespace qv::engine::detail
