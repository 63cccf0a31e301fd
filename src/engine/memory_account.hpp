#pragma once
// Internal to src/engine: what each engine's memory costs, counted at the
// allocator the engine library calls.
//
// Which memory is counted, and how:
// - The engine library's own imports of the malloc family (and this program's
//   free, realloc and malloc_usable_size, which may receive the library's
//   blocks) are pointed at the functions below when the engine starts. Every
//   other library keeps the process allocator untouched. This interposition
//   is still needed: it is how the library's blocks reach the charging
//   allocator at all.
// - While a thread runs an engine call, each block the library allocates is
//   served by mimalloc (Debian's shared build, loaded in a scope of its own so
//   that its malloc never replaces the process's) from one address range this
//   allocator reserved, mimalloc's one exclusive arena, through a heap per
//   thread. Each block is charged its usable size as mimalloc gave it; a
//   block under 32 KiB also carries a 16-byte header of our own (charged
//   too, with any room to align) naming the engine's account, while a larger
//   one carries none, so that a power-of-two size keeps its size class, and
//   its account is kept in a table by address. A block is ours exactly when
//   its address lies in the range; every other block goes to the process
//   allocator as before. Freeing a charged block (on any thread: the engine frees on
//   helper threads too) credits the account again.
// - Memory goes back to the system the way mimalloc returns it: freed pages
//   are reused before new ones are committed, free page runs are returned
//   after a short delay, all of a thread's at once when its last engine is
//   dropped (unless the engines dropped since the thread last gave them back
//   charged at most 8 MiB at their peaks together: a thread that builds
//   engines back to back keeps that much for the next one), and a thread's
//   heap is emptied and deleted when the thread ends.
//   A freed block of 1 MiB or more gives its pages back at once.
// - Blocks allocated outside engine calls, or by host code inside a call
//   (UnchargedScope), are the process allocator's and are not counted.
// - An engine's use is its charged bytes plus the GC heap of its own zone
//   (every engine has a zone of its own, so no other engine's objects count)
//   plus what the rest of the thread's GC heap grew by during the call (the
//   atoms its strings and property names became). A check collects the zone
//   before it judges, and a call that allocated a quarter of the limit since
//   the last collection, or was stopped at the limit, collects when it ends
//   (one stopped at its deadline does not: the next call collects before it
//   runs), so garbage of earlier calls is gone before a later call allocates
//   (what a call makes and drops itself counts until collected). Every such
//   collection then waits until the engine's helper threads have done the
//   frees it handed them (helper_threads.hpp), at most until the running
//   call's deadline, and none is entered past it: a judgement never counts
//   garbage that is merely waiting to be freed, however loaded the machine;
//   a judgement that cannot be had before the deadline stops the call at its
//   deadline instead.
// - A large block that took the engine to its limit is judged at the next
//   check even if it is garbage by then (dropped inside one native operation,
//   before the script reached a point where it can be stopped): the engine
//   held at least the block and what it still holds of what it had before.
//
// Worst overshoot: one block of at most the limit admitted while earlier
// garbage may still be counted (16 MiB past the limit), plus what small blocks
// (never refused: the engine cannot survive their failure) and the GC heap
// add before the next check, which the allocator requests as soon as the
// account passes its limit; the call's GC heap itself stops at the limit plus
// 8 MiB. The memory tests hold every allocation pattern within the limit plus
// 24 MiB.
//
// Without a range (an address-space limit leaves no room for one, see
// engine_range.hpp) nothing is charged or refused: the engine's GC heap
// still stops at the limit plus 8 MiB, and what its objects own outside it is
// measured by walking the zone, every 10 ms at most a tenth of the call's
// time, so a call passes its limit by what it allocates between two walks
// (the address-space tests hold steady runaways within the limit plus 64
// MiB), and a single block is never refused, only noticed by the next walk.
// When the range is full, a large block is refused and a small one comes
// from the process allocator uncharged; the call stops at its next check
// with "out of memory: the engines' memory range is full".
//
// Where it is done: charging_allocator.cpp serves and charges the blocks
// (everything declared here); import_patch.hpp points the library's imports
// at it; engine_range.hpp sizes and reserves the range.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/engine_range.hpp"

struct JSContext;

namespace qv::engine::detail {

// The bytes one engine holds in the malloc heap. Shared by the engine and by
// every block charged to it; freed when the last of them lets go.
struct MemoryAccount {
  std::atomic<std::int64_t> bytes{0};
  // Charged blocks still allocated, plus one for the engine itself.
  std::atomic<std::int64_t> holders{1};
  // Bytes charged in all (never credited), and that sum when the engine's
  // zone was last collected (its thread only): a call that allocated a step
  // since then may have left garbage, which is collected when it ends.
  std::int64_t allocated = 0;
  std::int64_t allocated_at_collection = 0;
  // The most bytes charged at once (its thread only): what the engine's
  // thread may hold in free pages once the engine is gone.
  std::int64_t peak = 0;
};

// Points the engine library's allocator imports at the charging allocator.
// Once, on the main thread, before the library starts. Until the range exists
// (reserve_engine_range) every block still comes from the process allocator.
// False (and nothing changed) when the library's imports cannot be found or
// mimalloc cannot be loaded; accounts then stay at zero and the engine
// measures its zone by walking it.
bool install_engine_allocator();

// Makes the range (engine_range.hpp) and gives it to the allocator, once for
// the process (later calls answer as the first did): true when it exists.
// Needs install_engine_allocator first.
bool reserve_engine_range();

// Makes the calling thread's heap of charged blocks, which every engine of the
// thread uses. False when mimalloc could not make one (the arena is full).
bool reserve_thread_heap();
// Returns the calling thread's freed charged pages to the system now (those
// freed by other threads included), rather than after mimalloc's delay.
void return_free_memory();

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

// A large block whose charge took the running call's engine to its check
// threshold (bytes 0: none since the last check).
struct PassingBlock {
  const void* start = nullptr;
  std::int64_t bytes = 0;
  // The account's `allocated` right after the block was charged.
  std::int64_t allocated = 0;
};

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
  bool range_full_;
  PassingBlock passing_;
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

// The largest such block since the last check, forgotten here.
PassingBlock take_passing_block();
// The block is still allocated and charged to `account` (a later block of
// the account at the same address counts as it).
bool still_charged(const PassingBlock& block, const MemoryAccount* account);

// The innermost scope's limits, replaced after each memory check.
void set_charge_limits(const ChargeLimits& limits);
// True once if the allocator asked for a memory check since the last call.
bool take_check_request();
// True when the innermost scope refused a block.
bool allocation_refused();
// True when the range had no room for a block of the innermost scope (the
// block was refused when large, made by the process allocator when small).
bool range_was_full();
// Nothing is refused while the thread's engine collects garbage: a failed
// allocation there ends the process. Counted, for nested collections.
void enter_collection();
void leave_collection();

// The functions the engine library's imports are pointed at.
namespace engine_alloc {
void* malloc(std::size_t size);
void* calloc(std::size_t count, std::size_t size);
void* realloc(void* ptr, std::size_t size);
void free(void* ptr);
void* memalign(std::size_t alignment, std::size_t size);
int posix_memalign(void** out, std::size_t alignment, std::size_t size);
void* aligned_alloc(std::size_t alignment, std::size_t size);
std::size_t usable_size(void* ptr);
// The block lies in the charging allocator's own address range.
bool owns(const void* ptr);
}  // namespace engine_alloc

}  // namespace qv::engine::detail
