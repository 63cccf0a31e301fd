#pragma once
// Internal to src/engine: a call's arguments on their way in. Each JSON value
// is written compactly as JSON text, as the host's JSON writer writes it, and
// parsed by the engine's JSON parser, so that every argument arrives as a
// fresh, unfrozen copy with its object keys in the writer's order. Short ASCII
// values (the usual case) are written straight into code units on the stack.
#include <jsapi.h>

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::engine::detail {

// The value as an engine value, parsed under the argument source name.
// `total_bytes` adds up the text of one call's arguments, which together may
// not pass the engine's memory limit. False, with `failure` set (prefixed with
// the source name) and no exception pending, when the value has no JSON text
// (nested too deeply, text that is not UTF-8), the arguments together pass the
// limit, or the engine cannot parse or hold the text.
bool parse_argument(JSContext* cx, const nlohmann::json& value, std::size_t& total_bytes, std::string& failure,
                    JS::MutableHandleValue out);

}  // namespace qv::engine::detail
