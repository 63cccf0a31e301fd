#include "engine/script_evaluation.hpp"

#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>
#include <js/experimental/JSStencil.h>

#include <cstring>
#include <mutex>

#include "engine/engine_limits.hpp"
#include "engine/engine_state.hpp"
#include "engine/stencil_cache.hpp"

namespace qv::engine::detail {

namespace {

constexpr char kScriptFileNameZ[] = "eval_script";
static_assert(std::string_view(kScriptFileNameZ) == kScriptFileName);

// The compiled form of a packaged text, compiled on first use by whichever
// thread gets there first while any other waits for it (a packaged text is
// compiled once per process). Every function is compiled in full, so that no
// engine parses a function body again when it first runs.
RefPtr<JS::Stencil> packaged_stencil(JSContext* cx, CallFrame& frame, std::string_view text,
                                     const JS::CompileOptions& options, std::string& failure) {
  if (RefPtr<JS::Stencil> cached = cached_stencil(text.data())) return cached;
  static std::mutex* compiling = new std::mutex;
  std::lock_guard lock(*compiling);
  if (RefPtr<JS::Stencil> cached = cached_stencil(text.data())) return cached;
  // The process's memory, not the building engine's.
  HostAllocationScope shared;
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) {
    failure = take_failure(cx, frame);
    return nullptr;
  }
  JS::CompileOptions full(cx, options);
  full.setForceFullParse();
  RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, full, source);
  if (!stencil) {
    failure = take_failure(cx, frame, 1);
    return nullptr;
  }
  cache_stencil(text.data(), stencil);
  return stencil;
}

bool run_script(JSContext* cx, CallFrame& frame, std::string_view text, ScriptText kind, bool keep_completion,
                JS::MutableHandleValue completion, std::string& failure) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    failure = "script text holds a NUL byte";
    return false;
  }
  JS::CompileOptions options(cx);
  options.setFileAndLine(kScriptFileNameZ, 1).setForceStrictMode().setNoScriptRval(!keep_completion);
  JS::RootedScript script(cx);
  if (kind == ScriptText::Packaged) {
    RefPtr<JS::Stencil> stencil = packaged_stencil(cx, frame, text, options, failure);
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
