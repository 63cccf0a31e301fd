#pragma once
// Calls into an engine's globals. Every call arms the engine's deadline, takes
// the engine exclusively, reads the global, calls its member with `this`
// undefined and each argument a fresh copy parsed from JSON text, turns the
// result into JSON text inside the engine, and reads that text on the host
// once the engine is released. A failure of any step is one failure, never
// reported in more detail than the result says (its text is kept for
// diagnostics: engine_failure_text).
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_handle.hpp"

namespace qv::engine {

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

namespace detail {

// What a call hands to its result rule: failure, no text (the result was
// undefined, a function or a symbol), or the parsed JSON value.
struct CallResult {
  bool ok = false;
  std::optional<nlohmann::json> value;
};

// Arguments by pointer: a copy of a deeply nested value would recurse once per
// level before its depth is checked. The typed calls list theirs on the stack.
using ArgRefs = std::span<const nlohmann::json* const>;

// The global itself as the result.
CallResult call_for_global(RecipeEngine& engine, std::string_view global);
// global.method(...args) as the result.
CallResult call_for_member(RecipeEngine& engine, std::string_view global, std::string_view method, ArgRefs args);

}  // namespace detail
}  // namespace qv::engine
