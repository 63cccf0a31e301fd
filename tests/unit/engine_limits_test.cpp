// The engine's memory limit measured from outside: each allocation pattern
// runs in a child process of its own, whose peak resident memory during the
// call must stay within the limit plus the stated slack above its baseline,
// and whose engine must take a normal call afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <malloc.h>
#include <sys/mman.h>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/packaged_scripts.hpp"
#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"
#include "support/process_status.hpp"
#include "unit/engine_test_env.hpp"

namespace {

using nlohmann::json;
using namespace qv::engine;
namespace hooks = qv::engine::test_hooks;

constexpr std::size_t kMiB = 1 << 20;
// What an engine may hold beyond its limit at any moment: one block admitted
// past the limit while earlier garbage may still be counted (16 MiB), plus
// the young-object area and GC heap allocated between two checks.
constexpr std::size_t kSlack = 24 * kMiB;
constexpr const char* kMemoryFailure = "out of memory: the engine passed its memory limit";

constexpr std::string_view kFixture = R"JS(
globalThis.HELD = [];
const keep = (x) => { HELD.push(x); };
const big = "ab".repeat(1 << 19);
const jsonText = JSON.stringify(Array.from({ length: 2000 }, (_, i) => ({ i, s: "value " + i, l: [i, i + 1] })));
globalThis.T = {
  ok(x) { return x; },
  release() { HELD.length = 0; return true; },
  hugeBuffer() { keep(new ArrayBuffer(1e9)); return 1; },
  hugeTyped() { keep(new Uint8Array(1e9)); return 1; },
  hugeFloat() { keep(new Float64Array(5e6)); return 1; },
  flatLatin1() { return "x".repeat(2 ** 29).indexOf("y"); },
  flatTwoByte() { return "\u0100".repeat(2 ** 28).indexOf("y"); },
  hugeJoin() { return new Array(1 << 26).join("ab").length; },
  hugeArray() { const a = new Array(1 << 23).fill(1.5); keep(a); return a.length; },
  typed16k() { for (;;) keep(new Uint8Array(1 << 14).fill(1)); },
  typed64k() { for (;;) keep(new Uint8Array(1 << 16).fill(1)); },
  typed1m() { for (;;) keep(new Uint8Array(1 << 20).fill(1)); },
  float256k() { for (;;) keep(new Float64Array(1 << 15).fill(1.5)); },
  buffers() { for (;;) { const b = new ArrayBuffer(1 << 20); new Uint8Array(b).fill(7); keep(b); } },
  strings() { for (let i = 0; ; i++) keep(("s" + i).repeat(2000).toUpperCase()); },
  repeats() { for (let i = 0; ; i++) { const s = big.repeat(2) + i; s.indexOf("z"); keep(s); } },
  joins() { const parts = big.split(""); for (;;) keep(parts.join("")); },
  replaces() { for (;;) keep(big.replace(/a/g, "xyz")); },
  maps() { const m = new Map(); keep(m); for (let i = 0; ; i++) m.set(i, { i }); },
  stringKeys() { const m = new Map(); keep(m); for (let i = 0; ; i++) m.set("key-" + i + "-" + big.slice(0, 40), i); },
  jsonParse() { for (;;) keep(JSON.parse(jsonText)); },
  jsonStringify() { const v = JSON.parse(jsonText); for (;;) keep(JSON.stringify(v)); },
  regexResults() { for (;;) keep(big.match(/ab/g)); },
  objects() { for (let i = 0; ; i++) keep({ i, s: "v" + i }); },
  numbers() { const a = []; keep(a); for (let i = 0; ; i++) a.push(i + 0.5); },
  // One native operation that makes far more than the limit of small blocks.
  oneParse() { const t = "[" + "{},".repeat(3e6) + "{}]"; keep(JSON.parse(t)); return 1; },
  oneSplit() { keep(big.repeat(6).split("")); return 1; },
  oneMatch() { keep(big.repeat(6).match(/b/g)); return 1; },
  // Just under the limit, let go when the call returns.
  underLimit(n) { const b = new Uint8Array(n); b[0] = 1; b[n - 1] = 2; return b[0] + b[n - 1] + b.length; },
  // Just under the limit, kept, every page touched.
  holdUnderLimit(n) { const b = new Uint8Array(n); for (let i = 0; i < n; i += 4096) b[i] = 3; keep(b); return HELD.length; },
  // Kept in blocks of 64 KiB (blocks of 1 MiB and more give their pages
  // back as soon as they are freed), every page written.
  holdBlocks(mib) { for (let i = 0; i < mib * 16; i++) keep(new Uint8Array(1 << 16).fill(1)); return HELD.length; },
  // Small objects kept in the engine's own GC heap.
  holdObjects(n) { for (let i = 0; i < n; i++) keep({ i }); return HELD.length; },
};
)JS";

using qv::test::reset_peak;
using qv::test::status_kib;

// Runs in the child: builds an engine, resets the peak, makes the call, and
// exits 0 only when the call failed over the memory limit, the peak stayed in
// bounds and a later call works. Every other outcome is told on stderr.
[[noreturn]] void run_case(const char* member) {
  auto engine = hooks::new_engine_with_scripts({kFixture});
  if (!engine) {
    std::fprintf(stderr, "no engine: %s\n", hooks::last_creation_failure().c_str());
    std::exit(2);
  }
  if (call_engine_method(*engine, "T", "ok", {1}) != json(1)) std::exit(3);
  reset_peak();
  const std::size_t base = status_kib("VmRSS") * 1024;
  auto start = std::chrono::steady_clock::now();
  auto r = call_engine_method(*engine, "T", member, {});
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const std::size_t peak = status_kib("VmHWM") * 1024;
  const std::size_t grown = peak > base ? peak - base : 0;
  const std::string why = hooks::failure_text(*engine);
  std::fprintf(stderr, "%s: %.1f ms, peak +%zu MiB, %s\n", member, ms, grown / kMiB, why.c_str());
  int code = 0;
  if (r) {
    std::fprintf(stderr, "call succeeded: %s\n", r->dump().c_str());
    code = 4;
  } else if (why != kMemoryFailure) {
    std::fprintf(stderr, "failed otherwise: %s\n", why.c_str());
    code = 5;
  }
  if (grown > kEngineMemoryLimit + kSlack) {
    std::fprintf(stderr, "peak grew by %zu MiB\n", grown / kMiB);
    code = 6;
  }
  // What the call kept stays held until a later call lets it go.
  if (call_engine_method(*engine, "T", "release", {}) != json(true) ||
      call_engine_method(*engine, "T", "ok", {"after"}) != json("after")) {
    std::fprintf(stderr, "later call failed: %s\n", hooks::failure_text(*engine).c_str());
    code = 7;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

TEST(EngineMemoryLimitDeathTest, EveryAllocationPatternStopsAtTheLimit) {
  if (!hooks::large_allocations_refused()) GTEST_SKIP() << "the charging allocator is not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* member :
       {"hugeBuffer", "hugeTyped", "hugeFloat", "flatLatin1", "flatTwoByte", "hugeJoin", "hugeArray", "typed16k",
        "typed64k", "typed1m", "float256k", "buffers", "strings", "repeats", "joins", "replaces", "maps",
        "stringKeys", "jsonParse", "jsonStringify", "regexResults", "objects", "numbers", "oneParse", "oneSplit",
        "oneMatch"}) {
    SCOPED_TRACE(member);
    EXPECT_EXIT(run_case(member), ::testing::ExitedWithCode(0), "");
  }
}

// An allocation just under the limit, on top of what the fixture holds.
constexpr std::size_t kUnderLimit = kEngineMemoryLimit - 6 * kMiB;

// Every call allocates just under the limit and lets it go: memory returns
// between calls, so none fails and the process does not grow.
[[noreturn]] void run_repeated_calls() {
  // Large blocks from fresh mappings, so that the calls need not clear 26 MiB
  // each (the counting is the same either way).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  auto engine = hooks::new_engine_with_scripts({kFixture});
  if (!engine) std::_Exit(2);
  const json expected(kUnderLimit + 3);
  reset_peak();
  const std::size_t base = status_kib("VmRSS") * 1024;
  int failed = 0;
  std::size_t settled = 0;
  for (int i = 0; i < 10000; ++i) {
    if (call_engine_method(*engine, "T", "underLimit", {kUnderLimit}) != expected) ++failed;
    if (i == 99) settled = status_kib("VmRSS") * 1024;
  }
  const std::size_t peak = status_kib("VmHWM") * 1024;
  const std::size_t end = status_kib("VmRSS") * 1024;
  auto kib = [base](std::size_t v) { return (static_cast<long long>(v) - static_cast<long long>(base)) / 1024; };
  std::fprintf(stderr, "failed %d, peak %+lld KiB, after 100 calls %+lld KiB, after 10000 %+lld KiB\n", failed,
               kib(peak), kib(settled), kib(end));
  int code = 0;
  if (failed != 0) code = 4;
  if (peak > base + kEngineMemoryLimit + kSlack) code = 5;
  // No growth from the hundredth call to the last.
  if (end > settled + kMiB) code = 6;
  std::fflush(nullptr);
  std::_Exit(code);
}

TEST(EngineMemoryLimitDeathTest, TenThousandCallsJustUnderTheLimitDoNotGrow) {
  if (!hooks::large_allocations_refused()) GTEST_SKIP() << "the charging allocator is not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_repeated_calls(), ::testing::ExitedWithCode(0), "");
}

// The engines of a thread share one zone that outlives them: 300 engines
// built, each left holding 100,000 objects, and dropped while another engine
// of the thread stays alive. Every build and call works (the garbage of
// dropped engines is collected before it counts against a later one), and the
// process peak does not grow with them after the first 100: when the zone's
// collections happen moves it once by up to ~15 MiB, while keeping the dropped
// engines' objects (at least 1.6 MiB each) would add hundreds of MiB.
[[noreturn]] void run_dropped_engines() {
  auto keep = hooks::new_engine_with_scripts({kFixture});
  if (!keep) std::_Exit(2);
  constexpr int kObjects = 100000;
  int failed = 0;
  std::size_t settled = 0;
  for (int i = 0; i < 300; ++i) {
    auto engine = hooks::new_engine_with_scripts({kFixture});
    if (!engine || call_engine_method(*engine, "T", "holdObjects", {kObjects}) != json(kObjects)) ++failed;
    engine.reset();
    if (i == 99) settled = status_kib("VmHWM") * 1024;
  }
  const std::size_t peak = status_kib("VmHWM") * 1024;
  std::fprintf(stderr, "failed %d, peak after 100 engines %zu MiB, after 300 %zu MiB\n", failed, settled / kMiB,
               peak / kMiB);
  int code = 0;
  if (failed != 0) code = 4;
  if (peak > settled + 32 * kMiB) code = 5;
  if (call_engine_method(*keep, "T", "ok", {"kept"}) != json("kept")) code = 6;
  std::fflush(nullptr);
  std::_Exit(code);
}

TEST(EngineMemoryLimitDeathTest, DroppedEnginesOfOneThreadAreCollected) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_dropped_engines(), ::testing::ExitedWithCode(0), "");
}

// 32 engines, each on its own thread, each holding just under the limit at
// the same time: the process holds at most 32 limits plus the slack, and
// every engine then answers a call while all of them are alive. The engines
// are built and filled one thread at a time (the others wait on the turn
// counter), so no call shares the machine with 31 others: on two busy cores
// that would be a race with the deadline, not a test of the memory limit.
[[noreturn]] void run_many_engines() {
  constexpr int kEngines = 32;
  reset_peak();
  const std::size_t base = status_kib("VmRSS") * 1024;
  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0, answered = 0;
  bool answer = false;
  std::vector<std::string> held(kEngines), answers(kEngines);
  std::vector<std::thread> threads;
  for (int t = 0; t < kEngines; ++t) {
    threads.emplace_back([&, t] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return turn == t; });
      lock.unlock();
      auto engine = hooks::new_engine_with_scripts({kFixture});
      if (!engine) {
        held[t] = "no engine: " + hooks::last_creation_failure();
      } else if (auto r = call_engine_method(*engine, "T", "holdUnderLimit", {kUnderLimit}); r != json(1)) {
        held[t] = r ? r->dump() : hooks::failure_text(*engine);
      }
      lock.lock();
      ++turn;
      changed.notify_all();
      changed.wait(lock, [&] { return answer; });
      lock.unlock();
      std::optional<json> r;
      if (engine) r = call_engine_method(*engine, "T", "ok", {t});
      lock.lock();
      if (r != json(t)) answers[t] = engine ? hooks::failure_text(*engine) : "no engine";
      ++answered;
      changed.notify_all();
      changed.wait(lock, [&] { return answered == kEngines; });
    });
  }
  std::size_t peak = 0;
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return turn == kEngines; });
    peak = status_kib("VmHWM") * 1024;
    answer = true;
    changed.notify_all();
  }
  for (auto& th : threads) th.join();
  int code = 0;
  for (int t = 0; t < kEngines; ++t) {
    if (!held[t].empty() || !answers[t].empty()) {
      std::fprintf(stderr, "engine %d: held: %s; answered: %s\n", t, held[t].c_str(), answers[t].c_str());
      code = 4;
    }
  }
  std::fprintf(stderr, "peak +%zu MiB\n", (peak > base ? peak - base : 0) / kMiB);
  // Each engine's block counted: far below the bound if the memory were not
  // held, and at most the bound.
  if (peak < base + kEngines * kUnderLimit) code = 5;
  if (peak > base + kEngines * kEngineMemoryLimit + kSlack) code = 6;
  std::fflush(nullptr);
  std::_Exit(code);
}

TEST(EngineMemoryLimitDeathTest, ThirtyTwoEnginesJustUnderTheLimitAtOnce) {
  if (!hooks::large_allocations_refused()) GTEST_SKIP() << "the charging allocator is not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_many_engines(), ::testing::ExitedWithCode(0), "");
}

// The size sweep (16 MiB of blocks of one size made and dropped per call, 39
// sizes from 128 bytes to 920 KB, three times over), then the engine is
// dropped, on the test's thread or on a thread that then ends: what the
// charging allocator keeps resident in its range is at most what one call
// made (blocks the engine's helper threads may free after the dropped
// engine's collection) plus 2 MiB. A heap that kept freed blocks on their
// size lists kept over 600 MiB here.
[[noreturn]] void run_sweep_and_drop(bool on_ended_thread) {
  std::string why;
  if (on_ended_thread) {
    std::thread([&why] { why = hooks::run_size_sweep(3); }).join();
  } else {
    why = hooks::run_size_sweep(3);
  }
  const std::size_t resident = hooks::charged_resident_bytes();
  std::fprintf(stderr, "sweep: %s; resident in the allocator's range after the drop: %zu KiB\n",
               why.empty() ? "answered" : why.c_str(), resident / 1024);
  int code = 0;
  if (!why.empty()) code = 4;
  if (resident > 18 * kMiB) code = 5;
  std::fflush(nullptr);
  std::_Exit(code);
}

TEST(EngineMemoryLimitDeathTest, MemoryOfASizeSweepGoesBackWhenTheEngineIsDropped) {
  if (!hooks::large_allocations_refused()) GTEST_SKIP() << "the charging allocator is not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool on_ended_thread : {false, true}) {
    SCOPED_TRACE(on_ended_thread ? "on a thread that ended" : "on the test's thread");
    EXPECT_EXIT(run_sweep_and_drop(on_ended_thread), ::testing::ExitedWithCode(0), "");
  }
}

// Dropping a thread's last engine gives the free charged pages back to the
// system unless the engines dropped since the last give-back charged at most
// 8 MiB at their peaks together: a thread that builds engines back to back
// keeps that much for its next engine. Each row: an engine that holds `mib`
// MiB in blocks of 64 KiB is dropped as the thread's last, and the charged
// pages resident afterwards stay within the row's bound (the allocator's own
// bookkeeping takes about 1 MiB).
[[noreturn]] void run_kept_after_drop() {
  struct Row {
    int mib;
    std::size_t resident_at_most;
  };
  // 2 MiB: kept (at most 8 MiB with what came before); 12 MiB: passes 8 MiB,
  // all given back; 2 MiB again: kept; 24 MiB: given back.
  const Row rows[] = {{2, 10 * kMiB}, {12, 2 * kMiB}, {2, 10 * kMiB}, {2, 10 * kMiB}, {24, 2 * kMiB}};
  int code = 0;
  for (const Row& row : rows) {
    auto engine = hooks::new_engine_with_scripts({kFixture});
    if (!engine) std::_Exit(2);
    if (call_engine_method(*engine, "T", "holdBlocks", {row.mib}) != json(row.mib * 16)) std::_Exit(3);
    engine.reset();
    const std::size_t resident = hooks::charged_resident_bytes();
    std::fprintf(stderr, "held %d MiB: %zu KiB resident after the drop\n", row.mib, resident / 1024);
    if (resident > row.resident_at_most) code = 4;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

TEST(EngineMemoryLimitDeathTest, AThreadKeepsAtMostEightMiBOfFreePagesForItsNextEngine) {
  if (!hooks::large_allocations_refused()) GTEST_SKIP() << "the charging allocator is not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_kept_after_drop(), ::testing::ExitedWithCode(0), "");
}

// With no address space left, no heap of charged blocks can be made for a
// thread that has none yet (here the main thread, which has its context but
// has built no engine): the build says so, and once the address space is
// back the next build works. Runs in a child of its own; between the two
// builds it allocates nothing of its own.
[[noreturn]] void run_without_address_space() {
  static void* taken[8192];
  static std::size_t sizes[8192];
  std::size_t count = 0;
  for (std::size_t size = std::size_t{1} << 46; size >= 4096 && count < std::size(taken); size /= 2) {
    for (;;) {
      void* p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED || count == std::size(taken)) break;
      taken[count] = p;
      sizes[count++] = size;
    }
  }
  auto starved = hooks::new_engine_with_scripts({"1"});
  static char why[256];
  std::snprintf(why, sizeof why, "%s", starved ? "built" : hooks::last_creation_failure().c_str());
  starved.reset();
  for (std::size_t i = 0; i < count; ++i) ::munmap(taken[i], sizes[i]);
  auto later = hooks::new_engine_with_scripts({kFixture});
  std::fprintf(stderr, "without address space: %s; after: %s\n", why,
               later ? "built" : hooks::last_creation_failure().c_str());
  int code = 0;
  if (std::string_view(why) != "no memory account could be reserved for this thread") code = 4;
  if (!later || call_engine_method(*later, "T", "ok", {1}) != json(1)) code = 5;
  std::fflush(nullptr);
  std::_Exit(code);
}

TEST(EngineMemoryLimitDeathTest, NoAddressSpaceForAThreadsHeapFailsTheBuildWithItsReason) {
  if (!hooks::large_allocations_refused()) GTEST_SKIP() << "the charging allocator is not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_without_address_space(), ::testing::ExitedWithCode(0), "");
}

// An engine's limit is its own: one holding about 29 MiB (23 MiB of bytes,
// 100,000 objects in its GC heap with the array that keeps them, and the
// fixture's own strings) answers, and can still allocate a little, beside 32
// idle engines of either kind on its thread (counted with their zones, those
// take it past its limit); a call of it that runs away fails over the limit,
// and then every engine of the thread answers.
TEST(EngineMemoryLimit, AnEnginesLimitIsItsOwnBesideIdleEnginesOfItsThread) {
  struct Kind {
    const char* name;
    std::optional<RecipeEngine> (*make)(const EngineOptions&);
  };
  const Kind kinds[] = {{"recipe", new_recipe_engine}, {"site-flow", new_site_flow_engine}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    auto holder = hooks::new_engine_with_scripts({kFixture});
    ASSERT_TRUE(holder) << hooks::last_creation_failure();
    ASSERT_EQ(call_engine_method(*holder, "T", "holdUnderLimit", {23 * kMiB}), json(1)) << hooks::failure_text(*holder);
    ASSERT_EQ(call_engine_method(*holder, "T", "holdObjects", {100000}), json(100001)) << hooks::failure_text(*holder);
    std::vector<RecipeEngine> idle;
    for (int i = 0; i < 32; ++i) {
      auto e = kind.make(hooks::unhurried());
      ASSERT_TRUE(e) << last_engine_creation_failure();
      idle.push_back(std::move(*e));
    }
    EXPECT_EQ(call_engine_method(*holder, "T", "ok", {"beside"}), json("beside")) << hooks::failure_text(*holder);
    EXPECT_EQ(call_engine_method(*holder, "T", "underLimit", {256 * 1024}), json(256 * 1024 + 3)) << hooks::failure_text(*holder);
    EXPECT_EQ(call_engine_method(*holder, "T", "objects", {}), std::nullopt);
    EXPECT_EQ(hooks::failure_text(*holder), kMemoryFailure);
    int answered = 0;
    for (RecipeEngine& e : idle) answered += call_serialized_byte_length(e, json::array({1, 2})) == 5u;
    EXPECT_EQ(answered, 32);
    EXPECT_EQ(call_engine_method(*holder, "T", "release", {}), json(true)) << hooks::failure_text(*holder);
    EXPECT_EQ(call_engine_method(*holder, "T", "ok", {"after"}), json("after")) << hooks::failure_text(*holder);
  }
}

// A call stopped at the memory limit leaves its engine usable at once: the
// next call, which allocates nothing, answers every time. What the stopped
// call made is garbage that the engine frees partly on its helper threads
// after a collection; a later call is judged only once those frees are done,
// however long the helper threads take to run on a loaded machine. Forty
// fresh engines per pattern, each built as a recipe engine is (the packaged
// scripts first).
constexpr std::string_view kStopFixture = R"JS(
globalThis.S = {
  ok() { return "ok"; },
  string() { return "x".repeat(29e6).indexOf("y"); },
  twoByteString() { return "\u0100".repeat(28909307).indexOf("y"); },
  array() { return new Array(33 * 131072).fill(1.5).length; },
  typedArray() { return new Uint8Array(33 * 1048576).length; },
};
)JS";

TEST(EngineMemoryLimit, TheCallAfterAMemoryStopAnswers) {
  const auto& packaged = qv::packaged_scripts();
  const std::vector<std::string_view> scripts = {packaged[qv::PackagedScripts::kCarrierRecipes],
                                                 packaged[qv::PackagedScripts::kRequestShapes],
                                                 packaged[qv::PackagedScripts::kRecipeRuntime], kStopFixture};
  for (const char* member : {"string", "twoByteString", "array", "typedArray"}) {
    SCOPED_TRACE(member);
    int stopped = 0, answered = 0;
    std::string first_failure;
    for (int round = 0; round < 40; ++round) {
      auto engine = hooks::new_engine_with_scripts(scripts);
      ASSERT_TRUE(engine) << hooks::last_creation_failure();
      if (!call_engine_method(*engine, "S", member, {}) && hooks::failure_text(*engine) == kMemoryFailure) ++stopped;
      if (call_engine_method(*engine, "S", "ok", {}) == json("ok")) {
        ++answered;
      } else if (first_failure.empty()) {
        first_failure = "round " + std::to_string(round) + ": " + hooks::failure_text(*engine);
      }
    }
    EXPECT_EQ(stopped, 40);
    EXPECT_EQ(answered, 40) << first_failure;
  }
}

// A call stopped at its deadline answers without collecting what it made
// (other threads' background work may keep the helper threads busy): the
// engine's next call collects that garbage before it counts, so a call that
// then holds just under the limit answers, and so does the one after it.
constexpr std::string_view kGarbageFixture = R"JS(
globalThis.G = {
  typed() { for (;;) new Uint8Array(1 << 20).fill(1); },
  strings() { for (let i = 0; ; i++) ("s" + i).repeat(2000).toUpperCase(); },
  objects() { for (let i = 0; ; i++) ({ i, s: "v" + i }); },
  hold(n) { const b = new Uint8Array(n); for (let i = 0; i < n; i += 4096) b[i] = 3; globalThis.H = b; return 1; },
  release() { globalThis.H = null; return "released"; },
};
)JS";

TEST(EngineMemoryLimit, GarbageOfACallStoppedAtItsDeadlineDoesNotCountAgainstTheNextCall) {
  for (const char* member : {"typed", "strings", "objects"}) {
    SCOPED_TRACE(member);
    // The shipped budget: the runaway is stopped by its deadline.
    auto engine = hooks::new_engine_with_scripts({kGarbageFixture}, {}, EngineOptions{});
    ASSERT_TRUE(engine) << hooks::last_creation_failure();
    EXPECT_EQ(call_engine_method(*engine, "G", member, {}), std::nullopt);
    EXPECT_EQ(hooks::failure_text(*engine), "interrupted: the call passed its deadline");
    EXPECT_EQ(call_engine_method(*engine, "G", "hold", {kUnderLimit}), json(1)) << hooks::failure_text(*engine);
    EXPECT_EQ(call_engine_method(*engine, "G", "release", {}), json("released")) << hooks::failure_text(*engine);
  }
}

// JSON text of strings: exactly the engine's own, and no longer limited to a
// sixth of the memory limit.
constexpr std::string_view kJsonFixture = R"JS(
globalThis.J = {
  quoteCodes(codes) { return JSON.stringify(String.fromCharCode(...codes)); },
  fromCodes(codes) { return String.fromCharCode(...codes); },
  captured(text) { return JSON.parse(text); },
  // Every code unit, then surrogate pairs and lone surrogates in each order:
  // the text must equal the one the engine's own writer gives (reached through
  // an array replacer, which leaves a lone string alone).
  sameAsEngine() {
    const units = [];
    for (let c = 0; c < 0x10000; c++) units.push(c);
    units.push(0xd83d, 0xde00, 0xdc00, 0xd800, 0xd800, 0x41, 0xdbff);
    const s = String.fromCharCode(...units);
    for (const v of [s, s.slice(0, 300), s.slice(0xd7f0, 0xe010), "plain latin1 \u00e9"]) {
      if (JSON.stringify(v) !== JSON.stringify(v, [])) return false;
    }
    return true;
  },
  bigLength(mib, unit) { return JSON.stringify(unit.repeat(mib * 1048576)).length; },
  roundTrip(mib) {
    const s = ("a\"b\\c\n\u00e9\u20ac\ud83d\ude00".repeat(1 << 14)).repeat(mib * 4);
    return JSON.parse(JSON.stringify(s)) === s ? s.length : -1;
  },
  bigText(mib) { return "q".repeat(mib * 1048576); },
  // Holds `mib` MiB, then throws a message of 10 MiB.
  throwBig(mib) { globalThis.HELD = new Uint8Array(mib * 1048576).fill(1); throw new Error("m".repeat(10 * 1048576)); },
  release() { globalThis.HELD = null; return true; },
  shape() {
    const d = Object.getOwnPropertyDescriptor(JSON, "stringify");
    return [JSON.stringify.name, JSON.stringify.length, d.writable, d.enumerable, d.configurable,
            /\[native code\]/.test(String(JSON.stringify)), typeof JSON.stringify.prototype];
  },
  others() {
    return [JSON.stringify("a", (k, v) => v + "b"), JSON.stringify("a", null, new Number(2)),
            JSON.stringify({ a: [1, "x"] }, null, 1), JSON.stringify(new String("w")), JSON.stringify()];
  },
};
)JS";

TEST(EngineJsonText, LoneStringsAreQuotedExactlyAsTheEngineDoes) {
  auto e = hooks::new_engine_with_scripts({kJsonFixture});
  ASSERT_TRUE(e) << hooks::last_creation_failure();
  struct Case {
    std::vector<int> codes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{0x22, 0x5C, 0x08, 0x0C, 0x0A, 0x0D, 0x09}, R"("\"\\\b\f\n\r\t")"},
      {{0x00, 0x1F, 0x20, 0x7F, 0xE9}, "\"\\u0000\\u001f \x7f\xc3\xa9\""},
      {{0xD83D, 0xDE00}, "\"\xf0\x9f\x98\x80\""},
      {{0xD800}, R"("\ud800")"},
      {{0xDC00, 0xD800}, R"("\udc00\ud800")"},
      {{0xD800, 0x41, 0xDFFF}, R"("\ud800A\udfff")"},
      {{}, R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call_engine_method_text(*e, "J", "quoteCodes", {c.codes}), std::optional<std::string>(c.text))
        << json(c.codes).dump();
  }
  EXPECT_EQ(call_engine_method(*e, "J", "sameAsEngine", {}), json(true)) << hooks::failure_text(*e);
  EXPECT_EQ(call_engine_method(*e, "J", "shape", {}),
            json::parse(R"(["stringify", 3, true, false, true, true, "undefined"])"));
  EXPECT_EQ(call_engine_method(*e, "J", "others", {}),
            json::parse(R"(["\"ab\"", "\"a\"", "{\n \"a\": [\n  1,\n  \"x\"\n ]\n}", "\"w\"", null])"));
}

TEST(EngineJsonText, LoneSurrogatesInAResultReachTheHostAsReplacementCharacters) {
  auto e = hooks::new_engine_with_scripts({kJsonFixture});
  ASSERT_TRUE(e) << hooks::last_creation_failure();
  const std::string fffd = "\xEF\xBF\xBD";
  // A captured body parsed in the engine, and a lone string result.
  EXPECT_EQ(call_engine_method(*e, "J", "captured", {R"({"city":"\ud800 lone \udfff","pair":"\ud83d\ude00"})"}),
            json({{"city", fffd + " lone " + fffd}, {"pair", "\xF0\x9F\x98\x80"}}))
      << hooks::failure_text(*e);
  EXPECT_EQ(call_engine_method(*e, "J", "fromCodes", {std::vector<int>{0x41, 0xDC00, 0xD800}}),
            json("A" + fffd + fffd))
      << hooks::failure_text(*e);
}

TEST(EngineJsonText, StringsOfSeveralMiBStringifyWithinTheLimit) {
  auto e = hooks::new_engine_with_scripts({kJsonFixture});
  ASSERT_TRUE(e) << hooks::last_creation_failure();
  // The engine's own writer first reserves six units per character, rounded
  // up to a power of two: these failed as out of memory.
  EXPECT_EQ(call_engine_method(*e, "J", "bigLength", {12, "x"}), json(12 * kMiB + 2)) << hooks::failure_text(*e);
  EXPECT_EQ(call_engine_method(*e, "J", "bigLength", {5, "\u0100"}), json(5 * kMiB + 2)) << hooks::failure_text(*e);
  EXPECT_EQ(call_engine_method(*e, "J", "roundTrip", {1}), json(10 * (1 << 14) * 4)) << hooks::failure_text(*e);
  // A string result of several MiB crosses to the host whole.
  auto text = call_engine_method_text(*e, "J", "bigText", {10});
  ASSERT_TRUE(text && *text) << hooks::failure_text(*e);
  EXPECT_EQ(**text, std::string(10 * kMiB, 'q'));
  // The text of a failure is the host's, however close to its limit the
  // engine is.
  EXPECT_EQ(call_engine_method(*e, "J", "throwBig", {22}), std::nullopt);
  const std::string& why = hooks::failure_text(*e);
  const std::string tail = "Error: " + std::string(10 * kMiB, 'm');
  ASSERT_GE(why.size(), tail.size());
  EXPECT_EQ(why.rfind("eval_script:", 0), 0u);
  EXPECT_TRUE(why.compare(why.size() - tail.size(), tail.size(), tail) == 0);
  EXPECT_EQ(call_engine_method(*e, "J", "release", {}), json(true));
  // Past the limit it still fails as out of memory, and the engine goes on.
  EXPECT_EQ(call_engine_method(*e, "J", "bigLength", {40, "x"}), std::nullopt);
  EXPECT_EQ(hooks::failure_text(*e), kMemoryFailure);
  EXPECT_EQ(call_engine_method(*e, "J", "bigLength", {1, "x"}), json(kMiB + 2));
}

}  // namespace
