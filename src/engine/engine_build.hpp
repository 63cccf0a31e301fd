#pragma once
// Internal to src/engine (and to test and benchmark access): how an engine is
// built from script texts. new_recipe_engine and new_site_flow_engine build
// theirs here from the packaged texts; other callers bring their own.
#include <optional>
#include <string_view>
#include <vector>

#include "engine/engine_handle.hpp"
#include "engine/engine_limits.hpp"

namespace qv::engine::detail {

// The packaged engines: the prelude and codecs, then `scripts`, then
// `late_scripts` under the same deadline. The texts live as long as the
// process and are compiled once per process. A failure is counted among the
// thread's engine failures.
std::optional<RecipeEngine> build_packaged_engine(const std::vector<std::string_view>& scripts,
                                                  const std::vector<std::string_view>& late_scripts,
                                                  const EngineOptions& options);

// The same from the caller's own texts, compiled anew each time; a failure
// is not counted among the thread's engine failures.
std::optional<RecipeEngine> build_engine(const std::vector<std::string_view>& scripts,
                                         const std::vector<std::string_view>& late_scripts,
                                         const EngineOptions& options);

// Allocations larger than the running call's memory limit are refused at the
// allocator (malloc returns null, which the engine reports as out of memory)
// instead of being noticed by a later poll. True when the charging allocator
// is installed (false only when it could not be: then calls are measured by
// walks of the engine's zone).
bool large_allocations_refused();

}  // namespace qv::engine::detail
