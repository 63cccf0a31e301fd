#include "engine/stencil_cache.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine_global.hpp"
#include "engine/js_host.hpp"

namespace qv::engine::detail {

namespace {

// The texts are compiled on a thread of the cache's own, whose context lives
// from the first compilation until process shutdown. A compilation registers
// the text's shared bytecode records in the script-data table of the
// compiling context's runtime, which holds a reference on each; when a
// runtime ends, the engine library drops its table without giving those
// references back. Compiled on an engine's thread (a lookup's pool thread,
// which exits after the lookup), a text's records would lose that reference
// when the thread exited, and once process shutdown released the stencils
// they would stay allocated with nothing pointing at them. Nor can the
// stencils be kept past shutdown: the engine library faults when the root
// context ends while a stencil is still alive. Here the stencils are released
// first, then the cache's thread ends, and its runtime's last collection
// frees every record that only its table still held.
//
// Never destroyed: threads may still use the cache while static destructors
// run at exit.
struct StencilCache {
  // One compilation at a time, held by the asking thread from the look-up
  // that found no stencil until the new one is kept.
  std::mutex compiling;
  // The stencils, and the hand-over to the cache's thread.
  std::mutex mutex;
  std::vector<std::pair<const char*, RefPtr<JS::Stencil>>> stencils;
  std::condition_variable changed;
  std::optional<std::thread> thread;
  // The compilation asked for (null: none) and where its failure goes; the
  // answer, and whether it was given.
  const StencilCompile* job = nullptr;
  std::string* failure = nullptr;
  RefPtr<JS::Stencil> result;
  bool answered = false;
  bool stop = false;
};

StencilCache& cache() {
  static StencilCache* c = new StencilCache();
  return *c;
}

RefPtr<JS::Stencil> find(StencilCache& c, const char* text) {
  std::lock_guard lock(c.mutex);
  for (auto& [key, stencil] : c.stencils) {
    if (key == text) return stencil;
  }
  return nullptr;
}

// The cache's thread: a context (not counted among the worker contexts) with
// a global of the engines' kind, whose realm each compilation enters, then
// the compilations asked for until release_stencils ends it.
void run_compiler(StencilCache& c) {
  std::string why;
  ThreadRuntime* runtime = ThreadRuntime::create_worker(why, false);
  std::optional<JS::PersistentRootedObject> global;
  if (runtime) {
    global.emplace(runtime->cx(), new_engine_global(runtime->cx(), why));
    if (!*global) why = "the compiler's global could not be made: " + why;
  }
  std::unique_lock lock(c.mutex);
  for (;;) {
    c.changed.wait(lock, [&c] { return c.job != nullptr || c.stop; });
    if (!c.job) break;
    RefPtr<JS::Stencil> result;
    if (global && *global) {
      const StencilCompile& compile = *c.job;
      std::string* failure = c.failure;
      lock.unlock();
      {
        JSAutoRealm realm(runtime->cx(), *global);
        result = compile(runtime->cx(), *failure);
      }
      lock.lock();
    } else {
      *c.failure = "no JavaScript context for compiling: " + why;
    }
    c.result = std::move(result);
    c.job = nullptr;
    c.answered = true;
    c.changed.notify_all();
  }
  lock.unlock();
  // Before the thread's context ends (when the thread does).
  global.reset();
}

}  // namespace

RefPtr<JS::Stencil> cached_stencil(const char* text, const StencilCompile& compile, std::string& failure) {
  StencilCache& c = cache();
  if (RefPtr<JS::Stencil> found = find(c, text)) return found;
  std::lock_guard compiling(c.compiling);
  if (RefPtr<JS::Stencil> found = find(c, text)) return found;
  std::unique_lock lock(c.mutex);
  if (!c.thread) {
    try {
      c.thread.emplace(run_compiler, std::ref(c));
    } catch (const std::system_error&) {
      failure = "no thread could be started for compiling";
      return nullptr;
    }
  }
  c.job = &compile;
  c.failure = &failure;
  c.answered = false;
  c.changed.notify_all();
  c.changed.wait(lock, [&c] { return c.answered; });
  RefPtr<JS::Stencil> stencil = std::move(c.result);
  c.failure = nullptr;
  if (stencil) c.stencils.emplace_back(text, stencil);
  return stencil;
}

void release_stencils() {
  StencilCache& c = cache();
  std::unique_lock lock(c.mutex);
  c.stencils.clear();
  if (!c.thread) return;
  c.stop = true;
  c.changed.notify_all();
  lock.unlock();
  c.thread->join();
  lock.lock();
  c.thread.reset();
}

}  // namespace qv::engine::detail
