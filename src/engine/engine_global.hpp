#pragma once
// Internal to src/engine: an engine's global object. It offers only the listed
// standard objects (the base objects and global functions, Date, eval, RegExp,
// JSON, the Map/Set family and the typed-array family), each made when a
// script first names it; no Promise, Proxy, BigInt, WeakRef or
// FinalizationRegistry ever appears on it.
#include <jsapi.h>

#include <string>

namespace qv::engine::detail {

// A new global in a zone of its own (the engine's GC heap is its zone's, which
// no other engine shares), with the engine's JSON string quoting installed.
// nullptr, with `failure` set, when any of that fails.
JSObject* new_engine_global(JSContext* cx, std::string& failure);

}  // namespace qv::engine::detail
