// Start and end of the engine for the process, and which runtime a thread's
// engines get.
#include "engine/engine_process.hpp"

#include <js/BuildId.h>
#include <js/Initialization.h>
#include <jsapi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine/helper_threads.hpp"
#include "engine/js_host.hpp"
#include "engine/memory_account.hpp"
#include "engine/stencil_cache.hpp"
#include "engine/watchdog.hpp"

namespace qv::engine::detail {

namespace {

// Runs of a function (or loop iterations) before it enters the baseline
// interpreter, before it is compiled to machine code, and before the
// optimising compiler takes it.
constexpr std::uint32_t kBaselineJitWarmUp = 10'000;
constexpr std::uint32_t kBaselineInterpreterWarmUp = kBaselineJitWarmUp;
constexpr std::uint32_t kIonWarmUp = 20'000;

bool build_id(JS::BuildIdCharVector* id) {
  static const char kId[] = "3vek-engine-mozjs102";
  return id->append(kId, sizeof(kId) - 1);
}

bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Whether the engine runs for the process. Never destroyed: threads may still
// hold contexts while static destructors run at exit.
struct Process {
  std::mutex mutex;
  bool initialised = false;
  bool shut_down = false;
  std::thread::id root_thread;
};

Process& process() {
  static Process* p = new Process();
  return *p;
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
    clean = std::this_thread::get_id() == p.root_thread && ThreadRuntime::worker_contexts() == 0 &&
            ThreadRuntime::root()->idle();
  }
  if (clean) {
    process_shutdown();
    return;
  }
  std::fflush(nullptr);
  ::_exit(status);
}

// Code compiled to machine code only once it runs long. Every compilation
// changes page protections twice, which serialises all threads on the
// process's memory map, and an engine's code is compiled for that engine
// alone. Engines are short-lived, so a function is compiled after 10,000 runs
// instead of 100. It stays in the plain interpreter until then: the baseline
// interpreter's inline caches need stubs of machine code, which die with the
// thread's last engine, so entering it earlier (after 10 runs by default)
// recompiled some thirty stubs in every engine built after a collection.
void set_jit_warm_up(JSContext* root_cx) {
  JS_SetGlobalJitCompilerOption(root_cx, JSJITCOMPILER_BASELINE_INTERPRETER_WARMUP_TRIGGER,
                                kBaselineInterpreterWarmUp);
  JS_SetGlobalJitCompilerOption(root_cx, JSJITCOMPILER_BASELINE_WARMUP_TRIGGER, kBaselineJitWarmUp);
  JS_SetGlobalJitCompilerOption(root_cx, JSJITCOMPILER_ION_NORMAL_WARMUP_TRIGGER, kIonWarmUp);
}

}  // namespace

ThreadRuntime* thread_runtime(std::string& why) {
  if (ThreadRuntime* rt = ThreadRuntime::on_this_thread()) return rt;
  Process& p = process();
  {
    std::unique_lock lock(p.mutex);
    if (p.shut_down) fatal("JavaScript engine used after process shutdown");
    if (!p.initialised) {
      if (!is_main_thread()) fatal("JavaScript engine used before engine::process_init");
      lock.unlock();
      process_init();
      return ThreadRuntime::on_this_thread();
    }
  }
  return ThreadRuntime::create_worker(why);
}

}  // namespace qv::engine::detail

namespace qv::engine {

void process_init() {
  using namespace detail;
  Process& p = process();
  std::lock_guard lock(p.mutex);
  if (p.initialised) return;
  if (p.shut_down) fatal("JavaScript engine cannot start again after process shutdown");
  // While the process has one thread: the library's allocations go through
  // the charging allocator, which charges the calls of engines once the first
  // engine has made its range.
  install_engine_allocator();
  JS::SetProcessBuildIdOp(build_id);
  if (!JS_Init()) fatal("failed to initialise the JavaScript engine");
  // The library's background work runs on threads of ours, which engine
  // threads can wait on (before the first context starts any).
  start_helper_threads();
  p.root_thread = std::this_thread::get_id();
  // The main thread's context is the root one, whose runtime every other
  // thread's context shares.
  ThreadRuntime* root = ThreadRuntime::create_root();
  set_jit_warm_up(root->cx());
  watchdog().start();
  ::on_exit(at_process_exit, nullptr);
  p.initialised = true;
}

void process_shutdown() {
  using namespace detail;
  Process& p = process();
  std::lock_guard lock(p.mutex);
  if (!p.initialised) return;
  if (std::this_thread::get_id() != p.root_thread) fatal("engine::process_shutdown called off the main thread");
  if (ThreadRuntime::worker_contexts() != 0) {
    fatal("engine::process_shutdown while another thread still has a JavaScript context");
  }
  release_stencils();
  ThreadRuntime::destroy_root();
  watchdog().stop();
  JS_ShutDown();
  stop_helper_threads();
  p.initialised = false;
  p.shut_down = true;
}

}  // namespace qv::engine
