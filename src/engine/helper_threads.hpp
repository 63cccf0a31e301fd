#pragma once
// Internal to src/engine: the threads that run the engine library's
// background work (sweeping and freeing after a collection, the frees of
// young objects' buffers, compilation). The library hands each piece of work
// to this pool instead of to threads of its own, so that an engine's thread
// can wait until the work handed out before that moment is done: memory that
// a collection let go is then really credited before a call is judged.
#include <chrono>

namespace qv::engine::detail {

// Gives the engine library this pool: one thread per processor the process
// may run on (at least two), as the library would start for itself. Once,
// after JS_Init and before the first context; fatal with "failed to spawn
// thread" when no thread starts.
void start_helper_threads();

// Blocks until no background work is queued or running (at once when none
// is), or until `until`: true when the pool went idle, false when `until`
// came first. The pool runs every thread's background work, so a wait may
// last while other threads keep it busy: callers bound it by their call's
// deadline. Never call it while the engine library holds a lock of its own
// (inside an allocation or a collection): the work may need it.
bool wait_for_helper_threads(std::chrono::steady_clock::time_point until);

// Ends the pool's threads. After JS_ShutDown, which waits for the work still
// queued.
void stop_helper_threads();

}  // namespace qv::engine::detail
