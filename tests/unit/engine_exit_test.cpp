// A process whose engines all lived on threads that have exited, as in the
// app, where lookups build them on pool threads that end with the lookup:
// the first of those threads asks for every packaged script's compiled form,
// and all their contexts are gone before the engine shuts down. The shutdown
// succeeds, and under AddressSanitizer the leak check after it finds nothing
// the engine left allocated without an owner.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define QV_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_LEAK_CHECK 1
#endif
#endif
#ifdef QV_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"
#include "unit/engine_test_env.hpp"

namespace {

using nlohmann::json;
using namespace qv::engine;
namespace hooks = qv::engine::test_hooks;

// Builds both kinds of engine, calls each and drops them: "" when every step
// answered as it should, else what failed.
std::string build_call_drop() {
  std::optional<RecipeEngine> recipe = new_recipe_engine(hooks::unhurried());
  if (!recipe) return "recipe engine: " + hooks::last_creation_failure();
  if (call_serialized_byte_length(*recipe, json{{"a", "\u00e9"}}) != std::optional<std::uint64_t>(10)) {
    return "byte length: " + hooks::failure_text(*recipe);
  }
  std::optional<RecipeEngine> site = new_site_flow_engine(hooks::unhurried());
  if (!site) return "site-flow engine: " + hooks::last_creation_failure();
  auto url = build_site_flow_url(*site, "https://carrier.example/track?ref={reference}", "ABCU1234567");
  if (url != "https://carrier.example/track?ref=ABCU1234567") return "site-flow url: " + hooks::failure_text(*site);
  return "";
}

// The only test of this program: no engine is ever built on the main thread,
// and the engine ends with it.
TEST(EngineExit, EnginesOnlyOnExitedThreadsLeaveNothingAfterShutdown) {
  // Rounds of one to eight threads at once; the first round's one thread is
  // the first to need each packaged text, and exits before any other starts.
  for (int count = 1; count <= 8; ++count) {
    std::vector<std::string> failures(count);
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) threads.emplace_back([&failures, t] { failures[t] = build_call_drop(); });
    for (auto& th : threads) th.join();
    for (int t = 0; t < count; ++t) EXPECT_EQ(failures[t], "") << count << " threads, thread " << t;
  }
  // Fatal if a thread's context had outlived the thread.
  process_shutdown();
#ifdef QV_LEAK_CHECK
  // Whatever is listed above this line was left behind by the engine.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
