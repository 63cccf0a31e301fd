#pragma once
// The engine builder behind new_recipe_engine and new_site_flow_engine, for
// callers that bring their own script texts in place of the packaged ones.
#include <optional>
#include <string_view>
#include <vector>

#include "engine/recipe_engine.hpp"

namespace qv::engine::detail {

// The prelude and codecs, then `scripts`, then `late_scripts` under the same
// deadline, exactly as the packaged engines are built.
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
