// Memory an engine leaves behind: one engine makes and drops 16 MiB of blocks
// of one size, for 39 sizes from 128 bytes to 920 KB, three times over, and
// is dropped; the process's resident memory is read before the engine is
// built and after it is dropped. Each side runs in a child process of its
// own: this program with the engine's charging allocator, and its twin built
// with the engine served by the process allocator. Counters: "kept_mib"
// (ours), "charged_resident_mib" (what of it lies in the charging allocator's
// range), "process_allocator_kept_mib", and "ours_over_process_allocator"
// (target: at most 1.2).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"

extern char** environ;

namespace {

using namespace qv::engine;
namespace hooks = qv::engine::test_hooks;

std::size_t resident() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// The child's side: "kept charged_resident" in bytes on one line.
int sweep_child() {
  process_init();
  // The thread's context, the compiled scripts and the collector's own
  // tables exist before the baseline is read.
  if (std::string why = hooks::run_size_sweep(0); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  const std::size_t before = resident();
  if (std::string why = hooks::run_size_sweep(3); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  const std::size_t after = resident();
  std::printf("%lld %zu\n", static_cast<long long>(after) - static_cast<long long>(before),
              hooks::charged_resident_bytes());
  return 0;
}

struct Kept {
  double kept_mib = 0;
  double charged_mib = 0;
};

std::optional<Kept> run_child(const std::string& program) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string arg = "--sweep-child";
  char* argv[] = {const_cast<char*>(program.c_str()), arg.data(), nullptr};
  pid_t pid = -1;
  const bool spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (!spawned || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  long long kept = 0;
  unsigned long long charged = 0;
  if (std::sscanf(text.c_str(), "%lld %llu", &kept, &charged) != 2) return std::nullopt;
  return Kept{static_cast<double>(kept) / (1 << 20), static_cast<double>(charged) / (1 << 20)};
}

std::string self_path() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

void BM_SizeSweepKeptMemory(benchmark::State& state) {
  std::optional<Kept> ours, theirs;
  for (auto _ : state) {
    ours = run_child(self_path());
    theirs = run_child(QV_SWEEP_PROCESS_ALLOCATOR);
  }
  if (!ours || !theirs) {
    state.SkipWithError(ours ? "the process-allocator sweep failed" : "the sweep failed");
    return;
  }
  state.counters["kept_mib"] = ours->kept_mib;
  state.counters["charged_resident_mib"] = ours->charged_mib;
  state.counters["process_allocator_kept_mib"] = theirs->kept_mib;
  state.counters["ours_over_process_allocator"] = ours->kept_mib / theirs->kept_mib;
}
BENCHMARK(BM_SizeSweepKeptMemory)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--sweep-child") == 0) return sweep_child();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
