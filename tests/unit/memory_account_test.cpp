// The engine allocator's accounting: blocks the engine library allocates under
// a charge scope come from the allocator's own address range (mimalloc's
// arena) and are charged
// to the scope's account, and credited when freed (on any thread); large
// blocks past the limits are refused, small ones never; outside a scope, and
// for every block not in the range, the process allocator serves as before.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/memory_account.hpp"
#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"

namespace {

using namespace qv::engine::detail;
namespace alloc = qv::engine::detail::engine_alloc;

constexpr std::size_t kMiB = 1 << 20;

struct AccountHolder {
  MemoryAccount* account = new_memory_account();
  ~AccountHolder() { release_memory_account(account); }
};

class MemoryAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::engine::process_init();
    reserve_engine_range();
    ASSERT_TRUE(memory_accounting_enabled()) << "the engine library's allocator imports were not found";
  }
};

TEST_F(MemoryAccountTest, BlocksAreChargedByCapacityAndCreditedWhereverTheyAreFreed) {
  AccountHolder h;
  ASSERT_NE(h.account, nullptr);
  // A block of the process allocator, made before the scope.
  auto* plain = static_cast<char*>(std::malloc(100));
  std::memset(plain, 'p', 100);
  ASSERT_FALSE(alloc::owns(plain));
  // Inside the scope only the blocks under test are made (no assertion,
  // which would allocate); what was seen is checked after.
  void* blocks[4] = {};
  void* aligned = nullptr;
  char* grown = nullptr;
  std::int64_t seen[7] = {};
  // Usable sizes of the blocks as made: blocks[0], the zeroed one, the
  // aligned one, the grown one, blocks[2] and blocks[3].
  std::size_t usable[6] = {};
  int zero_sum = -1;
  int aligned_ok = -1;
  bool owned[3] = {};
  char kept = 0;
  {
    ChargeScope scope(h.account, nullptr, ChargeLimits{});
    blocks[0] = alloc::malloc(1000);
    seen[0] = charged_bytes(h.account);
    usable[0] = alloc::usable_size(blocks[0]);
    owned[0] = alloc::owns(blocks[0]);
    auto* zeroed = static_cast<unsigned char*>(alloc::calloc(10, 100));
    blocks[1] = zeroed;
    usable[1] = alloc::usable_size(zeroed);
    zero_sum = zeroed[0] + zeroed[999];
    seen[1] = charged_bytes(h.account);
    aligned_ok = alloc::posix_memalign(&aligned, 4096, 5000) == 0 && reinterpret_cast<std::uintptr_t>(aligned) % 4096 == 0;
    usable[2] = alloc::usable_size(aligned);
    seen[2] = charged_bytes(h.account);
    // A plain block grown inside the scope becomes a charged one.
    grown = static_cast<char*>(alloc::realloc(plain, 3000));
    kept = grown[99];
    owned[1] = alloc::owns(grown);
    usable[3] = alloc::usable_size(grown);
    seen[3] = charged_bytes(h.account);
    // Shrinking a block by less than half keeps it where it is.
    void* before = blocks[0];
    blocks[0] = alloc::realloc(blocks[0], 900);
    owned[2] = blocks[0] == before;
    seen[4] = charged_bytes(h.account);
    {
      UnchargedScope host;
      blocks[2] = alloc::malloc(5000);  // host memory: the process allocator's
    }
    usable[4] = alloc::usable_size(blocks[2]);
    seen[5] = charged_bytes(h.account);
    blocks[3] = alloc::malloc(200 * 1024);
    usable[5] = alloc::usable_size(blocks[3]);
    seen[6] = charged_bytes(h.account);
  }
  // Each block is charged what it takes: the usable size mimalloc gave it,
  // and for a small block its 16-byte header (for an aligned one, the room to
  // align it).
  EXPECT_TRUE(owned[0]);
  EXPECT_GE(usable[0], 1000u);
  EXPECT_EQ(seen[0], static_cast<std::int64_t>(usable[0] + 16));
  EXPECT_EQ(zero_sum, 0);
  EXPECT_GE(usable[1], 1000u);
  EXPECT_EQ(seen[1], seen[0] + static_cast<std::int64_t>(usable[1] + 16));
  EXPECT_EQ(aligned_ok, 1);
  EXPECT_GE(usable[2], 5000u);
  EXPECT_EQ(seen[2], seen[1] + static_cast<std::int64_t>(usable[2] + 4096));
  EXPECT_EQ(kept, 'p');
  EXPECT_TRUE(owned[1]);
  EXPECT_GE(usable[3], 3000u);
  EXPECT_EQ(seen[3], seen[2] + static_cast<std::int64_t>(usable[3] + 16));
  EXPECT_TRUE(owned[2]);
  EXPECT_EQ(seen[4], seen[3]);
  EXPECT_FALSE(alloc::owns(blocks[2]));
  EXPECT_GE(usable[4], 5000u);
  EXPECT_EQ(seen[5], seen[4]);
  EXPECT_GE(usable[5], 200u * 1024);
  // A large block carries no header: 16 bytes on top of its size would take
  // mimalloc's next size class.
  EXPECT_EQ(seen[6], seen[5] + static_cast<std::int64_t>(usable[5]));
  // Freed on another thread, outside any scope: credited all the same; a
  // charged block resized there moves to the process allocator.
  std::thread([&] {
    for (void* b : blocks) alloc::free(b);
    alloc::free(aligned);
    grown = static_cast<char*>(alloc::realloc(grown, 6000));
  }).join();
  EXPECT_FALSE(alloc::owns(grown));
  EXPECT_EQ(grown[0], 'p');
  EXPECT_EQ(charged_bytes(h.account), 0);
  alloc::free(grown);
  // The program's own free knows the engine allocator's blocks too.
  {
    ChargeScope scope(h.account, nullptr, ChargeLimits{});
    blocks[0] = alloc::malloc(64);
  }
  std::free(blocks[0]);
  EXPECT_EQ(charged_bytes(h.account), 0);
}

// Blocks of a power-of-two size, which the engine's buffers and tables mostly
// ask for, are charged exactly their size: nothing of ours pushes them into
// mimalloc's next size class (a quarter to a half more).
TEST_F(MemoryAccountTest, PowerOfTwoBlocksAreChargedTheirSize) {
  AccountHolder h;
  for (std::size_t size : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{4} << 20}) {
    SCOPED_TRACE(size);
    void* p;
    std::int64_t charged;
    {
      ChargeScope scope(h.account, nullptr, ChargeLimits{});
      p = alloc::malloc(size);
      charged = charged_bytes(h.account);
    }
    EXPECT_EQ(charged, static_cast<std::int64_t>(size));
    EXPECT_EQ(alloc::usable_size(p), size);
    alloc::free(p);
    EXPECT_EQ(charged_bytes(h.account), 0);
  }
}

TEST_F(MemoryAccountTest, LargeBlocksPastTheLimitsAreRefusedSmallOnesNever) {
  AccountHolder h;
  ChargeLimits limits;
  limits.refuse_above = 4 * kMiB - 1;
  limits.largest_block = 3 * kMiB;
  void* small[40] = {};
  void *too_big, *a, *past, *regrown, *during;
  bool refused_first = false;
  std::int64_t with_small = 0, expected_small = -1, at_end = 0;
  {
    ChargeScope scope(h.account, nullptr, limits);
    too_big = alloc::malloc(3 * kMiB + 1);  // larger than any block may be
    refused_first = allocation_refused();
    a = alloc::malloc(3 * kMiB);
    past = alloc::calloc(1, kMiB);  // would take the account past 4 MiB
    regrown = alloc::realloc(a, 4 * kMiB);  // the same for growth
    for (void*& p : small) p = alloc::malloc(64 * 1024 - 17);  // never refused
    with_small = charged_bytes(h.account);
    // All of them large enough to carry no header.
    expected_small = static_cast<std::int64_t>(alloc::usable_size(a));
    for (void* p : small) expected_small += static_cast<std::int64_t>(p ? alloc::usable_size(p) : 0);
    for (void* p : small) alloc::free(p);
    alloc::free(a);
    at_end = charged_bytes(h.account);
    // Nothing is refused while the engine collects garbage.
    enter_collection();
    during = alloc::malloc(2 * kMiB);
    leave_collection();
  }
  EXPECT_EQ(too_big, nullptr);
  EXPECT_TRUE(refused_first);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(past, nullptr);
  EXPECT_EQ(regrown, nullptr);
  for (void* p : small) EXPECT_NE(p, nullptr);
  EXPECT_EQ(with_small, expected_small);
  EXPECT_EQ(at_end, 0);
  EXPECT_NE(during, nullptr);
  alloc::free(during);
  EXPECT_EQ(charged_bytes(h.account), 0);
}

// Memory a freed large block held is zero when it is handed out again by
// calloc, whichever thread freed it; blocks of many threads at once stay
// apart.
TEST_F(MemoryAccountTest, ReusedMemoryIsZeroForCallocAndThreadsDoNotMeet) {
  AccountHolder h;
  constexpr std::size_t kSizes[] = {70 * 1024, 2 * kMiB, 5 * kMiB};
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    for (bool elsewhere : {false, true}) {
      void* dirty;
      {
        ChargeScope scope(h.account, nullptr, ChargeLimits{});
        dirty = alloc::malloc(size);
        std::memset(dirty, 0xAB, size);
      }
      if (elsewhere) {
        std::thread([dirty] { alloc::free(dirty); }).join();
      } else {
        alloc::free(dirty);
      }
      std::size_t nonzero = 0;
      void* again;
      {
        ChargeScope scope(h.account, nullptr, ChargeLimits{});
        again = alloc::calloc(1, size);
        const auto* b = static_cast<const unsigned char*>(again);
        for (std::size_t i = 0; i < size; ++i) nonzero += b[i] != 0;
      }
      EXPECT_EQ(nonzero, 0u) << (elsewhere ? "freed on another thread" : "freed on its own");
      alloc::free(again);
    }
  }
  // Eight threads, each filling its own blocks with its own byte and freeing
  // them on the next thread: no block is handed out twice.
  constexpr int kThreads = 8, kBlocks = 2000;
  std::vector<AccountHolder> accounts(kThreads);
  std::vector<std::vector<unsigned char*>> made(kThreads);
  std::vector<int> damaged(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ChargeScope scope(accounts[t].account, nullptr, ChargeLimits{});
      for (int i = 0; i < kBlocks; ++i) {
        const std::size_t size = 16 + (i * 7919) % (96 * 1024);
        auto* b = static_cast<unsigned char*>(alloc::malloc(size));
        std::memset(b, t + 1, size);
        made[t].push_back(b);
      }
      for (unsigned char* b : made[t]) {
        const std::size_t size = alloc::usable_size(b);
        damaged[t] += b[0] != t + 1 || b[size / 2] != t + 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(damaged[t], 0) << t;
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned char* b : made[(t + 1) % kThreads]) alloc::free(b);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(charged_bytes(accounts[t].account), 0) << t;
}

}  // namespace
