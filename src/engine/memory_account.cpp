#include "engine/memory_account.hpp"

#include <dlfcn.h>
#include <js/Interrupt.h>

#include <cerrno>
#include <cstring>
#include <new>

// glibc's own allocator entry points, behind the wrappers below.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* ptr, size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);
extern "C" void __libc_free(void* ptr);

// Sanitizer runtimes bring their own malloc; the wrappers stay out of those builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_ACCOUNT_ALLOCATIONS 0
#else
#define QV_ACCOUNT_ALLOCATIONS 1
#endif

namespace qv::engine::detail {

namespace {

// The calling thread's charging state. Static TLS of the executable, so the
// allocator reads it without allocating.
struct ChargeState {
  MemoryAccount* account = nullptr;
  JSContext* cx = nullptr;
  ChargeLimits limits{};
  int collecting = 0;
  bool check_requested = false;
  bool refused = false;
};
constinit thread_local __attribute__((tls_model("initial-exec"))) ChargeState t_charge;

// Header of a charged block, in the 16 bytes before the pointer handed out.
// `tag` holds the bytes charged (from bit 8), log2 of the distance from the
// underlying glibc block to the pointer (bits 4 to 7) and bit 3 set.
struct BlockHeader {
  MemoryAccount* account;
  std::uint64_t tag;
};
static_assert(sizeof(BlockHeader) == 16);
constexpr std::uint64_t kChargedBit = 8;
constexpr std::size_t kMaxCharge = std::size_t{1} << 55;
// Larger alignments are served by glibc uncharged.
constexpr std::size_t kMaxChargedAlignment = 1 << 15;

inline BlockHeader* header_of(void* p) { return static_cast<BlockHeader*>(p) - 1; }

inline bool is_charged(void* p) {
  return (reinterpret_cast<const std::uint64_t*>(p)[-1] & kChargedBit) != 0;
}

inline std::size_t offset_of(std::uint64_t tag) { return std::size_t{1} << ((tag >> 4) & 15); }
inline std::size_t charge_of(std::uint64_t tag) { return static_cast<std::size_t>(tag >> 8); }

// glibc's malloc_usable_size for plain blocks (the public name is replaced
// below).
using UsableSizeFn = size_t (*)(void*);
std::atomic<UsableSizeFn> g_glibc_usable_size{nullptr};

[[maybe_unused]] size_t glibc_usable_size(void* p) {
  UsableSizeFn fn = g_glibc_usable_size.load(std::memory_order_acquire);
  if (!fn) {
    fn = reinterpret_cast<UsableSizeFn>(::dlsym(RTLD_NEXT, "malloc_usable_size"));
    if (!fn) return 0;
    g_glibc_usable_size.store(fn, std::memory_order_release);
  }
  return fn(p);
}

void request_check(ChargeState& s) {
  if (s.check_requested) return;
  s.check_requested = true;
  // Thread-safe and allocation-free; the interrupt callback runs the check
  // at the script's next safe point. The can-wait kind leaves a running
  // regular expression alone.
  if (s.cx) JS_RequestInterruptCallbackCanWait(s.cx);
}

// Whether the running call may take `growth` more bytes for a block of
// `size` bytes.
bool admit(ChargeState& s, std::size_t size, std::size_t growth) {
  if (s.collecting > 0) return true;
  bool refuse = size > s.limits.largest_block;
  if (!refuse && size >= kLargeBlock) {
    std::int64_t after = charged_bytes(s.account) + static_cast<std::int64_t>(growth);
    refuse = after > s.limits.refuse_above;
  }
  if (!refuse) return true;
  s.refused = true;
  request_check(s);
  errno = ENOMEM;
  return false;
}

void charge(ChargeState& s, MemoryAccount* account, std::int64_t bytes) {
  std::int64_t now = account->bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (account == s.account && now >= s.limits.check_at) request_check(s);
}

void credit(MemoryAccount* account, std::int64_t bytes, bool block_gone) {
  account->bytes.fetch_sub(bytes, std::memory_order_relaxed);
  if (block_gone && account->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) __libc_free(account);
}

// A charged block of `size` bytes aligned to `alignment` (a power of two).
void* charged_alloc(ChargeState& s, std::size_t size, std::size_t alignment, bool zero) {
  const std::size_t offset = alignment <= 16 ? 16 : alignment;
  std::size_t total;
  if (__builtin_add_overflow(size, offset, &total) || total >= kMaxCharge) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!admit(s, size, total)) return nullptr;
  void* raw;
  if (offset == 16) {
    raw = zero ? __libc_calloc(1, total) : __libc_malloc(total);
  } else {
    raw = __libc_memalign(alignment, total);
    if (raw && zero) std::memset(raw, 0, total);
  }
  if (!raw) return nullptr;
  void* user = static_cast<char*>(raw) + offset;
  MemoryAccount* account = s.account;
  account->holders.fetch_add(1, std::memory_order_relaxed);
  *header_of(user) = BlockHeader{account, (std::uint64_t{total} << 8) |
                                              (std::uint64_t(__builtin_ctzll(offset)) << 4) | kChargedBit};
  charge(s, account, static_cast<std::int64_t>(total));
  return user;
}

void charged_free(void* p) {
  BlockHeader h = *header_of(p);
  void* raw = static_cast<char*>(p) - offset_of(h.tag);
  __libc_free(raw);
  credit(h.account, static_cast<std::int64_t>(charge_of(h.tag)), true);
}

[[maybe_unused]] void* charged_realloc(ChargeState& s, void* p, std::size_t size) {
  BlockHeader h = *header_of(p);
  const std::size_t offset = offset_of(h.tag);
  const std::size_t old_total = charge_of(h.tag);
  const std::size_t old_size = old_total - offset;
  if (offset != 16) {
    // Over-aligned blocks move into a plain charged block.
    void* q = s.account ? charged_alloc(s, size, 16, false) : __libc_malloc(size);
    if (!q) return nullptr;
    std::memcpy(q, p, old_size < size ? old_size : size);
    charged_free(p);
    return q;
  }
  std::size_t total;
  if (__builtin_add_overflow(size, offset, &total) || total >= kMaxCharge) {
    errno = ENOMEM;
    return nullptr;
  }
  // Growth of a block of the running call's engine is limited like a new one.
  if (h.account == s.account && total > old_total && !admit(s, size, total - old_total)) return nullptr;
  void* raw = __libc_realloc(static_cast<char*>(p) - offset, total);
  if (!raw) return nullptr;
  void* user = static_cast<char*>(raw) + offset;
  header_of(user)->tag = (std::uint64_t{total} << 8) | (h.tag & 0xFF);
  std::int64_t delta = static_cast<std::int64_t>(total) - static_cast<std::int64_t>(old_total);
  if (delta >= 0) {
    charge(s, h.account, delta);
  } else {
    credit(h.account, -delta, false);
  }
  return user;
}

}  // namespace

bool memory_accounting_enabled() { return QV_ACCOUNT_ALLOCATIONS != 0; }

MemoryAccount* new_memory_account() {
  void* p = __libc_malloc(sizeof(MemoryAccount));
  return p ? new (p) MemoryAccount() : nullptr;
}

void release_memory_account(MemoryAccount* account) {
  if (account && account->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    account->~MemoryAccount();
    __libc_free(account);
  }
}

ChargeScope::ChargeScope(MemoryAccount* account, JSContext* cx, const ChargeLimits& limits)
    : account_(t_charge.account),
      cx_(t_charge.cx),
      limits_(t_charge.limits),
      check_requested_(t_charge.check_requested),
      refused_(t_charge.refused) {
  t_charge.account = account;
  t_charge.cx = cx;
  t_charge.limits = limits;
  t_charge.check_requested = false;
  t_charge.refused = false;
}

ChargeScope::~ChargeScope() {
  t_charge.account = account_;
  t_charge.cx = cx_;
  t_charge.limits = limits_;
  t_charge.check_requested = check_requested_;
  t_charge.refused = refused_;
}

UnchargedScope::UnchargedScope() : account_(t_charge.account) { t_charge.account = nullptr; }
UnchargedScope::~UnchargedScope() { t_charge.account = account_; }

void set_charge_limits(const ChargeLimits& limits) { t_charge.limits = limits; }

bool take_check_request() {
  bool requested = t_charge.check_requested;
  t_charge.check_requested = false;
  return requested;
}

bool allocation_refused() { return t_charge.refused; }

void enter_collection() { ++t_charge.collecting; }
void leave_collection() {
  if (t_charge.collecting > 0) --t_charge.collecting;
}

}  // namespace qv::engine::detail

#if QV_ACCOUNT_ALLOCATIONS
// The engine library imports these from the C library, so every buffer,
// string and element store it makes goes through them. Outside engine calls
// they are glibc's own.
using qv::engine::detail::ChargeState;

extern "C" void* malloc(size_t size) {
  auto& s = qv::engine::detail::t_charge;
  if (!s.account) return __libc_malloc(size);
  return qv::engine::detail::charged_alloc(s, size, 16, false);
}

extern "C" void* calloc(size_t count, size_t size) {
  auto& s = qv::engine::detail::t_charge;
  if (!s.account) return __libc_calloc(count, size);
  std::size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return qv::engine::detail::charged_alloc(s, total, 16, true);
}

extern "C" void free(void* ptr) {
  if (!ptr) return;
  if (qv::engine::detail::is_charged(ptr)) {
    qv::engine::detail::charged_free(ptr);
  } else {
    __libc_free(ptr);
  }
}

extern "C" void* realloc(void* ptr, size_t size) {
  namespace d = qv::engine::detail;
  auto& s = d::t_charge;
  if (!ptr) return malloc(size);
  if (size == 0) {
    free(ptr);
    return nullptr;
  }
  if (d::is_charged(ptr)) return d::charged_realloc(s, ptr, size);
  if (!s.account) return __libc_realloc(ptr, size);
  // A plain block grown inside a call becomes a charged one.
  std::size_t old_size = d::glibc_usable_size(ptr);
  void* q = d::charged_alloc(s, size, 16, false);
  if (!q) return nullptr;
  std::memcpy(q, ptr, old_size < size ? old_size : size);
  __libc_free(ptr);
  return q;
}

extern "C" void* memalign(size_t alignment, size_t size) {
  namespace d = qv::engine::detail;
  auto& s = d::t_charge;
  if (!s.account || alignment > d::kMaxChargedAlignment || (alignment & (alignment - 1)) != 0) {
    return __libc_memalign(alignment, size);
  }
  return d::charged_alloc(s, size, alignment, false);
}

extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

extern "C" size_t malloc_usable_size(void* ptr) {
  namespace d = qv::engine::detail;
  if (!ptr) return 0;
  if (d::is_charged(ptr)) {
    std::uint64_t tag = d::header_of(ptr)->tag;
    return d::charge_of(tag) - d::offset_of(tag);
  }
  return d::glibc_usable_size(ptr);
}
#endif
