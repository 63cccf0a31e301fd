#include "engine/script_evaluation.hpp"

#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>
#include <js/experimental/JSStencil.h>

#include <cstring>

#include "engine/engine_limits.hpp"
#include "engine/engine_state.hpp"
#include "engine/stencil_cache.hpp"

namespace qv::engine::detail {

namespace {

constexpr char kScriptFileNameZ[] = "eval_script";
static_assert(std::string_view(kScriptFileNameZ) == kScriptFileName);

// How every script is compiled: strict, under the one file name, keeping its
// completion value only when asked.
void set_script_options(JS::CompileOptions& options, bool keep_completion) {
  options.setFileAndLine(kScriptFileNameZ, 1).setForceStrictMode().setNoScriptRval(!keep_completion);
}

// The compiled form of a packaged text, compiled on first use on the stencil
// cache's thread while every thread that needs it waits (a packaged text is
// compiled once per process). Every function is compiled in full, so that no
// engine parses a function body again when it first runs.
RefPtr<JS::Stencil> packaged_stencil(std::string_view text, bool keep_completion, std::string& failure) {
  auto compile = [text, keep_completion](JSContext* cx, std::string& why) -> RefPtr<JS::Stencil> {
    const CallFrame none;
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) {
      why = take_failure(cx, none);
      return nullptr;
    }
    JS::CompileOptions options(cx);
    set_script_options(options, keep_completion);
    options.setForceFullParse();
    RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, options, source);
    if (!stencil) why = take_failure(cx, none, 1);
    return stencil;
  };
  return cached_stencil(text.data(), compile, failure);
}

bool run_script(JSContext* cx, CallFrame& frame, std::string_view text, ScriptText kind, bool keep_completion,
                JS::MutableHandleValue completion, std::string& failure) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    failure = "script text holds a NUL byte";
    return false;
  }
  JS::CompileOptions options(cx);
  set_script_options(options, keep_completion);
  JS::RootedScript script(cx);
  if (kind == ScriptText::Packaged) {
    RefPtr<JS::Stencil> stencil = packaged_stencil(text, keep_completion, failure);
    if (!stencil) return false;
    JS::InstantiateOptions instantiate(options);
    script = JS::InstantiateGlobalStencil(cx, instantiate, stencil);
    if (!script) {
      failure = take_failure(cx, frame);
      return false;
    }
  } else {
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) {
      failure = take_failure(cx, frame);
      return false;
    }
    script = JS::Compile(cx, options, source);
    if (!script) {
      failure = take_failure(cx, frame, 1);
      return false;
    }
  }
  if (!JS_ExecuteScript(cx, script, completion)) {
    failure = take_failure(cx, frame);
    return false;
  }
  if (frame.promise_job_refused) {
    failure = "the script queued a promise job";
    return false;
  }
  return true;
}

}  // namespace

bool evaluate_script(JSContext* cx, CallFrame& frame, std::string_view text, ScriptText kind, std::string& failure) {
  JS::RootedValue ignored(cx);
  return run_script(cx, frame, text, kind, false, &ignored, failure);
}

bool evaluate_script_for_value(JSContext* cx, CallFrame& frame, std::string_view text, ScriptText kind,
                               JS::MutableHandleValue completion, std::string& failure) {
  return run_script(cx, frame, text, kind, true, completion, failure);
}

}  // namespace qv::engine::detail
