#pragma once
// Internal to src/engine: what one engine holds (its global, its deadline, its
// memory account), the exclusive use each operation takes of it, and how its
// failures are noted: the text of the last one on the engine, the count and
// last text of every one on the thread, and the text a pending exception or a
// stopped call gives.
#include <jsapi.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_handle.hpp"
#include "engine/engine_limits.hpp"
#include "engine/js_host.hpp"
#include "engine/memory_account.hpp"

namespace qv::engine {

struct RecipeEngine::State {
  // The thread's runtime that owns the engine's global ("runtime").
  detail::ThreadRuntime* runtime = nullptr;
  // The global in which every script was evaluated ("context").
  JS::PersistentRootedObject global;
  // Shared with the interrupt handler of every running call.
  std::shared_ptr<EngineDeadline> deadline;
  std::size_t memory_limit = kEngineMemoryLimit;
  // What the engine's allocations are charged to.
  detail::MemoryAccount* account = nullptr;
  bool counted = false;
  // Marks exclusive use for the length of one operation.
  bool in_use = false;
  // The last call ended over the memory limit: the next one measures again
  // when it ends, however short it is.
  bool over_memory = false;
  std::string failure;
  // Property keys of the global and member names calls used, made once each
  // (a key is an engine atom: making it again hashes and looks the name up).
  // A few names only: callers use a fixed handful.
  struct NamedKey {
    std::string name;
    JS::PersistentRootedId id;
  };
  std::vector<std::unique_ptr<NamedKey>> keys;

  ~State();
};

namespace detail {

// Takes an engine exclusively for one operation. Another operation on the same
// engine inside this one, or any use from a thread that does not own the
// engine, is fatal.
class Exclusive {
 public:
  explicit Exclusive(RecipeEngine::State& s);
  ~Exclusive() { s_.in_use = false; }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  RecipeEngine::State& s_;
};

// Counts a failed creation or operation on this thread and keeps its text.
void note_failure(const std::string& text);

// Where the running creation on this thread writes why it failed.
std::string& creation_failure();

// Text of the pending exception (cleared), or of the reason the call was
// stopped without one. Compile errors carry 0-based columns; `column_base`
// lifts them to the 1-based columns of runtime errors.
std::string take_failure(JSContext* cx, const CallFrame& frame, unsigned column_base = 0);

}  // namespace detail
}  // namespace qv::engine
