#pragma once
// Start and end of the JavaScript engine for the whole process.
#include <string>

namespace qv::engine {

// Starts the JavaScript engine for the process: on the main thread, before any
// other thread exists. Later calls do nothing. An engine built on the main
// thread without it runs it implicitly; on any other thread that is fatal.
void process_init();

// Ends the engine for the process, on the thread that ran process_init, after
// every other thread that used an engine has exited (and dropped its engines).
// No engine can be built after. Optional: at exit the engine shuts itself down
// when only the main thread's context is left; otherwise exit ends the process
// with its status before the engine library's own destructors run (they fault
// while contexts remain).
void process_shutdown();

namespace detail {

class ThreadRuntime;

// The calling thread's runtime, created on the thread's first engine (the
// main thread's, the root one, by process_init, which an engine built on the
// main thread before it runs implicitly); nullptr, with the reason in `why`,
// when the thread's stack is too small for an engine or the context cannot be
// created. Fatal after process_shutdown, and before process_init on a thread
// other than the main one.
ThreadRuntime* thread_runtime(std::string& why);

}  // namespace detail
}  // namespace qv::engine
