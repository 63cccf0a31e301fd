#pragma once
// Internal to src/engine: the deep freeze the packaged scripts apply to their
// literal tables, as one host function (the scripts fall back to their own
// when an engine does not offer it).
#include <jsapi.h>

namespace qv::engine::detail {

// Name of the global that offers the host function while an engine's scripts
// are evaluated (the engine removes it once they have run).
inline constexpr char kDeepFreezeGlobal[] = "QUOLVAT_DEEP_FREEZE";

// deepFreeze(value), exactly as the scripts' own: anything but an object
// (functions included) is returned as it is, and so is an object already
// frozen; otherwise the objects among its own enumerable string-keyed values
// (read as Object.values reads them) are deep-frozen first, then the object
// itself is frozen and returned.
bool deep_freeze_native(JSContext* cx, unsigned argc, JS::Value* vp);

}  // namespace qv::engine::detail
