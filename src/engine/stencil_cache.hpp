#pragma once
// Internal to src/engine: compiled forms of the packaged scripts, shared by
// every engine on every thread (a stencil holds no engine state). Keyed by the
// text's address: only texts of process lifetime are cached. Each text is
// compiled once per process, on the cache's own thread, and kept until
// process shutdown.
#include <jsapi.h>
#include <js/experimental/JSStencil.h>
#include <mozilla/RefPtr.h>

#include <functional>
#include <string>

namespace qv::engine::detail {

// Compiles a text with the context it is given (entered into a realm of that
// context); null, with `failure` set, when the compilation fails.
using StencilCompile = std::function<RefPtr<JS::Stencil>(JSContext* cx, std::string& failure)>;

// The compiled form of `text`. The first caller for a text runs `compile` on
// the cache's thread and waits for it (any other caller waits too), and the
// result is kept for the text. Null, with `failure` set, when the compilation
// failed or the cache's thread could not be started or has no context.
RefPtr<JS::Stencil> cached_stencil(const char* text, const StencilCompile& compile, std::string& failure);

// Releases every compiled form, then ends the cache's thread and its context:
// at process shutdown, once no other thread holds a context and before the
// root context ends.
void release_stencils();

}  // namespace qv::engine::detail
