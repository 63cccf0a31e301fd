#pragma once
// Internal to src/engine: a call's result on its way out. Inside the engine it
// becomes JSON text as JSON.stringify gives it; on the host, the commonest
// short texts are read without the JSON reader.
#include <jsapi.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::engine::detail {

// JSON.stringify of `value` inside the engine, as UTF-8. `out` stays empty
// when the result is undefined (undefined, a function, a symbol, a toJSON
// giving one of those). False when stringifying throws, runs out of memory or
// is stopped (a toJSON may run script code).
bool stringify(JSContext* cx, JS::HandleValue value, std::optional<std::string>& out);

// A result text that is a literal or an integer without sign, fraction or
// exponent (or with a minus), read as the host's JSON reader reads it;
// nothing for any other text.
std::optional<nlohmann::json> read_plain_scalar(std::string_view text);

}  // namespace qv::engine::detail
