#pragma once
// The engine as its callers hold it, and the texts of its failures. What an
// engine holds inside is internal (engine_state.hpp), and so are the
// definitions of what is declared here (engine_state.cpp).
#include <cstdint>
#include <memory>
#include <string>

namespace qv::engine {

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

}  // namespace qv::engine
