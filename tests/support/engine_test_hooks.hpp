#pragma once
// Test and benchmark access to the engine host: engines built from given
// script texts, and the text of the last failure.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/recipe_engine.hpp"

namespace qv::engine::test_hooks {

// A call budget no legitimate creation or call reaches however slow or loaded
// the machine is, for engines of tests that are not about the deadline: their
// verdict then never depends on the machine's speed, and a runaway that only
// the memory limit may stop fails with the memory limit's text.
inline constexpr std::chrono::milliseconds kUnhurriedCallBudget{60000};
inline EngineOptions unhurried() { return EngineOptions{kUnhurriedCallBudget}; }

// Builds an engine the way new_recipe_engine does (prelude and codecs first)
// but evaluates `scripts` in place of the packaged ones, then `late_scripts`
// under the same deadline the way new_site_flow_engine adds its six. Unhurried
// unless told otherwise: tests of the deadline pass the shipped options.
std::optional<RecipeEngine> new_engine_with_scripts(const std::vector<std::string_view>& scripts,
                                                    const std::vector<std::string_view>& late_scripts = {},
                                                    const EngineOptions& options = unhurried());

// Why the last operation on `engine` failed ("" after a success).
const std::string& failure_text(const RecipeEngine& engine);

// Why the last engine creation on this thread failed ("" after a success).
const std::string& last_creation_failure();

// True when an allocation larger than an engine's memory limit is refused at
// the allocator (false when the charging allocator could not be installed).
bool large_allocations_refused();

// Bytes of the charging allocator's own address range resident in memory
// (0 when it is not installed).
std::size_t charged_resident_bytes();

// The size sweep: one engine makes and drops 16 MiB of blocks of one size
// (every page written), for 39 sizes from 128 bytes to 920,000 bytes in equal
// steps of ratio, `rounds` times over; then the engine is dropped. "" when
// every call answered, else what failed.
std::string run_size_sweep(int rounds = 3);

}  // namespace qv::engine::test_hooks
