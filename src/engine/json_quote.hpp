#pragma once
// Internal to src/engine: JSON text of a single string, written at its exact
// size. The engine's own JSON.stringify reserves six times a string's length
// (rounded up to a power of two) before it writes the quoted text, which for a
// string of a few MiB passes an engine's whole memory limit although the text
// itself would fit well within it.
#include <jsapi.h>

#include <string>

namespace qv::engine::detail {

// Replaces the global's JSON.stringify with a function that quotes a lone
// string argument itself (when no replacer or space object can run script
// code) and hands every other call to the engine's own, unchanged.
bool install_json_string_quoting(JSContext* cx, JS::HandleObject global);

// Appends the JSON text of `str` (quotes included) to `out` as UTF-8, the same
// text JSON.stringify gives.
void append_quoted_utf8(JSLinearString* str, std::string& out);

}  // namespace qv::engine::detail
