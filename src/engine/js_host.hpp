#pragma once
// Internal to src/engine: the per-thread JavaScript context, and the per-call
// frame that carries a call's deadline and memory limit to the context's
// interrupt handler, which stops the call once its deadline has passed or its
// memory use is over the limit (the watchdog asks for the interrupts).
//
// One context per thread, created lazily and destroyed when the thread exits;
// the main thread's context is the root one (created by process_init) whose
// runtime every other context shares as its parent.
#include <jsapi.h>
#include <js/Promise.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fatal.hpp"
#include "engine/memory_account.hpp"
#include "engine/watchdog.hpp"
#include "engine/engine_limits.hpp"

namespace qv::engine::detail {

// Fatal errors end the process through the one shared handler, which raises
// SIGABRT itself (libmozjs exports its own abort() that faults instead).
using qv::fatal;

// Why the watchdog stopped a call (a call that ends without an exception and
// without a reason was stopped by the engine itself).
enum class StopReason { None, Deadline, Memory };

// One running operation on an engine: pushed on its thread's frame stack for
// the operation's length. The interrupt callback reads every frame.
struct CallFrame {
  EngineDeadline* deadline = nullptr;
  // The engine's global (its zone is the one measured); null until it exists.
  JS::PersistentRootedObject* global = nullptr;
  std::size_t memory_limit = kEngineMemoryLimit;
  // What the engine's allocations are charged to (nullptr: not charged).
  MemoryAccount* account = nullptr;
  // The frame narrowed the thread's GC heap cap.
  bool narrowed_heap_cap = false;
  Clock::time_point started{};
  StopReason stopped = StopReason::None;
  // A script tried to queue a promise job (await, .then): the call fails.
  bool promise_job_refused = false;
  // Walk the zone at the end of the call whatever its length (the engine was
  // over its limit when its last call ended).
  bool force_walk = false;
  // The thread runtime's GC heap and the engine's zone when the call began.
  std::uint64_t runtime_bytes_at_start = 0;
  std::uint64_t zone_bytes_at_start = 0;
  // Memory-walk bookkeeping (the walk takes at most a tenth of the call).
  Clock::duration walk_time{};
  Clock::time_point last_walk{};
};

class ThreadRuntime;

// Pushes a frame for the current scope and tells the watchdog its deadline;
// gives the frame's scripts their own stack quota below this point and charges
// the thread's allocations to the frame's account. `started` is when the
// operation began: the instant its deadline was armed (one clock reading
// serves both).
class FrameScope {
 public:
  FrameScope(ThreadRuntime& runtime, CallFrame& frame, Clock::time_point started);
  ~FrameScope();
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  ThreadRuntime& runtime_;
  CallFrame& frame_;
  std::uintptr_t saved_stack_limit_;
  std::optional<ChargeScope> charge_;
};

// The JavaScript context of one thread.
class ThreadRuntime {
 public:
  // The calling thread's runtime; nullptr before the thread's first engine
  // (see thread_runtime in engine_process.hpp, which creates it).
  static ThreadRuntime* on_this_thread();
  // A context for the calling thread, which has none; nullptr, with the
  // reason in `why`, when the thread's stack is too small for an engine or
  // the context cannot be created. `counted`: the context counts among
  // worker_contexts() (the compiled-script cache's thread's does not: the
  // cache ends that thread itself at process shutdown).
  static ThreadRuntime* create_worker(std::string& why, bool counted = true);
  // The root context on the calling thread, at process start (fatal when it
  // cannot be created), and its end at process shutdown.
  static ThreadRuntime* create_root();
  static void destroy_root();
  // The root context (nullptr outside process_init..process_shutdown), and
  // how many other threads hold a counted context.
  static ThreadRuntime* root();
  static int worker_contexts();

  JSContext* cx() const { return cx_; }
  std::thread::id owner() const { return owner_; }

  // Engine bookkeeping: the thread's GC heap cap follows the live engines'
  // limits; dropping the last engine collects the thread's garbage (see
  // engine_removed).
  void engine_added(std::size_t memory_limit);
  // `dropped_bytes`: what the dropped engine held (its zone's GC heap and its
  // charged bytes), garbage now; `charged_peak`: the most it had charged at
  // once.
  void engine_removed(std::size_t memory_limit, std::size_t dropped_bytes, std::size_t charged_peak);

  // Frame stack (own thread only).
  void push(CallFrame& frame);
  void pop(CallFrame& frame);
  CallFrame* top() const { return frames_.empty() ? nullptr : frames_.back(); }
  // No live engine and no running call.
  bool idle() const { return live_engines_ == 0 && frames_.empty(); }

  // The interrupt callback's work: false stops the running script.
  bool on_interrupt();

  // The memory check of a poll, run once more when a call has returned: one
  // large allocation followed by a quick return is otherwise never polled.
  // True (and the frame marked) when the engine is over its limit.
  bool over_memory_limit_now(CallFrame& frame);

  // Script stack: the lowest address scripts may use when their frames start
  // at `from` (a native stack address of the calling host code). Returns the
  // limit in force before, for restore_stack_limit.
  std::uintptr_t set_script_stack(std::uintptr_t from);
  void restore_stack_limit(std::uintptr_t limit);

  // Before a frame's scripts run: collects the engine's zone when its charged
  // bytes grew by a step since the last collection (garbage of earlier calls),
  // and gives the allocator the frame's limits.
  ChargeLimits prepare_charges(CallFrame& frame);
  // After a frame: the GC heap cap it narrowed is restored.
  void end_charges(CallFrame& frame);

  // Garbage collection on this thread's runtime began or ended.
  void on_collection(bool begins);

  ~ThreadRuntime();

 private:
  explicit ThreadRuntime(bool root);
  bool init();
  void update_heap_cap();
  void set_max_bytes(std::uint64_t bytes);
  void notify_watchdog(bool first);
  // A memory judgement: Undecided when the figures could not be settled
  // before the running calls' deadline (the call is then stopped at it).
  enum class Verdict { Within, Over, Undecided };
  // Judges the frame's engine and stops the call (the frame marked) when it
  // is over its limit, or when the judgement needed its deadline's time.
  bool stop_if_over(CallFrame& frame, Clock::time_point now);
  bool memory_over_limit(CallFrame& frame, Clock::time_point now);
  Verdict charged_over_limit(CallFrame& frame);
  bool allocated_a_step(const CallFrame& frame) const;
  // The earliest deadline of the thread's running calls (max: none).
  Clock::time_point earliest_deadline() const;
  // Collects the frame's zone and settles (below); false, without
  // collecting, once the running calls' deadline has passed.
  bool collect_engine_zone(CallFrame& frame);
  // A non-incremental collection of the zones prepared for it, then a wait
  // until the frees it handed to helper threads are done, at most until
  // `until`: false when they were not done by then.
  bool collect_and_settle(JS::GCOptions options, Clock::time_point until);
  void set_stack_limit(std::uintptr_t limit);

  // The engine's memory: its charged bytes, the GC heap of its own zone, and
  // what the rest of the thread's GC heap grew by during the call (the atoms
  // its strings and property names became).
  struct MemoryUse {
    std::int64_t charged = 0;
    std::int64_t zone = 0;
    std::int64_t outside = 0;
    // The thread runtime's GC heap when measured (-1: not read).
    std::int64_t runtime = -1;
    std::int64_t total() const { return charged + zone + outside; }
  };
  MemoryUse measure(CallFrame& frame);
  ChargeLimits limits_for(const CallFrame& frame, const MemoryUse& use) const;

  bool root_;
  bool counted_ = false;
  JSContext* cx_ = nullptr;
  std::thread::id owner_;
  std::vector<CallFrame*> frames_;
  std::size_t live_engines_ = 0;
  std::size_t live_limit_sum_ = 0;
  // What engines dropped since the last full collection held.
  std::size_t dropped_bytes_ = 0;
  // The charged peaks of the engines dropped since the thread's free pages
  // last went back to the system: at least what it holds free now.
  std::size_t unreturned_peaks_ = 0;
  std::uint64_t base_heap_bytes_ = 0;
  std::uint64_t heap_cap_ = 0;
  // The GC heap cap last given to the engine.
  std::uint64_t max_bytes_ = 0;
  Clock::time_point last_memory_check_{};
  // Native stack: the thread's lowest usable address and the engine's stack
  // base (the quota counts down from it).
  std::uintptr_t stack_low_ = 0;
  std::uintptr_t stack_base_ = 0;
  int collecting_ = 0;
  std::unique_ptr<JS::JobQueue> job_queue_;
  WatchSlot* slot_ = nullptr;
};

// Host code that runs inside an engine call (host functions, the result
// writer): its allocations are neither charged nor refused.
using HostAllocationScope = UnchargedScope;

// The thread-local frame that a refused promise job is charged to.
CallFrame* current_frame();

}  // namespace qv::engine::detail
