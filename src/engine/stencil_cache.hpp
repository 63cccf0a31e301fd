#pragma once
// Internal to src/engine: compiled forms of the packaged scripts, shared by
// every engine on every thread (a stencil holds no engine state). Keyed by the
// text's address: only texts of process lifetime are cached.
#include <jsapi.h>
#include <js/experimental/JSStencil.h>
#include <mozilla/RefPtr.h>

namespace qv::engine::detail {

// The compiled form of `text`, or null when none was cached yet.
RefPtr<JS::Stencil> cached_stencil(const char* text);
// Keeps `stencil` for `text` (the first one kept for a text stays).
void cache_stencil(const char* text, RefPtr<JS::Stencil> stencil);
// Releases every compiled form: at process shutdown, before the engine ends.
void release_stencils();

}  // namespace qv::engine::detail
