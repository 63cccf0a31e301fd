#include "engine/js_host.hpp"
#include "engine/engine_process.hpp"

#include <js/BuildId.h>
#include <js/Context.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/MemoryMetrics.h>
#include <js/Promise.h>
#include <js/Stack.h>
#include <jsfriendapi.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <mutex>

// The engine library's allocator size query (declared here rather than through
// mozalloc.h, whose inline operator new replacements must not leak into this
// file).
extern "C" size_t moz_malloc_usable_size(void* ptr);

namespace qv::engine::detail {

namespace {

using namespace std::chrono_literals;

// How often the watchdog asks a running call to check its memory, and how long
// after an expired deadline it asks again should the first request be missed.
constexpr auto kMemoryPollInterval = 10ms;
constexpr auto kWalkInterval = 20ms;
constexpr auto kDeadlineRetry = 20ms;
// Native stack below a script's stack quota for host code that scripts call
// (the codecs) and for the engine's own work past a script's limit (reporting
// the overflow), and unused stack at the end of a thread's stack.
constexpr std::size_t kHostStackReserve = 128 * 1024;
constexpr std::size_t kStackGuardMargin = 64 * 1024;
// The smallest thread stack an engine is built on: the host reserve, the
// guard and 64 KiB for the scripts.
constexpr std::size_t kMinThreadStack = kHostStackReserve + kStackGuardMargin + 64 * 1024;
// Runs of a function (or loop iterations) before it enters the baseline
// interpreter, before it is compiled to machine code, and before the
// optimising compiler takes it.
constexpr std::uint32_t kBaselineJitWarmUp = 10'000;
constexpr std::uint32_t kBaselineInterpreterWarmUp = kBaselineJitWarmUp;
constexpr std::uint32_t kIonWarmUp = 20'000;
constexpr std::uint64_t kHeapCapSlack = 2 * 1024 * 1024;
// GC heap (over the thread's own) above which dropping the thread's last
// engine returns every freed page at once.
constexpr std::uint64_t kShrinkAbove = 4 * 1024 * 1024;
// An engine's charged bytes may pass its limit by this much for one block
// while garbage from before may still be counted; the next check (a
// collection first) ends the call if the engine really holds more.
constexpr std::int64_t kAdmitSlack = 16 * 1024 * 1024;
// How far a call's GC heap may pass its engine's limit before the engine
// itself refuses more.
constexpr std::uint64_t kCallHeapSlack = 8 * 1024 * 1024;
// How long a call waits, before it runs, for the frees of the last call's
// garbage that the engine handed to a helper thread.
constexpr auto kHelperFreeWait = 100ms;

bool build_id(JS::BuildIdCharVector* id) {
  static const char kId[] = "3vek-engine-mozjs102";
  return id->append(kId, sizeof(kId) - 1);
}

bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// The lowest and highest address of the calling thread's stack (0, 0 when
// unknown).
std::pair<std::uintptr_t, std::uintptr_t> thread_stack_bounds() {
  pthread_attr_t attr;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
  }
  auto l = reinterpret_cast<std::uintptr_t>(low);
  return {l, l + size};
}

// The engine's quota counts down from its own idea of the stack base, which is
// near the top of the thread's stack. Outside calls the engine may use the
// whole stack but the guard margin.
std::size_t thread_quota(std::uintptr_t low, std::uintptr_t high) {
  std::size_t size = high - low;
  if (low == 0 || size <= kStackGuardMargin * 2) return kEngineMaxStackSize;
  return size - kStackGuardMargin;
}

// Promise jobs never run in an engine: queuing one (an await, a .then) is
// refused and charged to the running call, which then fails.
class RefusingJobQueue final : public JS::JobQueue {
 public:
  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject, JS::HandleObject,
                         JS::HandleObject) override {
    if (CallFrame* frame = current_frame()) frame->promise_job_refused = true;
    JS_ReportErrorASCII(cx, "promise jobs are not supported");
    return false;
  }
  void runJobs(JSContext*) override {}
  bool empty() const override { return true; }

 private:
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override {
    return js::MakeUnique<SavedJobQueue>();
  }
};

bool interrupt_callback(JSContext* cx);
void gc_slice_callback(JSContext* cx, JS::GCProgress progress, const JS::GCDescription& desc);
void nursery_callback(JSContext* cx, JS::GCNurseryProgress progress, JS::GCReason reason);

std::size_t usable_size(const void* p) { return moz_malloc_usable_size(const_cast<void*>(p)); }

}  // namespace

// ---------------------------------------------------------------------------
// Watchdog: one thread for the process. Each thread runtime has a slot telling
// the earliest deadline of its running calls; the watchdog requests an urgent
// interrupt once it has passed, and a can-wait interrupt every 10 ms while a
// call runs (memory polling; regexp code ignores those, so a long regexp is
// not restarted by polls).
//
// A call arms and disarms its slot without the watchdog's lock. The slot's
// thread stores its deadline, then reads when the watchdog plans to wake; the
// watchdog publishes that plan, then reads every slot again before it sleeps.
// Both sides' operations are sequentially consistent, so at least one of them
// sees the other's store: the watchdog sees the new deadline, or the thread
// sees the plan and wakes the watchdog when it must act before it.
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
static_assert(std::atomic<Clock::time_point>::is_always_lock_free);

namespace {

class Watchdog {
 public:
  void start() { thread_ = std::thread([this] { run(); }); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void add(WatchSlot* slot) {
    std::lock_guard lock(mutex_);
    slots_.push_back(slot);
  }

  // After this returns the watchdog no longer touches the slot's context.
  void remove(WatchSlot* slot) {
    std::lock_guard lock(mutex_);
    slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
  }

  // The slot's thread: the earliest deadline of its running calls, and when
  // the outermost of them began (`first`: it begins now). Wakes the watchdog
  // only when it now has to act before it planned to, so that a run of short
  // calls does not wake it at all.
  void arm(WatchSlot* slot, Clock::time_point since, Clock::time_point earliest, bool first) {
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

  // The slot's thread: no call runs. An interrupt the watchdog requests from
  // what it read before is harmless: the interrupt callback reads the frames.
  // Nothing to wake for, so no ordering with the plan is needed.
  void disarm(WatchSlot* slot) { slot->earliest.store(Clock::time_point::max(), std::memory_order_release); }

 private:
  void run() {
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

  // Requests the interrupts that are due; returns when to look again.
  Clock::time_point scan(Clock::time_point now) {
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

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<WatchSlot*> slots_;
  // When the sleeping watchdog will wake next (min() while it is awake).
  std::atomic<Clock::time_point> planned_wake_{Clock::time_point::min()};
  bool stop_ = false;
  std::thread thread_;
};

// Process-wide state. Never destroyed: threads may still hold contexts while
// static destructors run at exit.
struct Process {
  std::mutex mutex;
  bool initialised = false;
  bool shut_down = false;
  std::thread::id root_thread;
  JSRuntime* root_runtime = nullptr;
  ThreadRuntime* root = nullptr;
  std::atomic<int> worker_contexts{0};
  Watchdog watchdog;
  std::mutex stencil_mutex;
  std::vector<std::pair<const char*, RefPtr<JS::Stencil>>> stencils;
};

Process& process() {
  static Process* p = new Process();
  return *p;
}

// The calling thread's runtime. The holder destroys a worker's context when
// the thread exits; the root context is destroyed only by process_shutdown.
struct RuntimeHolder {
  ThreadRuntime* runtime = nullptr;
  ~RuntimeHolder() {
    if (runtime && runtime != process().root) delete runtime;
  }
};
thread_local RuntimeHolder t_holder;

}  // namespace

RefPtr<JS::Stencil> cached_stencil(const char* text) {
  Process& p = process();
  std::lock_guard lock(p.stencil_mutex);
  for (auto& [key, stencil] : p.stencils) {
    if (key == text) return stencil;
  }
  return nullptr;
}

void cache_stencil(const char* text, RefPtr<JS::Stencil> stencil) {
  Process& p = process();
  std::lock_guard lock(p.stencil_mutex);
  for (auto& entry : p.stencils) {
    if (entry.first == text) return;
  }
  p.stencils.emplace_back(text, std::move(stencil));
}

CallFrame* current_frame() {
  ThreadRuntime* rt = t_holder.runtime;
  return rt ? rt->top() : nullptr;
}

// ---------------------------------------------------------------------------

ThreadRuntime::ThreadRuntime(bool root) : root_(root), owner_(std::this_thread::get_id()) {}

bool ThreadRuntime::init() {
  Process& p = process();
  cx_ = root_ ? JS_NewContext(JS::DefaultHeapMaxBytes)
              : JS_NewContext(JS::DefaultHeapMaxBytes, p.root_runtime);
  if (!cx_) return false;
  // Must come before any code runs on the context. Each call then sets its
  // scripts' own quota (set_script_stack); the engine's stack base follows
  // from the limit this quota gives.
  auto [low, high] = thread_stack_bounds();
  const std::size_t quota = thread_quota(low, high);
  JS_SetNativeStackQuota(cx_, quota);
  stack_base_ = JS::RootingContext::get(cx_)->nativeStackLimit[JS::StackForSystemCode] + quota - 1;
  stack_low_ = low != 0 ? low : stack_base_ - quota;
  // With the default period, after one out-of-memory every allocation fails
  // at once for a minute because no last-ditch GC runs.
  JS_SetGCParameter(cx_, JSGC_MIN_LAST_DITCH_GC_PERIOD, 0);
  if (!JS::InitSelfHostedCode(cx_)) {
    JS_DestroyContext(cx_);
    cx_ = nullptr;
    return false;
  }
  JS::SetGCSliceCallback(cx_, gc_slice_callback);
  JS::SetGCNurseryCollectionCallback(cx_, nursery_callback);
  job_queue_ = std::make_unique<RefusingJobQueue>();
  JS::SetJobQueue(cx_, job_queue_.get());
  if (!JS_AddInterruptCallback(cx_, interrupt_callback)) {
    JS_DestroyContext(cx_);
    cx_ = nullptr;
    return false;
  }
  base_heap_bytes_ = JS_GetGCParameter(cx_, JSGC_BYTES);
  update_heap_cap();
  slot_ = new WatchSlot();
  slot_->cx = cx_;
  p.watchdog.add(slot_);
  return true;
}

ThreadRuntime::~ThreadRuntime() {
  if (!cx_) return;
  if (std::this_thread::get_id() != owner_) fatal("JavaScript context destroyed on a thread that does not own it");
  if (live_engines_ != 0) fatal("a thread exited while it still held JavaScript engines");
  process().watchdog.remove(slot_);
  delete slot_;
  slot_ = nullptr;
  JS_DestroyContext(cx_);
  cx_ = nullptr;
  if (!root_) process().worker_contexts.fetch_sub(1);
}

ThreadRuntime* ThreadRuntime::current(std::string& why) {
  if (t_holder.runtime) return t_holder.runtime;
  Process& p = process();
  {
    std::unique_lock lock(p.mutex);
    if (p.shut_down) fatal("JavaScript engine used after process shutdown");
    if (!p.initialised) {
      if (!is_main_thread()) fatal("JavaScript engine used before engine::process_init");
      lock.unlock();
      process_init();
      return t_holder.runtime;
    }
  }
  // Host frames below the scripts' quota and the guard at the stack's end
  // leave a small stack no room for scripts at all.
  if (auto [low, high] = thread_stack_bounds(); low != 0 && high - low < kMinThreadStack) {
    why = "the thread's stack is too small for an engine";
    return nullptr;
  }
  auto* rt = new ThreadRuntime(false);
  if (!rt->init()) {
    delete rt;
    why = "no JavaScript context could be made on this thread";
    return nullptr;
  }
  p.worker_contexts.fetch_add(1);
  t_holder.runtime = rt;
  return rt;
}

void ThreadRuntime::update_heap_cap() {
  // The GC heap cap covers the whole thread runtime: room for every live
  // engine's limit with a quarter on top, so that one engine's own check
  // (below) fires before the runtime's.
  std::uint64_t cap = base_heap_bytes_ + kHeapCapSlack + live_limit_sum_ + live_limit_sum_ / 4;
  cap = std::min<std::uint64_t>(cap, 0xFFFFFFFFu);
  heap_cap_ = cap;
  set_max_bytes(cap);
}

void ThreadRuntime::engine_added(std::size_t memory_limit) {
  ++live_engines_;
  live_limit_sum_ += memory_limit;
  update_heap_cap();
}

void ThreadRuntime::engine_removed(std::size_t memory_limit, std::size_t dropped_bytes) {
  --live_engines_;
  live_limit_sum_ -= memory_limit;
  dropped_bytes_ += dropped_bytes;
  // A dropped engine's zone is garbage as a whole, but the collector's own
  // triggers watch the zones that allocate: a thread that keeps an engine
  // while it builds and drops others collects once the dropped engines held
  // a few MiB together.
  const bool last = live_engines_ == 0;
  if ((last || dropped_bytes_ >= kShrinkAbove) && frames_.empty()) {
    // A full collection frees what the dropped engines held. The engine
    // returns the freed pages to the system unless it collects often
    // (engines built back to back), when the next engine reuses them at once
    // instead of faulting them in again. When the heap held more than a few
    // engines, a shrinking collection returns them whatever the pace.
    const bool large = JS_GetGCParameter(cx_, JSGC_BYTES) > base_heap_bytes_ + kShrinkAbove;
    JS::PrepareForFullGC(cx_);
    JS::NonIncrementalGC(cx_, large ? JS::GCOptions::Shrink : JS::GCOptions::Normal, JS::GCReason::API);
    dropped_bytes_ = 0;
    // The charged blocks the collection freed go back to the system now.
    if (last) return_free_memory();
  }
  update_heap_cap();
}

void ThreadRuntime::notify_watchdog(bool first) {
  Watchdog& watchdog = process().watchdog;
  if (frames_.empty()) {
    watchdog.disarm(slot_);
    return;
  }
  auto earliest = Clock::time_point::max();
  for (CallFrame* f : frames_) earliest = std::min(earliest, f->deadline->instant.load(std::memory_order_relaxed));
  watchdog.arm(slot_, frames_.front()->started, earliest, first);
}

void ThreadRuntime::push(CallFrame& frame) {
  frame.runtime_bytes_at_start = JS_GetGCParameter(cx_, JSGC_BYTES);
  if (frame.global && frame.global->get()) {
    frame.zone_bytes_at_start = js::GetGCHeapUsageForObjectZone(frame.global->get());
  }
  frame.last_walk = frame.started;
  frames_.push_back(&frame);
  if (frames_.size() == 1) last_memory_check_ = frame.started;
  notify_watchdog(frames_.size() == 1);
}

void ThreadRuntime::pop(CallFrame& frame) {
  if (frames_.empty() || frames_.back() != &frame) fatal("JavaScript call frames out of order");
  frames_.pop_back();
  notify_watchdog(false);
}

ThreadRuntime::MemoryUse ThreadRuntime::measure(CallFrame& frame) {
  MemoryUse use;
  use.charged = charged_bytes(frame.account);
  if (frame.global && frame.global->get()) {
    auto runtime_now = static_cast<std::int64_t>(JS_GetGCParameter(cx_, JSGC_BYTES));
    use.runtime = runtime_now;
    auto zone_now = static_cast<std::int64_t>(js::GetGCHeapUsageForObjectZone(frame.global->get()));
    std::int64_t outside = (runtime_now - static_cast<std::int64_t>(frame.runtime_bytes_at_start)) -
                           (zone_now - static_cast<std::int64_t>(frame.zone_bytes_at_start));
    use.zone = zone_now;
    use.outside = outside > 0 ? outside : 0;
  }
  return use;
}

ChargeLimits ThreadRuntime::limits_for(const CallFrame& frame, const MemoryUse& use) const {
  const auto limit = static_cast<std::int64_t>(frame.memory_limit);
  const std::int64_t gc = use.zone + use.outside;
  ChargeLimits limits;
  // Check (collecting first) when the engine passes its limit.
  limits.check_at = limit - gc + 1;
  limits.refuse_above = limit + kAdmitSlack - gc;
  limits.largest_block = frame.memory_limit;
  return limits;
}

// A quarter of the limit allocated since the engine's zone was last
// collected: the garbage it may have left is collected before it counts.
bool ThreadRuntime::allocated_a_step(const CallFrame& frame) const {
  const MemoryAccount& a = *frame.account;
  return a.allocated - a.allocated_at_collection >= static_cast<std::int64_t>(frame.memory_limit / 4);
}

void ThreadRuntime::collect_engine_zone(CallFrame& frame) {
  JS::PrepareZoneForGC(cx_, JS::GetObjectZone(frame.global->get()));
  JS::NonIncrementalGC(cx_, JS::GCOptions::Normal, JS::GCReason::API);
  frame.account->allocated_at_collection = frame.account->allocated;
}

void ThreadRuntime::set_max_bytes(std::uint64_t bytes) {
  // Setting it recomputes the collector's thresholds: skipped when unchanged,
  // as it mostly is from one call to the next.
  if (bytes == max_bytes_) return;
  JS_SetGCParameter(cx_, JSGC_MAX_BYTES, static_cast<std::uint32_t>(bytes));
  max_bytes_ = bytes;
}

ChargeLimits ThreadRuntime::prepare_charges(CallFrame& frame) {
  // Right after push(): its readings of the heap are current.
  MemoryUse use;
  use.charged = charged_bytes(frame.account);
  if (frame.global && frame.global->get()) {
    use.zone = static_cast<std::int64_t>(frame.zone_bytes_at_start);
    use.runtime = static_cast<std::int64_t>(frame.runtime_bytes_at_start);
  }
  const auto limit = static_cast<std::int64_t>(frame.memory_limit);
  if (frame.global && frame.global->get() &&
      (use.total() > limit || allocated_a_step(frame) || frame.account->recheck)) {
    // Earlier calls' garbage may still be charged: collect it before this
    // call runs, so that it does not count against the call's allocations.
    // (A collection first waits for the frees that the last one handed to
    // helper threads.)
    const bool recheck = frame.account->recheck;
    frame.account->recheck = false;
    collect_engine_zone(frame);
    // What the last call left charged may be a young buffer that a helper
    // thread frees after the collection: give it a moment on a busy machine.
    if (recheck && charged_bytes(frame.account) >= limit / 4) {
      wait_for_credits(frame.account, limit / 4, kHelperFreeWait);
    }
    frame.zone_bytes_at_start = js::GetGCHeapUsageForObjectZone(frame.global->get());
    frame.runtime_bytes_at_start = JS_GetGCParameter(cx_, JSGC_BYTES);
    use = measure(frame);
  }
  std::uint64_t cap = heap_cap_;
  if (frame.global && frame.global->get()) {
    // The engine's own GC heap may grow to its limit and a little more, even
    // inside one native operation that makes many small objects (a large
    // JSON.parse): past that the engine reports out of memory itself.
    const std::uint64_t others = static_cast<std::uint64_t>(use.runtime - use.zone);
    cap = std::min<std::uint64_t>(others + frame.memory_limit + kCallHeapSlack, heap_cap_);
    if (cap < heap_cap_) frame.narrowed_heap_cap = true;
  }
  // Outside frames the cap may still be the last call's narrower one (it is
  // widened again lazily, here): nothing allocates there.
  set_max_bytes(cap);
  return limits_for(frame, use);
}

void ThreadRuntime::end_charges(CallFrame& frame) {
  // What the call made and dropped is garbage now: collected here when the
  // call allocated a step, so that the next call starts from what the engine
  // really holds. The zone's growth counts too (many small objects).
  if (frame.global && frame.global->get() && memory_accounting_enabled()) {
    const auto zone = static_cast<std::int64_t>(js::GetGCHeapUsageForObjectZone(frame.global->get()));
    const auto grown = zone - static_cast<std::int64_t>(frame.zone_bytes_at_start);
    if (allocated_a_step(frame) || grown >= static_cast<std::int64_t>(frame.memory_limit / 4)) {
      const std::int64_t before = charged_bytes(frame.account);
      collect_engine_zone(frame);
      // Still a step charged: live, or freed by a helper thread later. The
      // next call collects again before it runs.
      frame.account->recheck = charged_bytes(frame.account) >= static_cast<std::int64_t>(frame.memory_limit / 4) &&
                               charged_bytes(frame.account) >= before / 2;
    }
  }
  // An outer frame goes on under the thread's cap; after the outermost one
  // the next frame sets what it needs.
  if (frame.narrowed_heap_cap && frames_.size() > 1) set_max_bytes(heap_cap_);
  frame.narrowed_heap_cap = false;
}

// With charged allocations: the engine's charged bytes plus its GC heap,
// after a collection when they pass the limit or have grown by a step.
bool ThreadRuntime::charged_over_limit(CallFrame& frame) {
  const auto limit = static_cast<std::int64_t>(frame.memory_limit);
  if (allocation_refused()) return true;
  MemoryUse use = measure(frame);
  if (frame.global && frame.global->get() && use.total() > limit) {
    collect_engine_zone(frame);
    use = measure(frame);
    if (use.total() > limit && use.outside > 0) {
      // Atoms made during the call are collected only by a full collection.
      JS::PrepareForFullGC(cx_);
      JS::NonIncrementalGC(cx_, JS::GCOptions::Normal, JS::GCReason::API);
      use = measure(frame);
    }
  }
  // The thread runtime close to its GC heap cap (atoms live outside the zone).
  const std::uint64_t runtime = use.runtime >= 0 ? static_cast<std::uint64_t>(use.runtime)
                                                 : JS_GetGCParameter(cx_, JSGC_BYTES);
  if (runtime > heap_cap_ / 10 * 9) {
    JS::PrepareForFullGC(cx_);
    JS::NonIncrementalGC(cx_, JS::GCOptions::Normal, JS::GCReason::API);
    if (JS_GetGCParameter(cx_, JSGC_BYTES) > heap_cap_ / 10 * 9) return true;
    use = measure(frame);
  }
  if (top() == &frame) set_charge_limits(limits_for(frame, use));
  return use.total() > limit;
}

bool ThreadRuntime::memory_over_limit(CallFrame& frame, Clock::time_point now) {
  if (frame.account && memory_accounting_enabled()) return charged_over_limit(frame);
  if (!frame.global || !frame.global->get()) return false;
  JS::RootedObject global(cx_, frame.global->get());
  JS::Zone* zone = JS::GetObjectZone(global);
  const std::uint64_t limit = frame.memory_limit;

  auto collect_zone = [&] {
    JS::PrepareZoneForGC(cx_, zone);
    JS::NonIncrementalGC(cx_, JS::GCOptions::Normal, JS::GCReason::API);
  };

  // Without charged allocations (the charging allocator could not be
  // installed): polls only.
  // (a) The zone's GC heap alone is over the limit.
  if (js::GetGCHeapUsageForObjectZone(global) > limit) {
    collect_zone();
    if (js::GetGCHeapUsageForObjectZone(global) > limit) return true;
  }
  // (b) The thread runtime is close to its cap (atoms live outside the zone).
  if (JS_GetGCParameter(cx_, JSGC_BYTES) > heap_cap_ / 10 * 9) {
    JS::PrepareForFullGC(cx_);
    JS::NonIncrementalGC(cx_, JS::GCOptions::Normal, JS::GCReason::API);
    if (JS_GetGCParameter(cx_, JSGC_BYTES) > heap_cap_ / 10 * 9) return true;
  }
  // (b') The zone plus what the rest of the runtime's GC heap grew by during
  // the call (the atoms its strings and property names became).
  auto outside_zone = [&]() -> std::uint64_t { return static_cast<std::uint64_t>(measure(frame).outside); };
  auto zone_and_atoms = [&] { return js::GetGCHeapUsageForObjectZone(global) + outside_zone(); };
  if (zone_and_atoms() > limit) {
    JS::PrepareForFullGC(cx_);
    JS::NonIncrementalGC(cx_, JS::GCOptions::Normal, JS::GCReason::API);
    if (zone_and_atoms() > limit) return true;
  }
  // (c) A walk of the zone that also counts what its cells own outside the GC
  // heap (array elements, string characters, buffer contents, Map tables),
  // plus the atoms made during the call. It takes at most a tenth of the
  // call's time.
  if (!frame.force_walk) {
    if (now - frame.last_walk < kWalkInterval) return false;
    if (frame.walk_time * 10 > now - frame.started) return false;
  }
  auto walk = [&]() -> std::uint64_t {
    JS::AutoDisableGenerationalGC no_nursery(cx_);
    JS::TabSizes sizes;
    if (!JS::AddSizeOfTab(cx_, global, usable_size, nullptr, &sizes)) return 0;
    return sizes.objects_ + sizes.strings_ + sizes.private_ + sizes.other_ + outside_zone();
  };
  bool over = walk() > limit;
  if (over) {
    collect_zone();
    over = walk() > limit;
  }
  auto end = Clock::now();
  frame.walk_time += end - now;
  frame.last_walk = end;
  return over;
}

bool ThreadRuntime::on_interrupt() {
  if (frames_.empty()) return true;
  auto now = Clock::now();
  for (CallFrame* f : frames_) {
    if (now >= f->deadline->instant.load(std::memory_order_relaxed)) {
      top()->stopped = StopReason::Deadline;
      return false;
    }
  }
  // A check the allocator asked for (the engine passed its limit, refused a
  // block or allocated a step since its last collection), or the poll.
  const bool asked = take_check_request();
  if (asked || now - last_memory_check_ >= kMemoryPollInterval) {
    last_memory_check_ = now;
    CallFrame& frame = *top();
    if (memory_over_limit(frame, now)) {
      frame.stopped = StopReason::Memory;
      return false;
    }
  }
  return true;
}

bool ThreadRuntime::over_memory_limit_now(CallFrame& frame) {
  if (frame.stopped == StopReason::Memory) return true;
  // Only the walk without charged allocations needs the time.
  const bool over = frame.account && memory_accounting_enabled() ? charged_over_limit(frame)
                                                                  : memory_over_limit(frame, Clock::now());
  if (over) {
    frame.stopped = StopReason::Memory;
    return true;
  }
  return false;
}

void ThreadRuntime::on_collection(bool begins) {
  if (begins) {
    ++collecting_;
    enter_collection();
    return;
  }
  if (collecting_ == 0) return;
  leave_collection();
  if (--collecting_ != 0) return;
  // Young objects just moved to the engine's zone: a check when that took the
  // engine past its limit (the allocator sees only malloc'd memory).
  CallFrame* frame = top();
  if (!frame || !frame->account || !memory_accounting_enabled()) return;
  MemoryUse use = measure(*frame);
  set_charge_limits(limits_for(*frame, use));
  if (use.total() > static_cast<std::int64_t>(frame->memory_limit)) JS_RequestInterruptCallbackCanWait(cx_);
}

std::uintptr_t ThreadRuntime::set_script_stack(std::uintptr_t from) {
  const std::uintptr_t before = JS::RootingContext::get(cx_)->nativeStackLimit[JS::StackForSystemCode];
  const std::uintptr_t floor = stack_low_ + kHostStackReserve;
  std::uintptr_t limit = from > kEngineMaxStackSize ? from - kEngineMaxStackSize : 0;
  if (limit < floor) limit = std::min(floor, from);
  set_stack_limit(limit);
  return before;
}

void ThreadRuntime::restore_stack_limit(std::uintptr_t limit) { set_stack_limit(limit); }

void ThreadRuntime::set_stack_limit(std::uintptr_t limit) {
  if (limit >= stack_base_) limit = stack_base_;
  // The quota counts from the engine's stack base down to the limit.
  JS_SetNativeStackQuota(cx_, stack_base_ - limit + 1);
}

namespace {
bool interrupt_callback(JSContext*) {
  ThreadRuntime* rt = t_holder.runtime;
  return rt ? rt->on_interrupt() : true;
}

void gc_slice_callback(JSContext*, JS::GCProgress progress, const JS::GCDescription&) {
  ThreadRuntime* rt = t_holder.runtime;
  if (!rt) return;
  if (progress == JS::GCProgress::GC_SLICE_BEGIN) rt->on_collection(true);
  if (progress == JS::GCProgress::GC_SLICE_END) rt->on_collection(false);
}

void nursery_callback(JSContext*, JS::GCNurseryProgress progress, JS::GCReason) {
  ThreadRuntime* rt = t_holder.runtime;
  if (rt) rt->on_collection(progress == JS::GCNurseryProgress::GC_NURSERY_COLLECTION_START);
}
}  // namespace

FrameScope::FrameScope(ThreadRuntime& runtime, CallFrame& frame, Clock::time_point started)
    : runtime_(runtime), frame_(frame) {
  frame_.started = started;
  // The host frames below this point (the GTK main loop, the pool, the
  // caller's own) do not count against the scripts' quota.
  saved_stack_limit_ = runtime_.set_script_stack(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  runtime_.push(frame_);
  if (frame_.account) charge_.emplace(frame_.account, runtime_.cx(), runtime_.prepare_charges(frame_));
}

FrameScope::~FrameScope() {
  if (charge_) runtime_.end_charges(frame_);
  charge_.reset();
  runtime_.pop(frame_);
  runtime_.restore_stack_limit(saved_stack_limit_);
}

// ---------------------------------------------------------------------------

void at_process_exit(int status, void*);

void create_root_runtime() {
  Process& p = process();
  auto* rt = new ThreadRuntime(true);
  if (!rt->init()) fatal("failed to create the JavaScript root context");
  p.root = rt;
  p.root_runtime = JS_GetRuntime(rt->cx());
  t_holder.runtime = rt;
}

// At exit: the library's own static destructors crash unless JS_ShutDown ran
// first, and JS_ShutDown needs every context gone. Shut down cleanly when only
// the main thread's context is left and it holds no engine; otherwise (pool
// threads still holding contexts, exit from another thread) end the process
// with the exit status before the library's destructors run.
void at_process_exit(int status, void*) {
  Process& p = process();
  bool clean;
  {
    std::lock_guard lock(p.mutex);
    if (!p.initialised) return;
    clean = std::this_thread::get_id() == p.root_thread && p.worker_contexts.load() == 0 &&
            p.root->idle();
  }
  if (clean) {
    process_shutdown();
    return;
  }
  std::fflush(nullptr);
  ::_exit(status);
}

void destroy_root_runtime() {
  Process& p = process();
  t_holder.runtime = nullptr;
  delete p.root;
  p.root = nullptr;
  p.root_runtime = nullptr;
}

}  // namespace qv::engine::detail

namespace qv::engine {

void process_init() {
  using namespace detail;
  Process& p = process();
  std::lock_guard lock(p.mutex);
  if (p.initialised) return;
  if (p.shut_down) fatal("JavaScript engine cannot start again after process shutdown");
  // Before the library starts its threads: from here on its allocations
  // inside engine calls are charged to the calling engine.
  install_engine_allocator();
  JS::SetProcessBuildIdOp(build_id);
  if (!JS_Init()) fatal("failed to initialise the JavaScript engine");
  p.root_thread = std::this_thread::get_id();
  create_root_runtime();
  // Every compilation to machine code changes page protections twice, which
  // serialises all threads on the process's memory map, and an engine's code
  // is compiled for that engine alone. Engines are short-lived, so code is
  // compiled only when it runs long: a function is compiled after 10,000 runs
  // instead of 100. It stays in the plain interpreter until then: the baseline
  // interpreter's inline caches need stubs of machine code, which die with the
  // thread's last engine, so entering it earlier (after 10 runs by default)
  // recompiled some thirty stubs in every engine built after a collection.
  JSContext* root_cx = p.root->cx();
  JS_SetGlobalJitCompilerOption(root_cx, JSJITCOMPILER_BASELINE_INTERPRETER_WARMUP_TRIGGER,
                                kBaselineInterpreterWarmUp);
  JS_SetGlobalJitCompilerOption(root_cx, JSJITCOMPILER_BASELINE_WARMUP_TRIGGER, kBaselineJitWarmUp);
  JS_SetGlobalJitCompilerOption(root_cx, JSJITCOMPILER_ION_NORMAL_WARMUP_TRIGGER, kIonWarmUp);
  p.watchdog.start();
  ::on_exit(at_process_exit, nullptr);
  p.initialised = true;
}

void process_shutdown() {
  using namespace detail;
  Process& p = process();
  std::lock_guard lock(p.mutex);
  if (!p.initialised) return;
  if (std::this_thread::get_id() != p.root_thread) fatal("engine::process_shutdown called off the main thread");
  if (p.worker_contexts.load() != 0) fatal("engine::process_shutdown while another thread still has a JavaScript context");
  {
    std::lock_guard stencils(p.stencil_mutex);
    p.stencils.clear();
  }
  destroy_root_runtime();
  p.watchdog.stop();
  JS_ShutDown();
  p.initialised = false;
  p.shut_down = true;
}

}  // namespace qv::engine
