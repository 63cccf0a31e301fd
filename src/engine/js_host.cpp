#include "engine/js_host.hpp"

#include <js/Context.h>
#include <js/GCAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Promise.h>
#include <js/Stack.h>
#include <jsfriendapi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "engine/watchdog.hpp"

namespace qv::engine::detail {

namespace {

// Native stack below a script's stack quota for host code that scripts call
// (the codecs) and for the engine's own work past a script's limit (reporting
// the overflow), and unused stack at the end of a thread's stack.
constexpr std::size_t kHostStackReserve = 128 * 1024;
constexpr std::size_t kStackGuardMargin = 64 * 1024;
// The smallest thread stack an engine is built on: the host reserve, the
// guard and 64 KiB for the scripts.
constexpr std::size_t kMinThreadStack = kHostStackReserve + kStackGuardMargin + 64 * 1024;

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

// The contexts of the process: the root one, whose runtime every other
// context shares as its parent, and how many other threads hold one. Never
// destroyed: threads may still hold contexts while static destructors run at
// exit.
struct Contexts {
  JSRuntime* root_runtime = nullptr;
  ThreadRuntime* root = nullptr;
  std::atomic<int> workers{0};
};

Contexts& contexts() {
  static Contexts* c = new Contexts();
  return *c;
}

// The calling thread's runtime. The holder destroys a worker's context when
// the thread exits; the root context is destroyed only by process_shutdown.
struct RuntimeHolder {
  ThreadRuntime* runtime = nullptr;
  ~RuntimeHolder() {
    if (runtime && runtime != contexts().root) delete runtime;
  }
};
thread_local RuntimeHolder t_holder;

}  // namespace

CallFrame* current_frame() {
  ThreadRuntime* rt = t_holder.runtime;
  return rt ? rt->top() : nullptr;
}

ThreadRuntime::ThreadRuntime(bool root) : root_(root), owner_(std::this_thread::get_id()) {}

bool ThreadRuntime::init() {
  cx_ = root_ ? JS_NewContext(JS::DefaultHeapMaxBytes)
              : JS_NewContext(JS::DefaultHeapMaxBytes, contexts().root_runtime);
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
  watchdog().add(slot_);
  return true;
}

ThreadRuntime::~ThreadRuntime() {
  if (!cx_) return;
  if (std::this_thread::get_id() != owner_) fatal("JavaScript context destroyed on a thread that does not own it");
  if (live_engines_ != 0) fatal("a thread exited while it still held JavaScript engines");
  watchdog().remove(slot_);
  delete slot_;
  slot_ = nullptr;
  JS_DestroyContext(cx_);
  cx_ = nullptr;
  if (counted_) contexts().workers.fetch_sub(1);
}

ThreadRuntime* ThreadRuntime::on_this_thread() { return t_holder.runtime; }

ThreadRuntime* ThreadRuntime::create_worker(std::string& why, bool counted) {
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
  if (counted) contexts().workers.fetch_add(1);
  rt->counted_ = counted;
  t_holder.runtime = rt;
  return rt;
}

ThreadRuntime* ThreadRuntime::create_root() {
  Contexts& c = contexts();
  auto* rt = new ThreadRuntime(true);
  if (!rt->init()) fatal("failed to create the JavaScript root context");
  c.root = rt;
  c.root_runtime = JS_GetRuntime(rt->cx());
  t_holder.runtime = rt;
  return rt;
}

void ThreadRuntime::destroy_root() {
  Contexts& c = contexts();
  t_holder.runtime = nullptr;
  delete c.root;
  c.root = nullptr;
  c.root_runtime = nullptr;
}

ThreadRuntime* ThreadRuntime::root() { return contexts().root; }

int ThreadRuntime::worker_contexts() { return contexts().workers.load(); }

Clock::time_point ThreadRuntime::earliest_deadline() const {
  auto earliest = Clock::time_point::max();
  for (CallFrame* f : frames_) earliest = std::min(earliest, f->deadline->instant.load(std::memory_order_relaxed));
  return earliest;
}

void ThreadRuntime::notify_watchdog(bool first) {
  if (frames_.empty()) {
    watchdog().disarm(slot_);
    return;
  }
  watchdog().arm(slot_, frames_.front()->started, earliest_deadline(), first);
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
    if (stop_if_over(*top(), now)) return false;
  }
  return true;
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

}  // namespace qv::engine::detail
