#pragma once
// The recipe engine host: an embedded JavaScript engine (SpiderMonkey) into
// which the packaged scripts are evaluated, and the typed calls the rest of the
// system makes into the scripts' globals. Values cross the boundary only as
// JSON text; scripts reach the host only through four pure text codecs
// (URL parsing, form parsing and encoding, UTF-8), kept in the web-globals
// prelude's closure.
//
// This header is what the rest of the system includes: the engine's limits
// (engine_limits.hpp), its start and end for the process (engine_process.hpp),
// the engine handle (engine_handle.hpp) and the calls into its globals
// (engine_call.hpp), and below, the two kinds of engine and the calls made for
// particular scripts.
//
// Threads: call process_init() first thing in main(). An engine belongs to the
// thread that built it (any thread: the UI thread, a pool thread); using or
// dropping it on another thread is a fatal error. Each thread gets its own
// JavaScript context on first use, destroyed when the thread exits; each
// engine's global has a zone of its own. A thread must drop its engines
// before it exits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine_call.hpp"
#include "engine/engine_handle.hpp"
#include "engine/engine_limits.hpp"
#include "engine/engine_process.hpp"

namespace qv::engine {

// A recipe engine: the web-globals prelude, then the carrier recipes, the
// request shapes with the direct execution and the recipe runtime. Nothing when
// any step fails (the reason is never reported).
std::optional<RecipeEngine> new_recipe_engine(const EngineOptions& options = {});

// A recipe engine into which the six site-flow scripts are also evaluated,
// under the deadline armed when the recipe engine's creation began.
std::optional<RecipeEngine> new_site_flow_engine(const EngineOptions& options = {});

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
