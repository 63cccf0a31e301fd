#include "engine/engine_range.hpp"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qv::engine::detail {

namespace range_detail {
std::atomic<std::uintptr_t> g_base{0};
std::atomic<std::size_t> g_span{0};
}  // namespace range_detail

namespace {

constexpr std::size_t kPage = 4096;

// The address space the process has mapped, from /proc/self/status (0 when
// it cannot be read).
std::size_t mapped_bytes() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmSize:", 7) == 0) {
      kib = std::strtoull(line + 7, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib * 1024;
}

// Reserves `bytes` of address space aligned to kRangeAlign: the base, or 0.
// Reserved only: pages become read-write as they are committed.
std::uintptr_t reserve_aligned(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes + kRangeAlign, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return 0;
  const auto raw = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t base = (raw + kRangeAlign - 1) & ~(kRangeAlign - 1);
  if (base > raw) ::munmap(p, base - raw);
  if (base + bytes < raw + bytes + kRangeAlign) {
    ::munmap(reinterpret_cast<void*>(base + bytes), raw + bytes + kRangeAlign - (base + bytes));
  }
  return base;
}

}  // namespace

std::size_t engine_range_bytes(std::uint64_t address_limit, std::size_t mapped) {
  if (address_limit == kNoAddressLimit) return kMaxEngineRange;
  // The alignment of the range costs up to one more segment.
  const std::uint64_t taken = std::uint64_t{mapped} + kRangeAlign;
  if (address_limit <= taken) return 0;
  const std::uint64_t left = address_limit - taken;
  const std::uint64_t kept = std::max<std::uint64_t>(kProcessRoom, left / 2);
  if (left < kept + kMinEngineRange) return 0;
  const std::uint64_t range = std::min<std::uint64_t>(left - kept, kMaxEngineRange);
  return static_cast<std::size_t>(range & ~std::uint64_t{kRangeAlign - 1});
}

bool map_engine_range(RangeAdopter adopt) {
  if (range_bytes() != 0) return true;
  rlimit limit{};
  std::uint64_t address_limit = kNoAddressLimit;
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) address_limit = limit.rlim_cur;
  // The limit may leave less in one piece than it says (mappings scattered
  // through the address space): halve until a range of that size fits.
  for (std::size_t bytes = engine_range_bytes(address_limit, mapped_bytes()); bytes >= kMinEngineRange;
       bytes = (bytes / 2) & ~(kRangeAlign - 1)) {
    const std::uintptr_t base = reserve_aligned(bytes);
    if (base == 0) continue;
    if (!adopt(base, bytes)) {
      ::munmap(reinterpret_cast<void*>(base), bytes);
      continue;
    }
    range_detail::g_base.store(base, std::memory_order_relaxed);
    range_detail::g_span.store(bytes, std::memory_order_release);
    return true;
  }
  return false;
}

std::size_t resident_bytes() {
  const std::size_t span = range_bytes();
  if (span == 0) return 0;
  // One bit of residency per page, read a slice of the range at a time.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  static thread_local std::vector<unsigned char> pages(kSlice / kPage);
  std::size_t resident = 0;
  const std::uintptr_t base = range_base();
  for (std::uintptr_t at = base; at < base + span; at += kSlice) {
    // The last slice may be shorter (the range is a multiple of kRangeAlign).
    const std::size_t length = std::min<std::size_t>(kSlice, base + span - at);
    if (::mincore(reinterpret_cast<void*>(at), length, pages.data()) != 0) continue;
    for (std::size_t i = 0; i < length / kPage; ++i) resident += (pages[i] & 1) * kPage;
  }
  return resident;
}

}  // namespace qv::engine::detail
