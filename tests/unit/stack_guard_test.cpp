/*
 * Checks the stack-overflow handler by running each body in a forked child that installs the
 * handler first. run_child points the child's stderr into a pipe, reads it to end of file, then
 * reaps the child and records the signal that ended it, if any.
 */
#include "base/stack_guard.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace qv {
namespace {

// Recursion the compiler cannot turn into a loop; the limit is never reached.
int recurse(int depth) {
  // The volatile 1 KiB array makes every frame large and keeps it from being optimised away, so
  // the stack runs out after a few thousand calls.
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth == -1) return 0;
  return recurse(depth + 1) + pad[0];
}

struct ChildResult {
  int signal = 0;
  std::string stderr_text;
};

template <typename Body>
ChildResult run_child(Body body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    install_stack_overflow_handler();
    body();
    _exit(0);
  }
  // The parent must close its own write end, or the read loop would never see end of file.
  close(fds[1]);
  ChildResult r;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.stderr_text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

TEST(StackGuardTest, OverflowOfTheMainStackIsReportedAndAborts) {
  ChildResult r = run_child([] { recurse(0); });
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_NE(r.stderr_text.find("has overflowed its stack"), std::string::npos) << r.stderr_text;
}

TEST(StackGuardTest, OtherFaultsKeepTheirDefaultAction) {
  ChildResult r = run_child([] {
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
  });
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_EQ(r.stderr_text.find("overflowed"), std::string::npos) << r.stderr_text;
}

}  // namespace
}  // namespace qv
