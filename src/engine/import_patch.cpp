/*
 * Rewrites the address slots through which one loaded object calls or reads imported symbols, so
 * that named imports go to replacement functions. patch_imports walks the loaded objects with
 * dl_iterate_phdr and hands each to patch_object, which settles on a single object: the program
 * itself or the engine library. patch_object finds that object's dynamic section and RELRO
 * segment, reads its symbol and string tables, and scans both relocation tables for slots of
 * undefined symbols whose names match. Each matching slot is then written through write_slot. On
 * architectures other than x86-64 and AArch64 nothing is patched and the call returns false.
 */
#include "engine/import_patch.hpp"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>

#include <cstdint>
#include <string_view>

namespace qv::engine::detail {

namespace {

// The granularity of mprotect here: a slot's page is its address rounded down to a multiple of
// this.
constexpr std::size_t kPage = 4096;

// A loaded object's relocation tables (DT_JMPREL and DT_RELA) name each
// imported symbol and the slot that holds its address.

#if defined(__x86_64__)
constexpr std::uint32_t kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT, kAbs = R_X86_64_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT, kAbs = R_AARCH64_ABS64;
#else
#define QV_NO_IMPORT_PATCHING 1
#endif

// State carried through dl_iterate_phdr's callback: found marks that the object was chosen, so
// later objects are skipped, and patched counts slots written across both tables.
struct PatchRequest {
  ImportsOf object;
  const ImportReplacement* replacements;
  std::size_t count;
  std::size_t patched = 0;
  bool found = false;
};

#ifndef QV_NO_IMPORT_PATCHING
// Slots in the object's read-only-after-relocation part are made writable
// for the store and read-only again after it.
bool write_slot(std::uintptr_t slot, void* value, std::uintptr_t relro_begin, std::uintptr_t relro_end) {
  // For example, slot 0x7f0012345678 lies in page 0x7f0012345000.
  const std::uintptr_t page = slot & ~(std::uintptr_t{kPage} - 1);
  const bool relro = slot >= relro_begin && slot < relro_end;
  if (relro && ::mprotect(reinterpret_cast<void*>(page), kPage, PROT_READ | PROT_WRITE) != 0) return false;
  // An atomic store, so a thread loading the slot at the same moment gets the old address or the
  // new one, never a mix.
  __atomic_store_n(reinterpret_cast<void**>(slot), value, __ATOMIC_RELEASE);
  if (relro) ::mprotect(reinterpret_cast<void*>(page), kPage, PROT_READ);
  return true;
}

int patch_object(dl_phdr_info* info, size_t, void* data) {
  auto& req = *static_cast<PatchRequest*>(data);
  const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
  if (req.found) return 0;
  // The program itself is the entry with an empty name; the library is the first one whose path
  // contains "/libmozjs-".
  if (req.object == ImportsOf::Program ? !name.empty() : name.find("/libmozjs-") == std::string_view::npos) return 0;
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
  // Returning 1 stops the walk; found stays true, so the object counts as found with nothing
  // patched.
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
      // Only imports: a symbol the object defines itself is not redirected.
      if (sym == 0 || syms[sym].st_shndx != SHN_UNDEF) continue;
      const std::string_view sym_name(strs + syms[sym].st_name);
      for (std::size_t k = 0; k < req.count; ++k) {
        if (sym_name != req.replacements[k].name) continue;
        // A slot holding the symbol's address plus an offset cannot take the bare replacement, so
        // it is skipped.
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

}  // namespace

bool patch_imports(ImportsOf object, const ImportReplacement* replacements, std::size_t count, bool need_some) {
#ifdef QV_NO_IMPORT_PATCHING
  return false;
#else
  PatchRequest req{object, replacements, count};
  dl_iterate_phdr(patch_object, &req);
  // With need_some, finding the object is not enough: at least one slot must have been written.
  return req.found && (!need_some || req.patched > 0);
#endif
}
}  // namespace qv::engine::detail
