#pragma once
// The one strict reading of JSON text used wherever the system reads a JSON
// document from outside (the release record, the diagnostics file, update
// manifests): the whole byte range must be one JSON value with nothing around
// it but JSON white space (space, tab, line feed, carriage return).
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

enum class RepeatedKeys : bool {
  Keep,           // the last of two equal keys of an object wins
  RefuseAtTop,    // a key repeated in the top-level object refuses the text
};

// The value of `text`, or nullopt when the text is not exactly one JSON value:
// empty, a byte-order mark, a NUL byte anywhere (the parser would take one for
// the end of the input), any byte after the value other than white space,
// invalid UTF-8 in a string, or (with RepeatedKeys::RefuseAtTop) a key repeated
// in the top-level object (a document's own keys; repeats inside a value it
// ignores are its owner's business).
std::optional<nlohmann::json> read_json_text(std::string_view text, RepeatedKeys keys = RepeatedKeys::Keep);

// JSON text that a page wrote (JSON.stringify) may hold the escape of a lone
// UTF-16 surrogate: "\ud800" without a low half after it, or a low half
// alone. JSON's grammar admits such escapes; the parser refuses them. Each
// one is read as U+FFFD, as the engine's TextEncoder does: the answer is the
// text with every such escape replaced by "\ufffd" (same length), or nullopt
// when the text holds none and can be read as it is. Escapes are found
// wherever a backslash starts one; outside strings a backslash is no JSON
// anyway, so the text stays refused.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text);

// read_json_text for JSON text that came from a page: lone-surrogate escapes
// are read as U+FFFD.
std::optional<nlohmann::json> read_page_json(std::string_view text);

}  // namespace qv
