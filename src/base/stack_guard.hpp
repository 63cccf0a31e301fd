#pragma once
// Stack-overflow handling for the main thread: an alternate signal stack with
// room for the handler, and a SIGSEGV/SIGBUS handler that reports an overflow
// of the thread's stack and aborts. Other faults keep their default action.
namespace qv {

// Installs the alternate stack (at least 20 KiB) and the handler for the
// calling thread. Call it before anything else installs fault handlers.
void install_stack_overflow_handler();

}  // namespace qv
