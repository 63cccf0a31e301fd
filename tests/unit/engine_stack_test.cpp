// The scripts' stack quota: the same 512 KiB below wherever the host calls
// in from, however deep the host's own frames already are; a thread stack too
// small for it gives the scripts what it has left above a reserve.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <functional>
#include <vector>
#include <string>

#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"
#include "unit/engine_test_env.hpp"

namespace {

using nlohmann::json;
using namespace qv::engine;
namespace hooks = qv::engine::test_hooks;

constexpr std::size_t kKiB = 1024;

constexpr std::string_view kFixture = R"JS(
globalThis.S = {
  // How deep recursion gets before the engine stops it, and with what. Each
  // level passes through the engine's own native code (a JSON.parse reviver),
  // whose frames do not shrink as the script is compiled further.
  depth() {
    let n = 0;
    const f = () => { n++; JSON.parse("0", f); };
    try { f(); } catch (e) { return [n, String(e)]; }
    return [n, "no overflow"];
  },
  recurse() { const f = (n) => f(n + 1) + 1; return f(0); },
  nested(levels) { const f = (n) => (n === 0 ? 0 : 1 + f(n - 1)); return f(levels); },
};
)JS";

struct Probe {
  // The median depth of nine runs (the script's own frames shrink a little
  // as the engine compiles it further), and the error that stopped it.
  int depth = -1;
  std::string error;
  std::optional<json> nested;
  std::string recurse_failure;
};

// Uses about `bytes` of the host's stack, then runs `body` at that depth.
[[gnu::noinline]] void burn_stack(std::size_t bytes, const std::function<void()>& body) {
  volatile char pad[4096];
  pad[0] = 1;
  if (bytes > sizeof(pad)) {
    burn_stack(bytes - sizeof(pad), body);
  } else {
    body();
  }
  pad[1] = pad[0];
}

void run_probe(Probe& out) {
  auto e = hooks::new_engine_with_scripts({kFixture});
  if (!e) return;
  std::vector<int> depths;
  for (int i = 0; i < 9; ++i) {
    auto r = call_engine_method(*e, "S", "depth", {});
    if (!r || !r->is_array()) return;
    out.error = (*r)[1].get<std::string>();
    depths.push_back((*r)[0].get<int>());
  }
  std::sort(depths.begin(), depths.end());
  out.depth = depths[depths.size() / 2];
  out.nested = call_engine_method(*e, "S", "nested", {1000});
  if (!call_engine_method(*e, "S", "recurse", {})) out.recurse_failure = hooks::failure_text(*e);
}

// Builds an engine and probes it on a thread with a stack of exactly `stack`
// bytes, from under `host_frames` bytes of the host's own frames.
Probe probe(std::size_t stack, std::size_t host_frames) {
  struct Arg {
    std::size_t host_frames;
    Probe result;
  } arg{host_frames, {}};
  auto body = [](void* p) -> void* {
    auto* a = static_cast<Arg*>(p);
    burn_stack(a->host_frames, [a] { run_probe(a->result); });
    return nullptr;
  };
  // A stack of our own: the C library would hand out a larger cached one.
  void* mem = mmap(nullptr, stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return arg.result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, mem, stack);
  pthread_t thread;
  if (pthread_create(&thread, &attr, body, &arg) == 0) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  munmap(mem, stack);
  return arg.result;
}

TEST(EngineStack, ScriptsGetTheirQuotaBelowTheHostsOwnFrames) {
  const Probe shallow = probe(8192 * kKiB, 0);
  ASSERT_GT(shallow.depth, 100);
  EXPECT_EQ(shallow.error, "InternalError: too much recursion");
  EXPECT_EQ(shallow.nested, json(1000));
  EXPECT_EQ(shallow.recurse_failure.rfind("eval_script:", 0), 0u) << shallow.recurse_failure;
  EXPECT_NE(shallow.recurse_failure.find(" InternalError: too much recursion"), std::string::npos)
      << shallow.recurse_failure;

  // Host frames below the call (1 MiB, 6 MiB of an 8 MiB stack) take nothing
  // from the scripts; neither does a stack just large enough for the quota
  // and the reserve.
  struct Case {
    std::size_t stack, host_frames;
  };
  for (Case c : {Case{8192 * kKiB, 1024 * kKiB}, Case{8192 * kKiB, 6144 * kKiB}, Case{768 * kKiB, 0}}) {
    const Probe p = probe(c.stack, c.host_frames);
    SCOPED_TRACE(std::to_string(c.stack / kKiB) + " KiB stack under " + std::to_string(c.host_frames / kKiB) +
                 " KiB of host frames");
    EXPECT_EQ(p.error, "InternalError: too much recursion");
    EXPECT_EQ(p.nested, json(1000));
    EXPECT_NEAR(p.depth, shallow.depth, shallow.depth / 10);
  }

  // A 384 KiB stack leaves the scripts its rest above the 128 KiB reserve:
  // a little under half of the quota.
  const Probe small = probe(384 * kKiB, 0);
  EXPECT_EQ(small.error, "InternalError: too much recursion");
  EXPECT_EQ(small.nested, json(1000));
  EXPECT_GT(small.depth, shallow.depth * 35 / 100);
  EXPECT_LT(small.depth, shallow.depth * 55 / 100);
}

}  // namespace
