#pragma once
// Internal to src/engine: the per-thread JavaScript context, the per-call frame
// that carries a call's deadline and memory limit, and the watchdog that stops
// a call once its deadline has passed or its memory use is over the limit.
//
// One context per thread, created lazily and destroyed when the thread exits;
// the main thread's context is the root one (created by process_init) whose
// runtime every other context shares as its parent.
#include <jsapi.h>
#include <js/Promise.h>
#include <js/experimental/JSStencil.h>
#include <mozilla/RefPtr.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fatal.hpp"
#include "engine/recipe_engine.hpp"

namespace qv::engine::detail {

using Clock = std::chrono::steady_clock;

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

// Pushes a frame for the current scope and tells the watchdog its deadline.
class FrameScope {
 public:
  FrameScope(ThreadRuntime& runtime, CallFrame& frame);
  ~FrameScope();
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  ThreadRuntime& runtime_;
  CallFrame& frame_;
  std::size_t saved_ceiling_;
};

// The JavaScript context of one thread.
class ThreadRuntime {
 public:
  // The calling thread's runtime, created on first use; nullptr when the
  // context cannot be created. Fatal before process_init on a thread other
  // than the main one.
  static ThreadRuntime* current();

  JSContext* cx() const { return cx_; }
  std::thread::id owner() const { return owner_; }

  // Engine bookkeeping: the thread's GC heap cap follows the live engines'
  // limits; the last engine dropped returns the thread's memory.
  void engine_added(std::size_t memory_limit);
  void engine_removed(std::size_t memory_limit);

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

  ~ThreadRuntime();

 private:
  friend void create_root_runtime();
  friend void destroy_root_runtime();
  friend void at_process_exit(int, void*);
  explicit ThreadRuntime(bool root);
  bool init();
  void update_heap_cap();
  void notify_watchdog();
  bool memory_over_limit(CallFrame& frame, Clock::time_point now);

  bool root_;
  JSContext* cx_ = nullptr;
  std::thread::id owner_;
  std::vector<CallFrame*> frames_;
  std::size_t live_engines_ = 0;
  std::size_t live_limit_sum_ = 0;
  std::uint64_t base_heap_bytes_ = 0;
  std::uint64_t heap_cap_ = 0;
  Clock::time_point last_memory_check_{};
  std::unique_ptr<JS::JobQueue> job_queue_;
  struct WatchSlot* slot_ = nullptr;
};

// Lifts the refusal for host code that runs inside an engine call (host
// functions, the result writer): its allocations fail by exception, which
// must not unwind through the engine's frames.
class HostAllocationScope {
 public:
  HostAllocationScope();
  ~HostAllocationScope();
  HostAllocationScope(const HostAllocationScope&) = delete;
  HostAllocationScope& operator=(const HostAllocationScope&) = delete;

 private:
  std::size_t saved_;
};

// The thread-local frame that a refused promise job is charged to.
CallFrame* current_frame();

// Compiled forms of the packaged scripts, shared by every engine on every
// thread (a stencil holds no engine state). Keyed by the text's address: only
// texts of process lifetime are cached. Released at process shutdown.
RefPtr<JS::Stencil> cached_stencil(const char* text);
void cache_stencil(const char* text, RefPtr<JS::Stencil> stencil);

}  // namespace qv::engine::detail
