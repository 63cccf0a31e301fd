// The engine under an address-space limit (ulimit -v): at every limit where
// the engine can start at all, it starts, an engine is made and answers, and
// a runaway allocation still stops with the memory word within the stated
// cap. Each limit runs in a child process of its own (this program again,
// started with the limit in place, running only the child's test).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/memory_account.hpp"
#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"
#include "support/process_status.hpp"
#include "unit/engine_test_env.hpp"

namespace {

using nlohmann::json;
using namespace qv::engine;
namespace hooks = qv::engine::test_hooks;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr const char* kMemoryFailure = "out of memory: the engine passed its memory limit";
constexpr const char* kRangeFull = "out of memory: the engines' memory range is full";
constexpr const char* kChildVariable = "QV_ENGINE_ADDRESS_SPACE_CHILD";

// What an engine may hold beyond its limit: with the range, one block
// admitted past the limit while garbage may still be counted (16 MiB) plus
// what is allocated between two checks; without it, what the engine
// allocates between two polls of the walk.
constexpr std::size_t kSlackWithRange = 24 * kMiB;
constexpr std::size_t kSlackWithoutRange = 64 * kMiB;

constexpr std::string_view kFixture = R"JS(
globalThis.HELD = [];
globalThis.T = {
  ok() { return "ok"; },
  release() { HELD.length = 0; return true; },
  typed1m() { for (;;) HELD.push(new Uint8Array(1 << 20).fill(1)); },
  objects() { for (let i = 0; ; i++) HELD.push({ i, s: "v" + i }); },
  hold(mib) { HELD.push(new Uint8Array(mib << 20).fill(2)); return HELD.length; },
};
)JS";

using qv::test::reset_peak;
using qv::test::status_kib;

// In the child: an engine answers, each runaway pattern stops with the memory
// word within the cap, and the engine answers again. Exits 0 when all held.
[[noreturn]] void run_child() {
  const std::size_t mapped = status_kib("VmSize") * 1024;
  auto engine = hooks::new_engine_with_scripts({kFixture});
  const bool range = hooks::large_allocations_refused();
  const std::size_t span = qv::engine::detail::range_bytes();
  std::fprintf(stderr, "mapped %zu MiB before the first engine, range %zu MiB\n", mapped / kMiB, span / kMiB);
  int code = 0;
  if (!engine) {
    std::fprintf(stderr, "no engine: %s\n", hooks::last_creation_failure().c_str());
    std::_Exit(2);
  }
  if (call_engine_method(*engine, "T", "ok", {}) != json("ok")) code = 3;
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  if (range && limit.rlim_cur != RLIM_INFINITY) {
    // The process keeps at least half of what was left, and 1 GiB.
    const std::uint64_t left = limit.rlim_cur - mapped;
    if (span > left / 2 || left - span < qv::engine::detail::kProcessRoom) code = 4;
  }
  for (const char* member : {"typed1m", "objects"}) {
    reset_peak();
    const std::size_t base = status_kib("VmRSS") * 1024;
    auto r = call_engine_method(*engine, "T", member, {});
    const std::size_t grown = status_kib("VmHWM") * 1024 - base;
    const std::string why = hooks::failure_text(*engine);
    std::fprintf(stderr, "%s: peak +%zu MiB, %s\n", member, grown / kMiB, why.c_str());
    if (r || why != kMemoryFailure) code = 5;
    if (grown > kEngineMemoryLimit + (range ? kSlackWithRange : kSlackWithoutRange)) code = 6;
    if (call_engine_method(*engine, "T", "release", {}) != json(true) ||
        call_engine_method(*engine, "T", "ok", {}) != json("ok")) {
      code = 7;
    }
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

TEST(EngineAddressSpaceChild, Run) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs only in the child processes of EngineAddressSpace";
  run_child();
}

// Starts this program under `limit` bytes of address space (0: none) running
// the child's test; its exit code, and what it said on stderr.
int run_under_limit(std::uint64_t limit, std::string& said) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 2);
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    if (limit != 0) {
      rlimit r{limit, limit};
      setrlimit(RLIMIT_AS, &r);
    }
    setenv(kChildVariable, "1", 1);
    execl("/proc/self/exe", "engine_address_space_child", "--gtest_filter=EngineAddressSpaceChild.Run",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The limits that failed before: from 5 GiB up the range took the largest
// power of two that fitted, and at 5, 6, 9, 10, 17 and 18 GiB left the
// engine too little to start.
TEST(EngineAddressSpace, TheEngineStartsAndStopsRunawaysUnderEveryLimit) {
  for (std::uint64_t gib : {3, 4, 5, 6, 8, 9, 10, 17, 18, 64, 0}) {
    SCOPED_TRACE(gib ? std::to_string(gib) + " GiB" : std::string("no limit"));
    std::string said;
    const int code = run_under_limit(gib * kGiB, said);
    EXPECT_EQ(code, 0) << said;
    // It ran (a skipped child exits 0 too).
    EXPECT_NE(said.find("before the first engine"), std::string::npos) << said;
  }
}

// When the engines fill the range, the call that finds no room fails with the
// range's own word (not the engine library's out-of-memory text), the other
// engines still answer, and once engines are dropped a new one holds as much
// again. The child sets its own limit before its first engine so that the
// range is small (the process keeps 1 GiB beside it); engines on one thread
// then each hold a block of 28 MiB until one finds no room.
[[noreturn]] void run_range_full() {
  const std::uint64_t mapped = status_kib("VmSize") * 1024;
  const std::uint64_t limit = mapped + 64 * kMiB + qv::engine::detail::kProcessRoom + 640 * kMiB;
  rlimit r{limit, limit};
  setrlimit(RLIMIT_AS, &r);
  std::vector<RecipeEngine> engines;
  std::string why;
  int held = 0;
  for (int i = 0; i < 64 && why.empty(); ++i) {
    auto e = hooks::new_engine_with_scripts({kFixture});
    if (!e) {
      why = "no engine: " + hooks::last_creation_failure();
      break;
    }
    if (call_engine_method(*e, "T", "hold", {28}) == json(1)) {
      ++held;
    } else {
      why = hooks::failure_text(*e);
    }
    engines.push_back(std::move(*e));
  }
  const std::size_t span = qv::engine::detail::range_bytes();
  int answered = 0;
  for (RecipeEngine& e : engines) answered += call_engine_method(e, "T", "ok", {}) == json("ok");
  const int total = static_cast<int>(engines.size());
  engines.clear();
  auto again = hooks::new_engine_with_scripts({kFixture});
  const bool holds_again = again && call_engine_method(*again, "T", "hold", {28}) == json(1);
  std::fprintf(stderr, "range %zu MiB: %d engines held 28 MiB, then: %s; %d of %d answered; after the drop: %s\n",
               span / kMiB, held, why.c_str(), answered, total, holds_again ? "held" : "failed");
  int code = 0;
  if (span == 0 || held < 2) code = 2;
  if (why != kRangeFull) code = 3;
  if (answered != total) code = 4;
  if (!holds_again) code = 5;
  std::fflush(nullptr);
  std::_Exit(code);
}

TEST(EngineAddressSpaceDeathTest, AFullRangeFailsTheCallWithItsOwnWord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_range_full(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
