// The charging allocator: the engine library's blocks, served by mimalloc
// from the engines' range and charged to the running call's engine.
#include "engine/memory_account.hpp"

#include <dlfcn.h>
#include <mimalloc.h>
#include <js/Interrupt.h>
#include <sys/mman.h>

#include "engine/engine_range.hpp"
#include "engine/import_patch.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace qv::engine::detail {

namespace {

// ---------------------------------------------------------------------------
// The process allocator, as the engine library would reach it without us.
struct ProcessAllocator {
  void* (*malloc)(size_t) = nullptr;
  void* (*calloc)(size_t, size_t) = nullptr;
  void* (*realloc)(void*, size_t) = nullptr;
  void (*free)(void*) = nullptr;
  void* (*memalign)(size_t, size_t) = nullptr;
  size_t (*usable_size)(void*) = nullptr;
};
ProcessAllocator g_process;
// The imports point at this allocator (from the engine's start).
bool g_patched = false;

// ---------------------------------------------------------------------------
// The calling thread's charging state. Static TLS of the executable, so the
// allocator reads it without allocating.
struct ChargeState {
  MemoryAccount* account = nullptr;
  JSContext* cx = nullptr;
  ChargeLimits limits{};
  int collecting = 0;
  bool check_requested = false;
  bool refused = false;
  bool range_full = false;
  // The largest block of kLargeBlock bytes or more charged at or past the
  // check threshold since the last check: where it starts, its bytes, and
  // the account's `allocated` right after it.
  PassingBlock passing{};
};
constinit thread_local __attribute__((tls_model("initial-exec"))) ChargeState t_charge;

// ---------------------------------------------------------------------------
// Charged blocks come from mimalloc, loaded privately (RTLD_LOCAL: its own
// malloc and free never become the process's, so GTK, WebKit and every other
// library keep the process allocator), serving one address range that this
// allocator reserved for itself as mimalloc's one exclusive arena. Each
// thread that runs engine calls has a mimalloc heap in that arena; mimalloc
// frees from any thread, reuses freed pages before it commits new ones,
// returns the pages of freed runs to the system and empties the heaps of
// ended threads.
struct Mimalloc {
  void* (*heap_malloc)(mi_heap_t*, size_t) = nullptr;
  void* (*heap_zalloc)(mi_heap_t*, size_t) = nullptr;
  void* (*heap_malloc_aligned)(mi_heap_t*, size_t, size_t) = nullptr;
  void* (*heap_zalloc_aligned)(mi_heap_t*, size_t, size_t) = nullptr;
  void (*free)(void*) = nullptr;
  size_t (*usable_size)(const void*) = nullptr;
  mi_heap_t* (*heap_new_in_arena)(mi_arena_id_t) = nullptr;
  void (*heap_delete)(mi_heap_t*) = nullptr;
  void (*heap_collect)(mi_heap_t*, bool) = nullptr;
  bool (*manage_os_memory_ex)(void*, size_t, bool, bool, bool, int, bool, mi_arena_id_t*) = nullptr;
  void (*option_set)(mi_option_t, long) = nullptr;
  long (*option_get)(mi_option_t) = nullptr;
};
Mimalloc g_mi;
mi_arena_id_t g_arena{};

constexpr std::size_t kPage = 4096;
constexpr std::size_t kMaxChargedAlignment = 1 << 15;
constexpr std::size_t kMaxCapacity = (std::uint64_t{1} << 40) - 1;
// Header of a charged block, in the 16 bytes before the pointer handed out:
// the account, and the bytes charged (bits 0-39: the block's usable size as
// mimalloc gave it) with the distance from the block's start to the pointer
// (bits 48-63).
struct BlockHeader {
  MemoryAccount* account;
  std::uint64_t tag;
};
static_assert(sizeof(BlockHeader) == 16);

inline BlockHeader* header_of(void* p) { return static_cast<BlockHeader*>(p) - 1; }
inline std::size_t capacity_of(std::uint64_t tag) { return static_cast<std::size_t>(tag & kMaxCapacity); }
inline std::size_t offset_of(std::uint64_t tag) { return static_cast<std::size_t>(tag >> 48); }
inline std::uint64_t make_tag(std::size_t capacity, std::size_t offset) {
  return std::uint64_t{capacity} | (std::uint64_t{offset} << 48);
}

inline bool in_range(const void* p) { return in_engine_range(p); }

// The calling thread's heap in the arena. Deleted when the thread ends: the
// blocks still live in it move to mimalloc's own heap of the thread, which
// mimalloc abandons to the next thread that needs pages, and its free pages
// go back to the system.
constinit thread_local __attribute__((tls_model("initial-exec"))) mi_heap_t* t_heap = nullptr;

// Collects the heap's freed blocks (those other threads freed included) and
// returns every free page to the system at once. mimalloc otherwise returns a
// freed page run after a short delay, and only when the heap's thread next
// allocates or frees: an idle thread would keep it.
// (The delay is mimalloc's one setting for every thread: while one thread
// purges, others return their freed pages at once too.)
long g_decommit_delay = 0;
std::mutex g_purge_mutex;

void purge(mi_heap_t* heap) {
  std::lock_guard lock(g_purge_mutex);
  g_mi.option_set(mi_option_decommit_delay, 0);
  g_mi.heap_collect(heap, true);
  g_mi.option_set(mi_option_decommit_delay, g_decommit_delay);
}

struct HeapRelease {
  ~HeapRelease() {
    if (!t_heap) return;
    purge(t_heap);
    g_mi.heap_delete(t_heap);
    t_heap = nullptr;
  }
};
thread_local HeapRelease t_heap_release;

// The thread's heap, made on first use (again after a failure: mimalloc
// makes it from memory of its own, outside the arena).
mi_heap_t* thread_heap() {
  if (t_heap) return t_heap;
  t_heap = g_mi.heap_new_in_arena(g_arena);
  if (t_heap) (void)&t_heap_release;  // registers the release at thread exit
  return t_heap;
}

// ---------------------------------------------------------------------------
// Charging.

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

void charge(ChargeState& s, MemoryAccount* account, void* block, std::int64_t bytes) {
  account->allocated += bytes;
  std::int64_t now = account->bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (now > account->peak) account->peak = now;
  if (now < s.limits.check_at) return;
  if (bytes >= static_cast<std::int64_t>(kLargeBlock) && bytes >= s.passing.bytes) {
    s.passing = PassingBlock{block, bytes, account->allocated};
  }
  request_check(s);
}

void credit(MemoryAccount* account, std::int64_t bytes) {
  account->bytes.fetch_sub(bytes, std::memory_order_relaxed);
  if (account->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete account;
}

// mimalloc is not instrumented under ThreadSanitizer: a block freed on one
// thread and handed out again on another is ordered for it here.
#if defined(__SANITIZE_THREAD__)
inline void handed_out(void* block) { __tsan_acquire(block); }
inline void handed_back(void* block) { __tsan_release(block); }
#else
inline void handed_out(void*) {}
inline void handed_back(void*) {}
#endif

// Large blocks carry no header: 16 bytes on top of a power-of-two size (which
// the engine's buffers and tables mostly ask for) would take mimalloc's next
// size class, a quarter to a half more. Their account is kept in a table by
// address instead, and one flag per 64 KiB of the range tells a free that a
// block starting there may be such a block (most frees, of small blocks,
// never look at the table).
constexpr std::size_t kHeaderless = 32 * 1024;
constexpr std::size_t kFlagShift = 16;
std::atomic<std::uint8_t>* g_headerless_flags = nullptr;
struct HeaderlessShard {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, MemoryAccount*> accounts;
};
HeaderlessShard* g_headerless = nullptr;
constexpr std::size_t kShards = 16;

inline std::size_t flag_of(const void* p) {
  return (reinterpret_cast<std::uintptr_t>(p) - range_base()) >> kFlagShift;
}
inline HeaderlessShard& shard_of(const void* p) {
  return g_headerless[(reinterpret_cast<std::uintptr_t>(p) >> 12) % kShards];
}

bool remember_headerless(void* p, MemoryAccount* account) {
  HeaderlessShard& shard = shard_of(p);
  g_headerless_flags[flag_of(p)].store(1, std::memory_order_release);
  std::lock_guard lock(shard.mutex);
  try {
    shard.accounts[reinterpret_cast<std::uintptr_t>(p)] = account;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The account of a headerless block starting at `p` (taken out of the table
// when `forget`), or nullptr when `p` carries a header.
MemoryAccount* headerless_account(const void* p, bool forget) {
  if (!g_headerless_flags[flag_of(p)].load(std::memory_order_acquire)) return nullptr;
  HeaderlessShard& shard = shard_of(p);
  std::lock_guard lock(shard.mutex);
  auto it = shard.accounts.find(reinterpret_cast<std::uintptr_t>(p));
  if (it == shard.accounts.end()) return nullptr;
  MemoryAccount* account = it->second;
  if (forget) shard.accounts.erase(it);
  return account;
}

constexpr std::size_t kZeroByRelease = 256 * 1024;

// Hands the whole pages of [start, start + bytes) back to the system (they
// read as zero when next touched); returns the bounds of those pages, or
// {0, 0} when there are none or the system refused.
std::pair<std::uintptr_t, std::uintptr_t> release_pages(char* start, std::size_t bytes) {
  const auto at = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t first = (at + kPage - 1) & ~(std::uintptr_t{kPage} - 1);
  const std::uintptr_t last = (at + bytes) & ~(std::uintptr_t{kPage} - 1);
  if (last <= first || ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) return {0, 0};
  return {first, last};
}

void zero_block(char* start, std::size_t bytes) {
  const auto [first, last] = release_pages(start, bytes);
  if (first == 0) {
    std::memset(start, 0, bytes);
    return;
  }
  const auto at = reinterpret_cast<std::uintptr_t>(start);
  std::memset(start, 0, first - at);
  std::memset(reinterpret_cast<void*>(last), 0, at + bytes - last);
}

// A freed block of at least this size gives its pages back at once, as a
// growing buffer frees its last copy: mimalloc would keep them until its
// delay passed, and a call that grows a large array would hold every copy.
constexpr std::size_t kReleaseOnFree = 1 << 20;

// The range has no room left for a block of the running call: the call is
// stopped at its next check, with its own word. A large block is refused (the
// engine reports out of memory); a small one, whose failure the engine may
// not survive, comes from the process allocator, uncharged (a block outside
// the range is the process allocator's wherever it is freed).
void* range_has_no_room(ChargeState& s, std::size_t size, std::size_t alignment, bool zero) {
  s.range_full = true;
  request_check(s);
  if (size >= kLargeBlock) {
    errno = ENOMEM;
    return nullptr;
  }
  if (zero) return g_process.calloc(1, size);
  return alignment <= 16 ? g_process.malloc(size) : g_process.memalign(alignment, size);
}

// A charged block of `size` bytes aligned to `alignment` (a power of two), or
// nullptr when it is refused or the arena is full.
void* charged_alloc(ChargeState& s, std::size_t size, std::size_t alignment, bool zero) {
  // Room for the header: the pointer handed out is the block's start moved up
  // by the alignment (16 at least), and the header sits right before it; a
  // large block has none.
  const bool headerless = size >= kHeaderless;
  const std::size_t offset = headerless ? 0 : alignment <= 16 ? 16 : alignment;
  std::size_t total;
  if (__builtin_add_overflow(size, offset, &total) || total >= kMaxCapacity) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!admit(s, size, total)) return nullptr;
  mi_heap_t* heap = thread_heap();
  if (!heap) return range_has_no_room(s, size, alignment, zero);
  const std::size_t align = alignment <= 16 ? 16 : alignment;
  // A large zeroed block is zeroed by handing its whole pages back to the
  // system (they come back zero when first touched) rather than by writing
  // them: mimalloc would clear a reused block in full, which for the engine's
  // large typed arrays costs more than the script's own work.
  const bool zero_by_release = zero && total >= kZeroByRelease;
  // (mimalloc's blocks are 16-byte aligned as they come; its aligned calls
  // would take room for the alignment on top.)
  void* start = nullptr;
  if (align == 16) {
    start = zero && !zero_by_release ? g_mi.heap_zalloc(heap, total) : g_mi.heap_malloc(heap, total);
  } else {
    start = zero && !zero_by_release ? g_mi.heap_zalloc_aligned(heap, total, align)
                                     : g_mi.heap_malloc_aligned(heap, total, align);
  }
  if (!start) return range_has_no_room(s, size, alignment, zero);
  handed_out(start);
  if (zero_by_release) zero_block(static_cast<char*>(start), total);
  const std::size_t capacity = g_mi.usable_size(start);
  void* user = static_cast<char*>(start) + offset;
  MemoryAccount* account = s.account;
  if (headerless) {
    if (!remember_headerless(user, account)) {
      g_mi.free(start);
      errno = ENOMEM;
      return nullptr;
    }
  } else {
    *header_of(user) = BlockHeader{account, make_tag(capacity, offset)};
  }
  account->holders.fetch_add(1, std::memory_order_relaxed);
  charge(s, account, user, static_cast<std::int64_t>(capacity));
  return user;
}

// What a charged block is charged to, where it starts, and its capacity.
struct BlockInfo {
  MemoryAccount* account;
  void* start;
  std::size_t capacity;
  std::size_t offset;
};

BlockInfo block_info(void* p, bool forget) {
  if (MemoryAccount* account = headerless_account(p, forget)) return BlockInfo{account, p, g_mi.usable_size(p), 0};
  const BlockHeader h = *header_of(p);
  return BlockInfo{h.account, static_cast<char*>(p) - offset_of(h.tag), capacity_of(h.tag), offset_of(h.tag)};
}

void charged_free(void* p) {
  const BlockInfo b = block_info(p, true);
  if (b.capacity >= kReleaseOnFree) release_pages(static_cast<char*>(b.start), b.capacity);
  handed_back(b.start);
  g_mi.free(b.start);
  credit(b.account, static_cast<std::int64_t>(b.capacity));
}

inline std::size_t usable_of(void* p) {
  const BlockInfo b = block_info(p, false);
  return b.capacity - b.offset;
}

// A block for the calling thread's scope: charged inside a call, the
// process allocator's otherwise.
void* scoped_alloc(std::size_t size) {
  ChargeState& s = t_charge;
  if (!s.account) return g_process.malloc(size);
  return charged_alloc(s, size, 16, false);
}

template <class F>
F resolve(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

// mimalloc, from Debian's shared build, in a scope of its own.
bool load_mimalloc() {
  void* lib = ::dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return false;
  auto sym = [lib](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    return fn != nullptr;
  };
  if (!sym(g_mi.heap_malloc, "mi_heap_malloc") || !sym(g_mi.heap_zalloc, "mi_heap_zalloc") ||
      !sym(g_mi.heap_malloc_aligned, "mi_heap_malloc_aligned") || !sym(g_mi.heap_zalloc_aligned, "mi_heap_zalloc_aligned") ||
      !sym(g_mi.free, "mi_free") || !sym(g_mi.usable_size, "mi_usable_size") ||
      !sym(g_mi.heap_new_in_arena, "mi_heap_new_in_arena") || !sym(g_mi.heap_delete, "mi_heap_delete") ||
      !sym(g_mi.heap_collect, "mi_heap_collect") || !sym(g_mi.manage_os_memory_ex, "mi_manage_os_memory_ex") ||
      !sym(g_mi.option_set, "mi_option_set") || !sym(g_mi.option_get, "mi_option_get")) {
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

namespace engine_alloc {

bool owns(const void* ptr) { return in_range(ptr); }

void* malloc(std::size_t size) { return scoped_alloc(size); }

void* calloc(std::size_t count, std::size_t size) {
  ChargeState& s = t_charge;
  if (!s.account) return g_process.calloc(count, size);
  std::size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return charged_alloc(s, total, 16, true);
}

void free(void* ptr) {
  if (!ptr) return;
  if (in_range(ptr)) {
    charged_free(ptr);
  } else {
    g_process.free(ptr);
  }
}

void* realloc(void* ptr, std::size_t size) {
  ChargeState& s = t_charge;
  if (!ptr) return scoped_alloc(size);
  if (!in_range(ptr)) {
    if (!s.account) return g_process.realloc(ptr, size);
    // A plain block grown inside a call becomes a charged one.
    const std::size_t old_size = g_process.usable_size(ptr);
    void* q = charged_alloc(s, size, 16, false);
    if (!q) return nullptr;
    std::memcpy(q, ptr, old_size < size ? old_size : size);
    g_process.free(ptr);
    return q;
  }
  if (size == 0) {
    charged_free(ptr);
    return nullptr;
  }
  const std::size_t old_size = usable_of(ptr);
  // In place when the block is the running call's and still large enough (its charge is its capacity, so nothing changes).
  if (s.account == block_info(ptr, false).account && size <= old_size &&
      size + 16 > old_size / 2) {
    return ptr;
  }
  // Otherwise it moves: into a charged block of the running call, or into
  // the process allocator outside calls.
  void* q = scoped_alloc(size);
  if (!q) return nullptr;
  std::memcpy(q, ptr, old_size < size ? old_size : size);
  charged_free(ptr);
  return q;
}

void* memalign(std::size_t alignment, std::size_t size) {
  ChargeState& s = t_charge;
  if (!s.account || alignment > kMaxChargedAlignment || (alignment & (alignment - 1)) != 0) {
    return g_process.memalign(alignment, size);
  }
  return charged_alloc(s, size, alignment, false);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

std::size_t usable_size(void* ptr) {
  if (!ptr) return 0;
  return in_range(ptr) ? usable_of(ptr) : g_process.usable_size(ptr);
}

}  // namespace engine_alloc

bool install_engine_allocator() {
#ifdef QV_ENGINE_PROCESS_ALLOCATOR
  // The benchmarks' comparison build: the engine served by the process
  // allocator, its memory measured by walks only.
  return false;
#endif
  if (g_patched) return true;
  g_process.malloc = resolve<void* (*)(size_t)>("malloc");
  g_process.calloc = resolve<void* (*)(size_t, size_t)>("calloc");
  g_process.realloc = resolve<void* (*)(void*, size_t)>("realloc");
  g_process.free = resolve<void (*)(void*)>("free");
  g_process.memalign = resolve<void* (*)(size_t, size_t)>("memalign");
  g_process.usable_size = resolve<size_t (*)(void*)>("malloc_usable_size");
  if (!g_process.malloc || !g_process.calloc || !g_process.realloc || !g_process.free || !g_process.memalign ||
      !g_process.usable_size) {
    return false;
  }
  if (!load_mimalloc()) return false;
  g_decommit_delay = g_mi.option_get(mi_option_decommit_delay);
  static const ImportReplacement kLibrary[] = {
      {"malloc", reinterpret_cast<void*>(&engine_alloc::malloc)},
      {"calloc", reinterpret_cast<void*>(&engine_alloc::calloc)},
      {"realloc", reinterpret_cast<void*>(&engine_alloc::realloc)},
      {"free", reinterpret_cast<void*>(&engine_alloc::free)},
      {"memalign", reinterpret_cast<void*>(&engine_alloc::memalign)},
      {"posix_memalign", reinterpret_cast<void*>(&engine_alloc::posix_memalign)},
      {"aligned_alloc", reinterpret_cast<void*>(&engine_alloc::aligned_alloc)},
      {"malloc_usable_size", reinterpret_cast<void*>(&engine_alloc::usable_size)},
  };
  // This program's own code may free or resize a block the library made.
  static const ImportReplacement kProgram[] = {
      {"free", reinterpret_cast<void*>(&engine_alloc::free)},
      {"realloc", reinterpret_cast<void*>(&engine_alloc::realloc)},
      {"malloc_usable_size", reinterpret_cast<void*>(&engine_alloc::usable_size)},
  };
  // Until the range exists every block is the process allocator's, so the
  // order does not matter; the program first all the same.
  patch_imports(ImportsOf::Program, kProgram, std::size(kProgram), false);
  if (!patch_imports(ImportsOf::EngineLibrary, kLibrary, std::size(kLibrary), true)) return false;
  g_patched = true;
  return true;
}

namespace {

// Gives the engines' freshly reserved range to mimalloc as its one exclusive
// arena, with the flags of headerless blocks beside it.
bool adopt_range(std::uintptr_t base, std::size_t bytes) {
  void* flags = ::mmap(nullptr, bytes >> kFlagShift, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (flags == MAP_FAILED) return false;
  if (!g_mi.manage_os_memory_ex(reinterpret_cast<void*>(base), bytes, false, false, true, -1, true, &g_arena)) {
    ::munmap(flags, bytes >> kFlagShift);
    return false;
  }
  g_headerless_flags = static_cast<std::atomic<std::uint8_t>*>(flags);
  g_headerless = new HeaderlessShard[kShards];
  return true;
}

}  // namespace

bool reserve_engine_range() {
  static const bool reserved = g_patched && map_engine_range(adopt_range);
  return reserved;
}

bool reserve_thread_heap() { return !memory_accounting_enabled() || thread_heap() != nullptr; }

void return_free_memory() {
  if (t_heap) purge(t_heap);
}

MemoryAccount* new_memory_account() { return new (std::nothrow) MemoryAccount(); }

void release_memory_account(MemoryAccount* account) {
  if (account && account->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete account;
}

ChargeScope::ChargeScope(MemoryAccount* account, JSContext* cx, const ChargeLimits& limits)
    : account_(t_charge.account),
      cx_(t_charge.cx),
      limits_(t_charge.limits),
      check_requested_(t_charge.check_requested),
      refused_(t_charge.refused),
      range_full_(t_charge.range_full),
      passing_(t_charge.passing) {
  t_charge.account = memory_accounting_enabled() ? account : nullptr;
  t_charge.cx = cx;
  t_charge.limits = limits;
  t_charge.check_requested = false;
  t_charge.refused = false;
  t_charge.range_full = false;
  t_charge.passing = PassingBlock{};
}

ChargeScope::~ChargeScope() {
  t_charge.account = account_;
  t_charge.cx = cx_;
  t_charge.limits = limits_;
  t_charge.check_requested = check_requested_;
  t_charge.refused = refused_;
  t_charge.range_full = range_full_;
  t_charge.passing = passing_;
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

bool range_was_full() { return t_charge.range_full; }

PassingBlock take_passing_block() {
  PassingBlock block = t_charge.passing;
  t_charge.passing = PassingBlock{};
  return block;
}

bool still_charged(const PassingBlock& block, const MemoryAccount* account) {
  return block.start && headerless_account(block.start, false) == account;
}

void enter_collection() { ++t_charge.collecting; }
void leave_collection() {
  if (t_charge.collecting > 0) --t_charge.collecting;
}

}  // namespace qv::engine::detail
