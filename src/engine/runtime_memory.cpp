// The memory side of a thread runtime: the thread's GC heap cap that follows
// its live engines, what a call's engine holds, and the checks that stop a
// call once its engine is over its memory limit.
#include "engine/js_host.hpp"
#include "engine/helper_threads.hpp"

#include <js/GCAPI.h>
#include <js/Interrupt.h>
#include <js/MemoryMetrics.h>
#include <jsfriendapi.h>

#include <algorithm>

// The engine library's allocator size query (declared here rather than through
// mozalloc.h, whose inline operator new replacements must not leak into this
// file).
extern "C" size_t moz_malloc_usable_size(void* ptr);

namespace qv::engine::detail {

namespace {

using namespace std::chrono_literals;

// How often a call's zone may be walked (it takes at most a tenth of the
// call's time).
constexpr auto kWalkInterval = 20ms;
// Room in the thread's GC heap cap over its own heap and its engines' limits.
constexpr std::uint64_t kHeapCapSlack = 2 * 1024 * 1024;
// GC heap (over the thread's own) above which dropping the thread's last
// engine returns every freed page at once.
constexpr std::uint64_t kShrinkAbove = 4 * 1024 * 1024;
// Charged pages a thread may keep free after its last engine is dropped.
constexpr std::size_t kKeepFree = 8 * 1024 * 1024;
// An engine's charged bytes may pass its limit by this much for one block
// while garbage from before may still be counted; the next check (a
// collection first) ends the call if the engine really holds more.
constexpr std::int64_t kAdmitSlack = 16 * 1024 * 1024;
// How far a call's GC heap may pass its engine's limit before the engine
// itself refuses more.
constexpr std::uint64_t kCallHeapSlack = 8 * 1024 * 1024;

std::size_t usable_size(const void* p) { return moz_malloc_usable_size(const_cast<void*>(p)); }

}  // namespace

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

void ThreadRuntime::engine_removed(std::size_t memory_limit, std::size_t dropped_bytes, std::size_t charged_peak) {
  --live_engines_;
  live_limit_sum_ -= memory_limit;
  dropped_bytes_ += dropped_bytes;
  unreturned_peaks_ += charged_peak;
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
    //
    // The charged blocks the collection frees go back to the system with the
    // thread's last engine, unless the engines dropped since the thread last
    // gave its free pages back charged no more than kKeepFree at their peaks
    // together: the thread then keeps at most that much, which its next
    // engine takes again at once instead of faulting it in anew (engines
    // built back to back), and mimalloc returns it after its delay once the
    // thread allocates or frees again, or ends. The frees the collection
    // hands to helper threads matter only to those pages: waited for then,
    // at most an engine call's budget (other threads' work may keep the pool
    // busy).
    const bool give_back = last && unreturned_peaks_ > kKeepFree;
    const bool large = JS_GetGCParameter(cx_, JSGC_BYTES) > base_heap_bytes_ + kShrinkAbove;
    JS::PrepareForFullGC(cx_);
    const Clock::time_point now = Clock::now();
    collect_and_settle(large ? JS::GCOptions::Shrink : JS::GCOptions::Normal, give_back ? now + ENGINE_CALL_BUDGET : now);
    dropped_bytes_ = 0;
    if (give_back) {
      return_free_memory();
      unreturned_peaks_ = 0;
    }
  }
  update_heap_cap();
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

bool ThreadRuntime::collect_engine_zone(CallFrame& frame) {
  // A call past its deadline is being stopped: it collects nothing more.
  const Clock::time_point until = earliest_deadline();
  if (Clock::now() >= until) return false;
  JS::PrepareZoneForGC(cx_, JS::GetObjectZone(frame.global->get()));
  const bool settled = collect_and_settle(JS::GCOptions::Normal, until);
  frame.account->allocated_at_collection = frame.account->allocated;
  return settled;
}

bool ThreadRuntime::collect_and_settle(JS::GCOptions options, Clock::time_point until) {
  JS::NonIncrementalGC(cx_, options, JS::GCReason::API);
  // The collection hands some frees to helper threads (the buffers of young
  // objects, swept cells): what the engine holds is known once they are done.
  // The pool serves every thread, so the wait ends at `until` (a call's
  // deadline) whatever the others keep it doing.
  if (!memory_accounting_enabled()) return true;
  return wait_for_helper_threads(until);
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
  if (frame.global && frame.global->get() && (use.total() > limit || allocated_a_step(frame))) {
    // Earlier calls' garbage may still be charged: collect it before this
    // call runs, so that it does not count against the call's allocations.
    collect_engine_zone(frame);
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
  // call allocated a step or was stopped at the limit, so that the next call
  // starts from what the engine really holds. The zone's growth counts too
  // (many small objects).
  // A call stopped at its deadline answers at once: what it left is
  // collected by the engine's next call before that one runs (it collects
  // when the engine is over its limit or allocated a step), and whatever is
  // collected then is judged before it counts.
  if (frame.global && frame.global->get() && memory_accounting_enabled() && frame.stopped != StopReason::Deadline) {
    const auto zone = static_cast<std::int64_t>(js::GetGCHeapUsageForObjectZone(frame.global->get()));
    const auto grown = zone - static_cast<std::int64_t>(frame.zone_bytes_at_start);
    const bool stopped = frame.stopped == StopReason::Memory || allocation_refused();
    if (stopped || allocated_a_step(frame) || grown >= static_cast<std::int64_t>(frame.memory_limit / 4)) {
      collect_engine_zone(frame);
    }
  }
  // An outer frame goes on under the thread's cap; after the outermost one
  // the next frame sets what it needs.
  if (frame.narrowed_heap_cap && frames_.size() > 1) set_max_bytes(heap_cap_);
  frame.narrowed_heap_cap = false;
}

// With charged allocations: the engine's charged bytes plus its GC heap,
// after a collection when they pass the limit or have grown by a step. Only
// settled figures are judged (the collection's frees done); when they cannot
// be had before the deadline, the call is past it and is stopped there.
ThreadRuntime::Verdict ThreadRuntime::charged_over_limit(CallFrame& frame) {
  const auto limit = static_cast<std::int64_t>(frame.memory_limit);
  if (allocation_refused() || range_was_full()) return Verdict::Over;
  // A large block that took the engine to its limit is judged even when it
  // is garbage by now (a string flattened and dropped inside one native
  // operation, before the script reached a point where it can be stopped).
  const PassingBlock passing = take_passing_block();
  MemoryUse use = measure(frame);
  if (frame.global && frame.global->get() && (use.total() > limit || passing.bytes > 0)) {
    if (!collect_engine_zone(frame)) return Verdict::Undecided;
    use = measure(frame);
    if (use.total() > limit && use.outside > 0) {
      // Atoms made during the call are collected only by a full collection.
      JS::PrepareForFullGC(cx_);
      if (!collect_and_settle(JS::GCOptions::Normal, earliest_deadline())) return Verdict::Undecided;
      use = measure(frame);
    }
  }
  // The thread runtime close to its GC heap cap (atoms live outside the zone).
  const std::uint64_t runtime = use.runtime >= 0 ? static_cast<std::uint64_t>(use.runtime)
                                                 : JS_GetGCParameter(cx_, JSGC_BYTES);
  if (runtime > heap_cap_ / 10 * 9) {
    // (The GC heap's own figure needs no wait: only malloc'd memory is freed
    // on helper threads.)
    if (Clock::now() >= earliest_deadline()) return Verdict::Undecided;
    JS::PrepareForFullGC(cx_);
    const bool settled = collect_and_settle(JS::GCOptions::Normal, earliest_deadline());
    if (JS_GetGCParameter(cx_, JSGC_BYTES) > heap_cap_ / 10 * 9) return Verdict::Over;
    if (!settled) return Verdict::Undecided;
    use = measure(frame);
  }
  if (top() == &frame) set_charge_limits(limits_for(frame, use));
  if (use.total() > limit) return Verdict::Over;
  if (passing.bytes > 0 && frame.global && frame.global->get() && !still_charged(passing, frame.account)) {
    // When the block was made, the engine held at least the block and what
    // it still holds now of what it had before: all it holds now (garbage
    // collected, helper frees done) less whatever it allocated after the
    // block.
    const std::int64_t after = frame.account->allocated - passing.allocated;
    return passing.bytes + std::max<std::int64_t>(0, use.charged - after) > limit ? Verdict::Over : Verdict::Within;
  }
  return Verdict::Within;
}

bool ThreadRuntime::memory_over_limit(CallFrame& frame, Clock::time_point now) {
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
  // The zone's GC heap alone is over the limit.
  if (js::GetGCHeapUsageForObjectZone(global) > limit) {
    collect_zone();
    if (js::GetGCHeapUsageForObjectZone(global) > limit) return true;
  }
  // The thread runtime is close to its cap (atoms live outside the zone).
  if (JS_GetGCParameter(cx_, JSGC_BYTES) > heap_cap_ / 10 * 9) {
    JS::PrepareForFullGC(cx_);
    JS::NonIncrementalGC(cx_, JS::GCOptions::Normal, JS::GCReason::API);
    if (JS_GetGCParameter(cx_, JSGC_BYTES) > heap_cap_ / 10 * 9) return true;
  }
  // The zone plus what the rest of the runtime's GC heap grew by during
  // the call (the atoms its strings and property names became).
  auto outside_zone = [&]() -> std::uint64_t { return static_cast<std::uint64_t>(measure(frame).outside); };
  auto zone_and_atoms = [&] { return js::GetGCHeapUsageForObjectZone(global) + outside_zone(); };
  if (zone_and_atoms() > limit) {
    JS::PrepareForFullGC(cx_);
    JS::NonIncrementalGC(cx_, JS::GCOptions::Normal, JS::GCReason::API);
    if (zone_and_atoms() > limit) return true;
  }
  // A walk of the zone that also counts what its cells own outside the GC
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

bool ThreadRuntime::stop_if_over(CallFrame& frame, Clock::time_point now) {
  Verdict verdict;
  if (frame.account && memory_accounting_enabled()) {
    verdict = charged_over_limit(frame);
  } else {
    verdict = memory_over_limit(frame, now) ? Verdict::Over : Verdict::Within;
  }
  switch (verdict) {
    case Verdict::Within: return false;
    case Verdict::Over: frame.stopped = StopReason::Memory; return true;
    case Verdict::Undecided: frame.stopped = StopReason::Deadline; return true;
  }
  return false;
}

bool ThreadRuntime::over_memory_limit_now(CallFrame& frame) {
  if (frame.stopped == StopReason::Memory) return true;
  // Only the walk without charged allocations needs the time.
  return stop_if_over(frame, Clock::now());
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

}  // namespace qv::engine::detail
