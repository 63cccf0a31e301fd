#include "base/stack_guard.hpp"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace qv {

namespace {

// Bounds of the main thread's stack, with a margin below it for the guard area.
std::uintptr_t g_stack_low = 0;
std::uintptr_t g_stack_high = 0;
constexpr std::size_t kGuardMargin = 64 * 1024;
constexpr std::size_t kAltStackSize = 64 * 1024;  // above the 20 KiB the handler needs

void write_err(const char* text) {
  std::size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

void on_fault(int sig, siginfo_t* info, void*) {
  auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (g_stack_low != 0 && addr + kGuardMargin >= g_stack_low && addr < g_stack_low + 4096 * 4) {
    write_err("\nthread 'main' has overflowed its stack\nfatal runtime error: stack overflow\n");
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
    ::_exit(134);
  }
  // Not a stack overflow: restore the default action and let the fault recur.
  ::signal(sig, SIG_DFL);
}

}  // namespace

void install_stack_overflow_handler() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0) {
      g_stack_low = reinterpret_cast<std::uintptr_t>(base);
      g_stack_high = g_stack_low + size;
    }
    pthread_attr_destroy(&attr);
  }
  stack_t ss{};
  ss.ss_sp = std::malloc(kAltStackSize);
  if (ss.ss_sp == nullptr) return;
  ss.ss_size = kAltStackSize;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) return;
  struct sigaction sa{};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
}

}  // namespace qv
