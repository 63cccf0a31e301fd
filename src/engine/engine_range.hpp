#pragma once
// Internal to src/engine: the one address range the engines' charged memory
// lives in. How large it may be under the process's address-space limit, its
// reservation, whether an address lies in it, and how much of it is resident.
// What is made in it, and charged to whom, is the charging allocator's
// (memory_account.hpp).
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qv::engine::detail {

// The range is made when the process builds its first engine, from the
// address space left then (by then the app's windows and the web engine
// have taken theirs): of what the address-space limit (RLIMIT_AS) leaves
// over what the process has mapped, at most half, and never so much that
// less than kProcessRoom stays with the process; at most kMaxEngineRange. A
// limit that leaves room for less than kMinEngineRange makes none: the
// engine then runs with the process allocator and the limits of the walk
// (see runtime_memory.cpp). Without a limit the range is kMaxEngineRange.
inline constexpr std::uint64_t kNoAddressLimit = UINT64_MAX;
inline constexpr std::size_t kMaxEngineRange = std::size_t{256} << 30;
inline constexpr std::size_t kMinEngineRange = std::size_t{512} << 20;
// Address space the process keeps beside the range at least, over what it
// had mapped when its first engine was built: threads of lookups with their
// stacks, malloc arenas, engine contexts with their GC heaps (outside the
// range), the carrier windows.
inline constexpr std::size_t kProcessRoom = std::size_t{1} << 30;
// The range starts at, and its size is, a multiple of this (mimalloc's
// segments are aligned to their size, 32 MiB).
inline constexpr std::size_t kRangeAlign = std::size_t{64} << 20;

// The range for an address-space limit (kNoAddressLimit: none) when the
// process has `mapped` bytes mapped: 0 when there is no room for one.
std::size_t engine_range_bytes(std::uint64_t address_limit, std::size_t mapped);

// Gives a freshly reserved range to its user: true when it was taken.
using RangeAdopter = bool (*)(std::uintptr_t base, std::size_t bytes);

// Reserves the range (inaccessible until pages are committed in it) at the
// size engine_range_bytes gives for this process now, and hands it to
// `adopt`; a size that cannot be reserved in one piece, or is not taken, is
// halved down to kMinEngineRange. True when a range exists afterwards. The
// caller makes it once.
bool map_engine_range(RangeAdopter adopt);

namespace range_detail {
// Set once, when the range is made: the base first, then the span, which
// publishes it (no address is in the range while the span is 0).
extern std::atomic<std::uintptr_t> g_base;
extern std::atomic<std::size_t> g_span;
}  // namespace range_detail

inline std::uintptr_t range_base() { return range_detail::g_base.load(std::memory_order_relaxed); }

// The block lies in the range.
inline bool in_engine_range(const void* p) {
  const std::size_t span = range_detail::g_span.load(std::memory_order_acquire);
  return reinterpret_cast<std::uintptr_t>(p) - range_base() < span;
}

// The range exists: engine calls are charged.
inline bool memory_accounting_enabled() { return range_detail::g_span.load(std::memory_order_acquire) != 0; }

// Bytes of the range (0: there is none).
inline std::size_t range_bytes() { return range_detail::g_span.load(std::memory_order_acquire); }

// Bytes of the range resident in memory.
std::size_t resident_bytes();

}  // namespace qv::engine::detail
