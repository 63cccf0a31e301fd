#include "support/engine_test_hooks.hpp"

#include <cmath>

#include "engine/engine_build.hpp"
#include "engine/memory_account.hpp"

namespace qv::engine::test_hooks {

std::optional<RecipeEngine> new_engine_with_scripts(const std::vector<std::string_view>& scripts,
                                                    const std::vector<std::string_view>& late_scripts,
                                                    const EngineOptions& options) {
  return detail::build_engine(scripts, late_scripts, options);
}

const std::string& failure_text(const RecipeEngine& engine) { return engine_failure_text(engine); }

const std::string& last_creation_failure() { return last_engine_creation_failure(); }

bool large_allocations_refused() { return detail::large_allocations_refused(); }

std::size_t charged_resident_bytes() { return detail::resident_bytes(); }

std::string run_size_sweep(int rounds) {
  constexpr std::string_view kSweep = R"JS(
globalThis.S = {
  sweep(size, total) {
    const held = [];
    for (let n = 0; n < total; n += size) {
      const a = new Uint8Array(size);
      for (let i = 0; i < size; i += 4096) a[i] = 1;
      a[size - 1] = 1;
      held.push(a);
    }
    return held.length;
  },
};
)JS";
  constexpr int kSizes = 39;
  constexpr double kSmallest = 128, kLargest = 920000;
  constexpr std::size_t kTotal = 16 << 20;
  auto engine = new_engine_with_scripts({kSweep});
  if (!engine) return "no engine: " + last_creation_failure();
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < kSizes; ++i) {
      const auto size = static_cast<std::size_t>(
          std::llround(kSmallest * std::pow(kLargest / kSmallest, static_cast<double>(i) / (kSizes - 1))));
      const std::size_t blocks = (kTotal + size - 1) / size;
      auto answer = call_engine_method(*engine, "S", "sweep", {size, kTotal});
      if (answer != nlohmann::json(blocks)) {
        return "size " + std::to_string(size) + ": " + (answer ? answer->dump() : failure_text(*engine));
      }
    }
  }
  return "";
}

}  // namespace qv::engine::test_hooks
