#pragma once
// Internal to src/engine: points a loaded object's imported functions at
// functions of ours, by rewriting the slots its relocation tables name. This
// is how the engine library's malloc family reaches the charging allocator
// while every other library keeps the process allocator.
#include <cstddef>

namespace qv::engine::detail {

struct ImportReplacement {
  const char* name;
  void* function;
};

// Which loaded object's imports to rewrite.
enum class ImportsOf { Program, EngineLibrary };

// Rewrites every import of `object` named in `replacements` (each symbol
// imported without an addend). False when the object is not loaded, or when
// `need_some` and no slot was rewritten; also false on a machine whose
// relocation types this code does not know.
bool patch_imports(ImportsOf object, const ImportReplacement* replacements, std::size_t count, bool need_some);

}  // namespace qv::engine::detail
