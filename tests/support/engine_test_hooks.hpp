#pragma once
// Test and benchmark access to the engine host: engines built from given
// script texts, and the text of the last failure.
#include <string>
#include <string_view>
#include <vector>

#include "engine/recipe_engine.hpp"

namespace qv::engine::test_hooks {

// Builds an engine the way new_recipe_engine does (prelude and codecs first)
// but evaluates `scripts` in place of the packaged ones, then `late_scripts`
// under the same deadline the way new_site_flow_engine adds its six.
std::optional<RecipeEngine> new_engine_with_scripts(const std::vector<std::string_view>& scripts,
                                                    const std::vector<std::string_view>& late_scripts = {});

// Why the last operation on `engine` failed ("" after a success).
const std::string& failure_text(const RecipeEngine& engine);

// Why the last engine creation on this thread failed ("" after a success).
const std::string& last_creation_failure();

// True when an allocation larger than an engine's memory limit is refused at
// the allocator (false in sanitizer builds, which keep their own allocator).
bool large_allocations_refused();

}  // namespace qv::engine::test_hooks
