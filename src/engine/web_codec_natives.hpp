#pragma once
// Internal to src/engine: the four text codecs (URL parsing, form parsing,
// form encoding, UTF-8) as host functions of an engine.
#include <jsapi.h>

namespace qv::engine::detail {

// Makes the host functions parseUrl, parseForm, encodeForm and utf8, in that
// order, in the current realm. False with an exception pending on failure.
bool make_web_codec_functions(JSContext* cx, JS::MutableHandle<JS::ValueArray<4>> out);

}  // namespace qv::engine::detail
