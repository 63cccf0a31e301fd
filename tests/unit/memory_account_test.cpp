// The allocator's accounting: blocks made under a charge scope are charged to
// its account and credited when freed (on any thread); large blocks past the
// limits are refused, small ones never; outside a scope nothing is charged.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/memory_account.hpp"
#include "support/engine_test_hooks.hpp"

namespace {

using namespace qv::engine::detail;
namespace hooks = qv::engine::test_hooks;

constexpr std::size_t kMiB = 1 << 20;

// Calls through a volatile pointer, so that the compiler keeps every
// allocation and free.
void* (*volatile g_malloc)(size_t) = std::malloc;
void* (*volatile g_calloc)(size_t, size_t) = std::calloc;
void* (*volatile g_realloc)(void*, size_t) = std::realloc;
void (*volatile g_free)(void*) = std::free;

struct AccountHolder {
  MemoryAccount* account = new_memory_account();
  ~AccountHolder() { release_memory_account(account); }
};

TEST(MemoryAccount, BlocksAreChargedAndCreditedWhereverTheyAreFreed) {
  if (!hooks::large_allocations_refused()) GTEST_SKIP() << "sanitizer build keeps its own allocator";
  AccountHolder h;
  ASSERT_NE(h.account, nullptr);
  void* plain = g_malloc(100);  // before the scope: not charged
  std::memset(plain, 'p', 100);
  // Inside the scope only the blocks under test are made (no assertion,
  // which would allocate); what was seen is checked after.
  void* blocks[4] = {};
  void* aligned = nullptr;
  void* grown = nullptr;
  std::int64_t seen[7] = {};
  std::size_t usable = 0;
  int zero_sum = -1;
  int aligned_ok = -1;
  char kept = 0;
  {
    ChargeScope scope(h.account, nullptr, ChargeLimits{});
    blocks[0] = g_malloc(1000);
    seen[0] = charged_bytes(h.account);
    usable = malloc_usable_size(blocks[0]);
    auto* zeroed = static_cast<unsigned char*>(g_calloc(10, 100));
    blocks[1] = zeroed;
    zero_sum = zeroed[0] + zeroed[999];
    seen[1] = charged_bytes(h.account);
    aligned_ok = posix_memalign(&aligned, 4096, 5000) == 0 && reinterpret_cast<std::uintptr_t>(aligned) % 4096 == 0;
    seen[2] = charged_bytes(h.account);
    // A plain block grown inside the scope becomes a charged one.
    grown = g_realloc(plain, 3000);
    kept = static_cast<char*>(grown)[99];
    seen[3] = charged_bytes(h.account);
    // A charged block shrinks with its charge.
    blocks[0] = g_realloc(blocks[0], 200);
    seen[4] = charged_bytes(h.account);
    {
      UnchargedScope host;
      blocks[2] = g_malloc(5000);  // host memory: not charged
    }
    seen[5] = charged_bytes(h.account);
  }
  EXPECT_EQ(seen[0], 1016);
  EXPECT_EQ(usable, 1000u);
  EXPECT_EQ(zero_sum, 0);
  EXPECT_EQ(seen[1], 1016 + 1016);
  EXPECT_EQ(aligned_ok, 1);
  EXPECT_EQ(seen[2], 1016 + 1016 + 5000 + 4096);
  EXPECT_EQ(kept, 'p');
  EXPECT_EQ(seen[3], 1016 + 1016 + 5000 + 4096 + 3016);
  EXPECT_EQ(seen[4], 216 + 1016 + 5000 + 4096 + 3016);
  EXPECT_EQ(seen[5], seen[4]);
  // Freed on another thread, outside any scope: credited all the same; a
  // block still the account's grows its charge wherever it is grown.
  std::thread([&] {
    for (void* b : blocks) g_free(b);
    g_free(aligned);
    grown = g_realloc(grown, 6000);
  }).join();
  EXPECT_EQ(charged_bytes(h.account), 6016);
  EXPECT_EQ(static_cast<char*>(grown)[0], 'p');
  g_free(grown);
  EXPECT_EQ(charged_bytes(h.account), 0);
}

TEST(MemoryAccount, LargeBlocksPastTheLimitsAreRefusedSmallOnesNever) {
  if (!hooks::large_allocations_refused()) GTEST_SKIP() << "sanitizer build keeps its own allocator";
  AccountHolder h;
  ChargeLimits limits;
  limits.refuse_above = 4 * kMiB;
  limits.largest_block = 3 * kMiB;
  void* small[40] = {};
  void *too_big, *a, *past, *regrown, *during;
  bool refused_first = false;
  std::int64_t with_small = 0, at_end = 0;
  {
    ChargeScope scope(h.account, nullptr, limits);
    too_big = g_malloc(3 * kMiB + 1);  // larger than any block may be
    refused_first = allocation_refused();
    a = g_malloc(3 * kMiB);
    past = g_calloc(1, kMiB);  // would take the account past 4 MiB
    regrown = g_realloc(a, 4 * kMiB);  // the same for growth
    for (void*& p : small) p = g_malloc(64 * 1024 - 1);  // never refused
    with_small = charged_bytes(h.account);
    for (void* p : small) g_free(p);
    g_free(a);
    at_end = charged_bytes(h.account);
    // Nothing is refused while the engine collects garbage.
    enter_collection();
    during = g_malloc(2 * kMiB);
    leave_collection();
  }
  EXPECT_EQ(too_big, nullptr);
  EXPECT_TRUE(refused_first);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(past, nullptr);
  EXPECT_EQ(regrown, nullptr);
  for (void* p : small) EXPECT_NE(p, nullptr);
  EXPECT_EQ(with_small, static_cast<std::int64_t>(3 * kMiB + 16 + 40 * (64 * 1024 - 1 + 16)));
  EXPECT_EQ(at_end, 0);
  EXPECT_NE(during, nullptr);
  g_free(during);
  EXPECT_EQ(charged_bytes(h.account), 0);
}

}  // namespace
