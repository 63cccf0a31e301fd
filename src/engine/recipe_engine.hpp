#pragma once
// The recipe engine host: an embedded JavaScript engine (SpiderMonkey) into
// which the packaged scripts are evaluated, and the typed calls the rest of the
// system makes into the scripts' globals. Values cross the boundary only as
// JSON text; scripts reach the host only through four pure text codecs
// (URL parsing, form parsing and encoding, UTF-8), kept in the web-globals
// prelude's closure.
//
// Threads: call process_init() first thing in main(). An engine belongs to the
// thread that built it (any thread: the UI thread, a pool thread); using or
// dropping it on another thread is a fatal error. Each thread gets its own
// JavaScript context on first use, destroyed when the thread exits; each
// engine's global has a zone of its own. A thread must drop its engines
// before it exits.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::engine {

// Starts the JavaScript engine for the process: on the main thread, before any
// other thread exists. Later calls do nothing. An engine built on the main
// thread without it runs it implicitly; on any other thread that is fatal.
void process_init();

// Ends the engine for the process, on the thread that ran process_init, after
// every other thread that used an engine has exited (and dropped its engines).
// No engine can be built after. Optional: at exit the engine shuts itself down
// when only the main thread's context is left; otherwise exit ends the process
// with its status before the engine library's own destructors run (they fault
// while contexts remain).
void process_shutdown();

// Time a script may run from the moment the deadline is armed, unless the
// engine was built with another budget.
inline constexpr std::chrono::milliseconds ENGINE_CALL_BUDGET{1000};
// Memory one engine may hold (its GC heap and what its objects own).
inline constexpr std::size_t kEngineMemoryLimit = 33'554'432;
// Native stack available to script execution.
inline constexpr std::size_t kEngineMaxStackSize = 524'288;
// File name of every evaluated script.
inline constexpr std::string_view kScriptFileName = "eval_script";
// Source name under which every call argument's JSON text is parsed.
inline constexpr std::string_view kArgumentSourceName = "<input>";

// How an engine is built. The app builds every engine with the defaults.
struct EngineOptions {
  // Time the creation, and then each call, may run.
  std::chrono::milliseconds call_budget = ENGINE_CALL_BUDGET;
};

// One monotonic instant, shared by an engine (which re-arms it) and the
// interrupt handler of its running calls (which reads it), and the engine's
// budget, fixed when the engine is built.
struct EngineDeadline {
  explicit EngineDeadline(std::chrono::milliseconds budget) : budget(budget) {}

  const std::chrono::milliseconds budget;
  std::atomic<std::chrono::steady_clock::time_point> instant{};
};

// Sets the deadline to now + its budget; returns that now.
std::chrono::steady_clock::time_point arm_engine_deadline(EngineDeadline& deadline);

// One engine instance: a global in which every packaged script was evaluated.
// Move-only; dropping it releases the global, then the thread context's hold on
// it, then its reference to the deadline.
class RecipeEngine {
 public:
  struct State;

  explicit RecipeEngine(std::unique_ptr<State> state);
  RecipeEngine(RecipeEngine&&) noexcept;
  RecipeEngine& operator=(RecipeEngine&&) noexcept;
  RecipeEngine(const RecipeEngine&) = delete;
  RecipeEngine& operator=(const RecipeEngine&) = delete;
  ~RecipeEngine();

  State& state() { return *state_; }
  const State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// A recipe engine: the web-globals prelude, then the carrier recipes, the
// request shapes with the direct execution and the recipe runtime. Nothing when
// any step fails (the reason is never reported).
std::optional<RecipeEngine> new_recipe_engine(const EngineOptions& options = {});

// A recipe engine into which the six site-flow scripts are also evaluated,
// under the deadline armed when the recipe engine's creation began.
std::optional<RecipeEngine> new_site_flow_engine(const EngineOptions& options = {});

// Why the last operation on `engine` failed ("" after a success).
const std::string& engine_failure_text(const RecipeEngine& engine);
// Why the last engine creation on this thread failed ("" after a success).
const std::string& last_engine_creation_failure();

// Every failed creation or operation of an engine on this thread: how many
// there were, and the text of the last one. The lookup task reads them to
// report why a lookup ended "engine_unavailable".
struct EngineFailures {
  std::uint64_t count = 0;
  std::string last;
};
const EngineFailures& engine_failures_on_this_thread();

using JsonArgs = std::vector<nlohmann::json>;

// The global named `global`, whatever its type, as JSON; nothing when it does
// not convert to JSON text or anything fails.
std::optional<nlohmann::json> read_engine_global(RecipeEngine& engine, std::string_view global);

// Calls global.method(...args) with `this` undefined. Any JSON value (a script
// null gives the JSON null value); nothing on any failure or when the result
// does not convert to JSON text (undefined, a function, a symbol).
std::optional<nlohmann::json> call_engine_method(RecipeEngine& engine, std::string_view global,
                                                 std::string_view method, const JsonArgs& args);

// The outer optional is empty on failure; the inner one is empty ("none") when
// the script returned null.
using EngineText = std::optional<std::optional<std::string>>;

// The same call: a text when the script returned a string, none for null,
// failure otherwise.
EngineText call_engine_method_text(RecipeEngine& engine, std::string_view global,
                                   std::string_view method, const JsonArgs& args);

// The same call: the flag when the script returned a boolean; failure (empty)
// otherwise.
std::optional<bool> call_engine_method_flag(RecipeEngine& engine, std::string_view global,
                                            std::string_view method, const JsonArgs& args);

// QUOLVAT_CARRIER_RUNTIME.buildUrl(start_location, reference): the text when
// the script returned a string; nothing otherwise.
std::optional<std::string> build_site_flow_url(RecipeEngine& engine,
                                               std::string_view start_location,
                                               std::string_view reference);

// QUOLVAT_PORTABLE_RECIPE_RUNTIME.detailStage(strategy): the outer optional is
// empty on failure; the inner one is empty ("none") when the script returned
// null.
std::optional<std::optional<nlohmann::json>> call_detail_stage(RecipeEngine& engine,
                                                               const nlohmann::json& strategy);

// QUOLVAT_PORTABLE_RECIPE_RUNTIME.serializedByteLength(value): the number when
// the script returned an integer from 0 to 2^64 - 1; failure (empty) otherwise.
std::optional<std::uint64_t> call_serialized_byte_length(RecipeEngine& engine,
                                                         const nlohmann::json& value);

}  // namespace qv::engine
