#include "engine/memory_account.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <js/Interrupt.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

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
bool g_installed = false;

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
};
constinit thread_local __attribute__((tls_model("initial-exec"))) ChargeState t_charge;

// ---------------------------------------------------------------------------
// The address range of charged blocks: reserved (inaccessible) at start,
// one slot per thread that allocates charged blocks. A slot is made
// read-write as its thread's heap grows into it.
constexpr std::size_t kSlotSize = std::size_t{4} << 30;
constexpr std::size_t kMaxSlots = 256;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kCommitStep = 8 << 20;
constexpr std::size_t kSmallChunk = 1 << 20;
std::uintptr_t g_base = 0;
std::size_t g_span = 0;  // bytes reserved (a whole number of slots)

inline std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) & ~(to - 1); }

// Header of a charged block, in the 16 bytes before the pointer handed out:
// the account, and the block's capacity (bits 0-39, the bytes charged), its
// size class (bits 41-47; kLargeClass for page-granular blocks) and the
// distance from the block's start to the pointer (bits 48-63). Bit 40 marks a
// freed large block whose pages went back to the system.
struct BlockHeader {
  MemoryAccount* account;
  std::uint64_t tag;
};
static_assert(sizeof(BlockHeader) == 16);
constexpr unsigned kLargeClass = 127;
constexpr std::size_t kMaxChargedAlignment = 1 << 15;
constexpr std::size_t kMaxCapacity = (std::uint64_t{1} << 40) - 1;

inline BlockHeader* header_of(void* p) { return static_cast<BlockHeader*>(p) - 1; }
inline std::size_t capacity_of(std::uint64_t tag) { return static_cast<std::size_t>(tag & kMaxCapacity); }
inline unsigned class_of(std::uint64_t tag) { return static_cast<unsigned>((tag >> 41) & 0x7F); }
inline std::size_t offset_of(std::uint64_t tag) { return static_cast<std::size_t>(tag >> 48); }
inline std::uint64_t make_tag(std::size_t capacity, unsigned cls, std::size_t offset) {
  return std::uint64_t{capacity} | (std::uint64_t{cls} << 41) | (std::uint64_t{offset} << 48);
}

// Small blocks (header included) in 48 classes: multiples of 16 up to 256
// bytes, then four steps per doubling up to 64 KiB. Larger blocks are whole
// pages.
constexpr unsigned kSmallClasses = 48;
constexpr std::size_t kLargestSmall = 64 * 1024;

inline unsigned class_for(std::size_t total) {
  if (total <= 256) return static_cast<unsigned>((total + 15) / 16) - 1;
  const unsigned p = 63 - static_cast<unsigned>(__builtin_clzll(total - 1));  // 8..15
  const std::size_t step = std::size_t{1} << (p - 2);
  return 16 + (p - 8) * 4 + static_cast<unsigned>((total - 1 - (std::size_t{1} << p)) / step);
}

inline std::size_t class_size(unsigned cls) {
  if (cls < 16) return (cls + 1) * 16;
  const unsigned p = 8 + (cls - 16) / 4;
  return (std::size_t{1} << p) + ((cls - 16) % 4 + 1) * (std::size_t{1} << (p - 2));
}

// A freed block waiting for its heap's thread: its start holds the link and
// its size class and capacity.
struct FreeNode {
  FreeNode* next;
  std::uint64_t tag;
};

// One thread's charged blocks. Only the owning thread allocates from it or
// changes its lists; other threads hand freed blocks back through `remote`.
// A heap outlives its thread: the next thread that needs one takes it over.
struct Heap {
  std::uintptr_t start = 0, end = 0;
  std::uintptr_t top = 0;        // [start, top) is handed out or free
  std::uintptr_t committed = 0;  // [start, committed) is read-write
  std::uintptr_t chunk = 0, chunk_end = 0;
  FreeNode* small_free[kSmallClasses] = {};
  // Free page runs by address: their length, and whether they are known to
  // be zero-filled (returned to the system, or never used).
  struct Run {
    std::size_t bytes;
    bool zero;
  };
  std::map<std::uintptr_t, Run> runs;
  std::atomic<FreeNode*> remote{nullptr};
};

Heap* g_heaps[kMaxSlots] = {};
std::mutex g_heaps_mutex;
std::size_t g_slots_used = 0;
std::vector<Heap*>* g_orphans = nullptr;
constinit thread_local __attribute__((tls_model("initial-exec"))) Heap* t_heap = nullptr;

inline bool in_range(const void* p) { return reinterpret_cast<std::uintptr_t>(p) - g_base < g_span; }
inline Heap* heap_of(const void* p) {
  return g_heaps[(reinterpret_cast<std::uintptr_t>(p) - g_base) / kSlotSize];
}

// Hands the thread's heap to the next thread that needs one.
struct HeapRelease {
  ~HeapRelease() {
    if (!t_heap) return;
    std::lock_guard lock(g_heaps_mutex);
    g_orphans->push_back(t_heap);
    t_heap = nullptr;
  }
};
thread_local HeapRelease t_heap_release;

Heap* thread_heap() {
  if (t_heap) return t_heap;
  Heap* h = nullptr;
  {
    std::lock_guard lock(g_heaps_mutex);
    if (!g_orphans->empty()) {
      h = g_orphans->back();
      g_orphans->pop_back();
    } else if (g_slots_used < g_span / kSlotSize) {
      h = new (std::nothrow) Heap();
      if (h) {
        h->start = g_base + g_slots_used * kSlotSize;
        h->end = h->start + kSlotSize;
        h->top = h->committed = h->start;
        g_heaps[g_slots_used++] = h;
      }
    }
  }
  if (!h) return nullptr;
  (void)&t_heap_release;  // registers the release at thread exit
  t_heap = h;
  return h;
}

// Page runs (owning thread only).
void give_back_run(Heap& h, std::uintptr_t at, std::size_t bytes, bool zero) {
  auto next = h.runs.lower_bound(at);
  if (next != h.runs.end() && at + bytes == next->first) {
    bytes += next->second.bytes;
    zero = zero && next->second.zero;
    next = h.runs.erase(next);
  }
  if (next != h.runs.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.bytes == at) {
      at = prev->first;
      bytes += prev->second.bytes;
      zero = zero && prev->second.zero;
      h.runs.erase(prev);
    }
  }
  if (at + bytes == h.top && zero) {
    h.top = at;
    return;
  }
  h.runs.emplace(at, Heap::Run{bytes, zero});
}

void take_remote(Heap& h);

// A run of `bytes`; `zero` tells whether it is known to be zero-filled.
std::uintptr_t take_run(Heap& h, std::size_t bytes, bool& zero) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (auto it = h.runs.begin(); it != h.runs.end(); ++it) {
      if (it->second.bytes < bytes) continue;
      const std::uintptr_t at = it->first;
      const Heap::Run run = it->second;
      h.runs.erase(it);
      if (run.bytes > bytes) h.runs.emplace(at + bytes, Heap::Run{run.bytes - bytes, run.zero});
      zero = run.zero;
      return at;
    }
    if (bytes <= h.end - h.top) break;
    take_remote(h);
  }
  if (bytes > h.end - h.top) return 0;
  const std::uintptr_t at = h.top;
  if (at + bytes > h.committed) {
    const std::uintptr_t to = std::min(h.end, round_up(at + bytes, kCommitStep));
    if (::mprotect(reinterpret_cast<void*>(h.committed), to - h.committed, PROT_READ | PROT_WRITE) != 0) return 0;
    h.committed = to;
  }
  h.top = at + bytes;
  zero = true;
  return at;
}

// Freed runs of at least this size go back to the system (and are zero
// again); smaller ones stay with the heap for reuse.
constexpr std::size_t kReleaseRun = 1 << 20;

// Returns a freed run's pages to the system; but the first when the run is
// handed back from another thread (it holds the free link until the heap's
// own thread takes it and returns that page too).
bool release_pages(std::uintptr_t at, std::size_t bytes, bool keep_first) {
  if (bytes < kReleaseRun) return false;
  const std::size_t skip = keep_first ? kPage : 0;
  ::madvise(reinterpret_cast<void*>(at + skip), bytes - skip, MADV_DONTNEED);
  return true;
}

constexpr std::uint64_t kReleasedBit = std::uint64_t{1} << 40;

void free_local(Heap& h, std::uintptr_t start, std::uint64_t tag, bool first_page_kept) {
  const unsigned cls = class_of(tag);
  if (cls == kLargeClass) {
    const bool released = (tag & kReleasedBit) != 0;
    if (released && first_page_kept) ::madvise(reinterpret_cast<void*>(start), kPage, MADV_DONTNEED);
    give_back_run(h, start, capacity_of(tag), released);
    return;
  }
  auto* node = reinterpret_cast<FreeNode*>(start);
  node->next = h.small_free[cls];
  node->tag = tag;
  h.small_free[cls] = node;
}

void take_remote(Heap& h) {
  FreeNode* n = h.remote.exchange(nullptr, std::memory_order_acquire);
  while (n) {
    FreeNode* next = n->next;
    const std::uint64_t tag = n->tag;
    free_local(h, reinterpret_cast<std::uintptr_t>(n), tag, true);
    n = next;
  }
}

// A block of `total` bytes (header included) from the thread's heap; zero
// filled when `zero`. Returns the block's start and its tag, or 0.
std::uintptr_t heap_alloc(Heap& h, std::size_t total, bool zero, std::uint64_t& tag) {
  if (total <= kLargestSmall) {
    const unsigned cls = class_for(total);
    const std::size_t size = class_size(cls);
    if (!h.small_free[cls] && h.remote.load(std::memory_order_relaxed)) take_remote(h);
    if (FreeNode* n = h.small_free[cls]) {
      h.small_free[cls] = n->next;
      if (zero) std::memset(n, 0, size);
      tag = make_tag(size, cls, 0);
      return reinterpret_cast<std::uintptr_t>(n);
    }
    if (h.chunk + size > h.chunk_end) {
      bool chunk_zero = false;
      const std::uintptr_t c = take_run(h, kSmallChunk, chunk_zero);
      if (!c) return 0;
      if (!chunk_zero) std::memset(reinterpret_cast<void*>(c), 0, kSmallChunk);
      h.chunk = c;
      h.chunk_end = c + kSmallChunk;
    }
    const std::uintptr_t at = h.chunk;
    h.chunk += size;
    tag = make_tag(size, cls, 0);
    return at;  // chunk memory not handed out yet is zero
  }
  const std::size_t size = round_up(total, kPage);
  if (size > kMaxCapacity) return 0;
  bool run_zero = false;
  const std::uintptr_t at = take_run(h, size, run_zero);
  if (at && zero && !run_zero) std::memset(reinterpret_cast<void*>(at), 0, size);
  tag = make_tag(size, kLargeClass, 0);
  return at;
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

void charge(ChargeState& s, MemoryAccount* account, std::int64_t bytes) {
  account->allocated += bytes;
  std::int64_t now = account->bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (now >= s.limits.check_at) request_check(s);
}

std::mutex g_credit_mutex;
std::condition_variable g_credited;

void credit(MemoryAccount* account, std::int64_t bytes) {
  account->bytes.fetch_sub(bytes, std::memory_order_relaxed);
  if (account->waiting.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_credit_mutex);
    g_credited.notify_all();
  }
  if (account->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete account;
}

// A charged block of `size` bytes aligned to `alignment` (a power of two), or
// nullptr when it is refused or the range is full.
void* charged_alloc(ChargeState& s, std::size_t size, std::size_t alignment, bool zero) {
  // Room for the header, and for moving the pointer up to its alignment.
  const std::size_t extra = alignment <= 16 ? 16 : alignment + 16;
  std::size_t total;
  if (__builtin_add_overflow(size, extra, &total) || total >= kMaxCapacity) {
    errno = ENOMEM;
    return nullptr;
  }
  Heap* h = thread_heap();
  if (!h) {
    errno = ENOMEM;
    return nullptr;
  }
  const std::size_t capacity = total <= kLargestSmall ? class_size(class_for(total)) : round_up(total, kPage);
  if (!admit(s, size, capacity)) return nullptr;
  std::uint64_t tag = 0;
  const std::uintptr_t start = heap_alloc(*h, total, zero, tag);
  if (!start) {
    errno = ENOMEM;
    return nullptr;
  }
  const std::uintptr_t at = alignment <= 16 ? start + 16 : round_up(start + 16, alignment);
  void* user = reinterpret_cast<void*>(at);
  MemoryAccount* account = s.account;
  account->holders.fetch_add(1, std::memory_order_relaxed);
  *header_of(user) = BlockHeader{account, make_tag(capacity_of(tag), class_of(tag), at - start)};
  charge(s, account, static_cast<std::int64_t>(capacity_of(tag)));
  return user;
}

void charged_free(void* p) {
  const BlockHeader h = *header_of(p);
  const std::size_t capacity = capacity_of(h.tag);
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p) - offset_of(h.tag);
  const std::uint64_t base_tag = make_tag(capacity, class_of(h.tag), 0);
  Heap* heap = heap_of(p);
  std::uint64_t tag = base_tag;
  if (class_of(tag) == kLargeClass && release_pages(start, capacity, heap != t_heap)) tag |= kReleasedBit;
  if (heap == t_heap) {
    free_local(*heap, start, tag, false);
  } else {
    auto* node = reinterpret_cast<FreeNode*>(start);
    node->tag = tag;
    FreeNode* head = heap->remote.load(std::memory_order_relaxed);
    do {
      node->next = head;
    } while (!heap->remote.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
  }
  credit(h.account, static_cast<std::int64_t>(capacity));
}

inline std::size_t usable_of(void* p) {
  const std::uint64_t tag = header_of(p)->tag;
  return capacity_of(tag) - offset_of(tag);
}

// A block for the calling thread's scope: charged inside a call, the
// process allocator's otherwise.
void* scoped_alloc(std::size_t size) {
  ChargeState& s = t_charge;
  if (!s.account) return g_process.malloc(size);
  return charged_alloc(s, size, 16, false);
}

// ---------------------------------------------------------------------------
// Pointing a loaded object's imports at our functions: its relocation tables
// (DT_JMPREL and DT_RELA) name each imported symbol and the slot that holds
// its address.

#if defined(__x86_64__)
constexpr std::uint32_t kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT, kAbs = R_X86_64_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT, kAbs = R_AARCH64_ABS64;
#else
#define QV_NO_IMPORT_PATCHING 1
#endif

struct Replacement {
  const char* name;
  void* function;
};

struct PatchRequest {
  bool main_program;  // else: the engine library
  const Replacement* replacements;
  std::size_t count;
  std::size_t patched = 0;
  bool found = false;
};

#ifndef QV_NO_IMPORT_PATCHING
// Slots in the object's read-only-after-relocation part are made writable
// for the store and read-only again after it.
bool write_slot(std::uintptr_t slot, void* value, std::uintptr_t relro_begin, std::uintptr_t relro_end) {
  const std::uintptr_t page = slot & ~(std::uintptr_t{kPage} - 1);
  const bool relro = slot >= relro_begin && slot < relro_end;
  if (relro && ::mprotect(reinterpret_cast<void*>(page), kPage, PROT_READ | PROT_WRITE) != 0) return false;
  __atomic_store_n(reinterpret_cast<void**>(slot), value, __ATOMIC_RELEASE);
  if (relro) ::mprotect(reinterpret_cast<void*>(page), kPage, PROT_READ);
  return true;
}

int patch_object(dl_phdr_info* info, size_t, void* data) {
  auto& req = *static_cast<PatchRequest*>(data);
  const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
  if (req.found) return 0;
  if (req.main_program ? !name.empty() : name.find("/libmozjs-") == std::string_view::npos) return 0;
  req.found = true;
  const ElfW(Dyn)* dyn = nullptr;
  std::uintptr_t relro_begin = 0, relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) {
      relro_begin = info->dlpi_addr + ph.p_vaddr;
      relro_end = relro_begin + ph.p_memsz;
    }
  }
  if (!dyn) return 1;
  std::uintptr_t symtab = 0, strtab = 0, jmprel = 0, rela = 0;
  std::size_t jmprel_size = 0, rela_size = 0;
  for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symtab = d->d_un.d_ptr; break;
      case DT_STRTAB: strtab = d->d_un.d_ptr; break;
      case DT_JMPREL: jmprel = d->d_un.d_ptr; break;
      case DT_PLTRELSZ: jmprel_size = d->d_un.d_val; break;
      case DT_RELA: rela = d->d_un.d_ptr; break;
      case DT_RELASZ: rela_size = d->d_un.d_val; break;
      default: break;
    }
  }
  // The loader may have relocated these addresses in place, or not.
  auto absolute = [&](std::uintptr_t a) { return a != 0 && a < info->dlpi_addr ? a + info->dlpi_addr : a; };
  symtab = absolute(symtab);
  strtab = absolute(strtab);
  if (!symtab || !strtab) return 1;
  const auto* syms = reinterpret_cast<const ElfW(Sym)*>(symtab);
  const char* strs = reinterpret_cast<const char*>(strtab);
  auto scan = [&](std::uintptr_t table, std::size_t size) {
    if (!table) return;
    const auto* r = reinterpret_cast<const ElfW(Rela)*>(absolute(table));
    for (std::size_t i = 0; i < size / sizeof(ElfW(Rela)); ++i) {
      const std::uint32_t type = ELF64_R_TYPE(r[i].r_info);
      if (type != kJumpSlot && type != kGlobDat && type != kAbs) continue;
      const std::uint32_t sym = ELF64_R_SYM(r[i].r_info);
      if (sym == 0 || syms[sym].st_shndx != SHN_UNDEF) continue;
      const std::string_view sym_name(strs + syms[sym].st_name);
      for (std::size_t k = 0; k < req.count; ++k) {
        if (sym_name != req.replacements[k].name) continue;
        if (r[i].r_addend != 0) continue;
        if (write_slot(info->dlpi_addr + r[i].r_offset, req.replacements[k].function, relro_begin, relro_end)) {
          ++req.patched;
        }
      }
    }
  };
  scan(jmprel, jmprel_size);
  scan(rela, rela_size);
  return 1;
}
#endif

bool patch_imports(bool main_program, const Replacement* replacements, std::size_t count, bool need_some) {
#ifdef QV_NO_IMPORT_PATCHING
  return false;
#else
  PatchRequest req{main_program, replacements, count};
  dl_iterate_phdr(patch_object, &req);
  return req.found && (!need_some || req.patched > 0);
#endif
}

template <class F>
F resolve(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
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
  // In place when the block is the running call's, on its own heap, and
  // still large enough (its charge is its capacity, so nothing changes).
  if (s.account == header_of(ptr)->account && heap_of(ptr) == t_heap && size <= old_size &&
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
  if (g_installed) return true;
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
  // The range: as many slots as the address space allows, down to 16.
  for (std::size_t slots = kMaxSlots; slots >= 16 && !g_base; slots /= 2) {
    const std::size_t bytes = slots * kSlotSize;
    void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) continue;
    g_base = reinterpret_cast<std::uintptr_t>(p);
    g_span = bytes;
  }
  if (!g_base) return false;
  g_orphans = new std::vector<Heap*>();
  g_orphans->reserve(kMaxSlots);
  static const Replacement kLibrary[] = {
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
  static const Replacement kProgram[] = {
      {"free", reinterpret_cast<void*>(&engine_alloc::free)},
      {"realloc", reinterpret_cast<void*>(&engine_alloc::realloc)},
      {"malloc_usable_size", reinterpret_cast<void*>(&engine_alloc::usable_size)},
  };
  // The program first: once the library allocates from the range, every
  // free that may meet such a block must know it.
  patch_imports(true, kProgram, std::size(kProgram), false);
  if (!patch_imports(false, kLibrary, std::size(kLibrary), true)) return false;
  g_installed = true;
  return true;
}

bool memory_accounting_enabled() { return g_installed; }

bool wait_for_credits(MemoryAccount* account, std::int64_t below, std::chrono::milliseconds at_most) {
  std::unique_lock lock(g_credit_mutex);
  account->waiting.store(true, std::memory_order_release);
  const bool done =
      g_credited.wait_for(lock, at_most, [&] { return account->bytes.load(std::memory_order_relaxed) < below; });
  account->waiting.store(false, std::memory_order_release);
  return done;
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
      refused_(t_charge.refused) {
  t_charge.account = g_installed ? account : nullptr;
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
