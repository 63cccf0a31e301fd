#pragma once
// Internal to src/engine: what each engine's memory costs, counted at the
// allocator.
//
// The process's malloc family is replaced by thin wrappers around glibc's.
// While a thread runs an engine call, every block it allocates carries a
// 16-byte header naming the engine's account and the bytes charged; freeing
// the block (on any thread: the engine's background sweeping frees on helper
// threads) credits the account again. A charged block is told apart from a
// plain glibc block by bit 3 of the word before the pointer: glibc keeps a
// chunk's size there, a multiple of 16, so that bit is always clear in it.
//
// Blocks allocated outside engine calls, or by host code inside a call
// (UnchargedScope), are plain glibc blocks.
#include <atomic>
#include <cstddef>
#include <cstdint>

struct JSContext;

namespace qv::engine::detail {

// The bytes one engine holds in the malloc heap. Shared by the engine and by
// every block charged to it; freed when the last of them lets go.
struct MemoryAccount {
  std::atomic<std::int64_t> bytes{0};
  // Charged blocks still allocated, plus one for the engine itself.
  std::atomic<std::int64_t> holders{1};
  // The charged bytes after the engine's zone was last collected (its
  // thread only).
  std::int64_t bytes_after_collection = 0;
};

// False when the allocator is not replaced (sanitizer builds keep their own);
// accounts then stay at zero and the engine measures its zone by walking it.
bool memory_accounting_enabled();

// A new account, or nullptr when it cannot be allocated.
MemoryAccount* new_memory_account();
// The engine's own hold on its account.
void release_memory_account(MemoryAccount* account);

inline std::int64_t charged_bytes(const MemoryAccount* account) {
  return account ? account->bytes.load(std::memory_order_relaxed) : 0;
}

// Where the running call's allocations stand against its limit.
struct ChargeLimits {
  // The account reaching this many bytes asks the running script for a
  // memory check (through the context's interrupt callback).
  std::int64_t check_at = INT64_MAX;
  // A block of kLargeBlock bytes or more that would take the account past
  // this is refused (malloc returns null, which the engine reports as out of
  // memory); so is any single block larger than `largest_block`.
  std::int64_t refuse_above = INT64_MAX;
  std::size_t largest_block = SIZE_MAX;
};

// Blocks at least this large can be refused; smaller ones never are (the
// engine cannot survive a failed small allocation everywhere, for instance
// while it moves young objects), they only ask for a check.
inline constexpr std::size_t kLargeBlock = 64 * 1024;

// For its lifetime, the calling thread's allocations are charged to
// `account` (nullptr: not charged, not limited). Nests; restores the outer
// state when it ends.
class ChargeScope {
 public:
  ChargeScope(MemoryAccount* account, JSContext* cx, const ChargeLimits& limits);
  ~ChargeScope();
  ChargeScope(const ChargeScope&) = delete;
  ChargeScope& operator=(const ChargeScope&) = delete;

 private:
  MemoryAccount* account_;
  JSContext* cx_;
  ChargeLimits limits_;
  bool check_requested_;
  bool refused_;
};

// Host code inside a call (host functions, the result writer): its blocks are
// neither charged nor refused. Its allocations fail by exception, which must
// not unwind through the engine's frames.
class UnchargedScope {
 public:
  UnchargedScope();
  ~UnchargedScope();
  UnchargedScope(const UnchargedScope&) = delete;
  UnchargedScope& operator=(const UnchargedScope&) = delete;

 private:
  MemoryAccount* account_;
};

// The innermost scope's limits, replaced after each memory check.
void set_charge_limits(const ChargeLimits& limits);
// True once if the allocator asked for a memory check since the last call.
bool take_check_request();
// True when the innermost scope refused a block.
bool allocation_refused();
// Nothing is refused while the thread's engine collects garbage: a failed
// allocation there ends the process. Counted, for nested collections.
void enter_collection();
void leave_collection();

}  // namespace qv::engine::detail
