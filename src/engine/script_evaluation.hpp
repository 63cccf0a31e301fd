#pragma once
// Internal to src/engine: how every script runs in an engine. A text holding a
// NUL byte fails before anything runs; otherwise it runs as a strict global
// script under the file name "eval_script" in the current realm, and a throw,
// an interrupt, an out-of-memory or a stack overflow is a failure.
#include <jsapi.h>

#include <string>
#include <string_view>

#include "engine/js_host.hpp"

namespace qv::engine::detail {

// Where a script's text comes from. Packaged texts live as long as the process
// and are compiled once per process (on the stencil cache's thread, every
// function in full), then instantiated in each engine; given texts are
// compiled anew each time.
enum class ScriptText { Packaged, Given };

// Runs the script, its completion value discarded. False, with `failure` set
// and no exception pending, on failure.
bool evaluate_script(JSContext* cx, CallFrame& frame, std::string_view text, ScriptText kind, std::string& failure);

// The same, keeping the completion value in `completion`.
bool evaluate_script_for_value(JSContext* cx, CallFrame& frame, std::string_view text, ScriptText kind,
                               JS::MutableHandleValue completion, std::string& failure);

}  // namespace qv::engine::detail
