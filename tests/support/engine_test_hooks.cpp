#include "support/engine_test_hooks.hpp"

#include "engine/engine_build.hpp"

namespace qv::engine::test_hooks {

std::optional<RecipeEngine> new_engine_with_scripts(const std::vector<std::string_view>& scripts,
                                                    const std::vector<std::string_view>& late_scripts,
                                                    const EngineOptions& options) {
  return detail::build_engine(scripts, late_scripts, options);
}

const std::string& failure_text(const RecipeEngine& engine) { return engine_failure_text(engine); }

const std::string& last_creation_failure() { return last_engine_creation_failure(); }

bool large_allocations_refused() { return detail::large_allocations_refused(); }

}  // namespace qv::engine::test_hooks
