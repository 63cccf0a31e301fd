#include "engine/engine_build.hpp"

#include <js/CallAndConstruct.h>
#include <js/PropertyAndElement.h>
#include <jsfriendapi.h>

#include <memory>
#include <string>
#include <utility>

#include "engine/deep_freeze.hpp"
#include "engine/engine_global.hpp"
#include "engine/engine_process.hpp"
#include "engine/engine_state.hpp"
#include "engine/js_host.hpp"
#include "engine/memory_account.hpp"
#include "engine/packaged_scripts.hpp"
#include "engine/script_evaluation.hpp"
#include "engine/web_codec_natives.hpp"

namespace qv::engine::detail {

namespace {

using Engine = RecipeEngine::State;

// The engine's place on this thread: the thread's JavaScript context (created
// on the thread's first engine), the thread's heap of charged blocks (which its
// engines share), and the engine's own memory account. The engine's memory
// limit counts against the thread's GC heap cap from here on, until the
// engine is dropped. The stack quota was set for the thread when its context
// was made.
std::unique_ptr<Engine> create_runtime(std::string& failure) {
  ThreadRuntime* runtime = thread_runtime(failure);
  if (!runtime) return nullptr;
  // The process's first engine makes the range of charged blocks.
  reserve_engine_range();
  if (!reserve_thread_heap()) {
    failure = "no memory account could be reserved for this thread";
    return nullptr;
  }
  auto engine = std::make_unique<Engine>();
  engine->runtime = runtime;
  engine->memory_limit = kEngineMemoryLimit;
  runtime->engine_added(engine->memory_limit);
  engine->counted = true;
  engine->account = new_memory_account();
  if (!engine->account) {
    failure = "out of memory";
    return nullptr;
  }
  return engine;
}

// The engine's global with the listed standard objects only, measured by the
// running frame from now on. queueMicrotask must be absent: its delete has to
// succeed.
bool build_global(JSContext* cx, Engine& engine, CallFrame& frame, std::string& failure) {
  engine.global.init(cx, new_engine_global(cx, failure));
  if (!engine.global) return false;
  frame.global = &engine.global;
  JSAutoRealm realm(cx, engine.global);
  JS::ObjectOpResult result;
  if (!JS_DeleteProperty(cx, engine.global, "queueMicrotask", result) || !result.ok()) {
    failure = "queueMicrotask could not be deleted";
    JS_ClearPendingException(cx);
    return false;
  }
  return true;
}

// The four text codecs, reachable by scripts only through the closures of the
// web-globals prelude: the prelude completes with its install function, which
// is called with the codecs as host functions (parseUrl, parseForm,
// encodeForm, utf8, in that order) and `this` undefined; its result is
// discarded.
bool install_codecs(JSContext* cx, CallFrame& frame, std::string& failure) {
  JS::RootedValue install(cx);
  if (!evaluate_script_for_value(cx, frame, qv::request_web_globals_script(), ScriptText::Packaged, &install,
                                 failure)) {
    return false;
  }
  if (!install.isObject() || !JS::IsCallable(&install.toObject())) {
    failure = "the web-globals prelude did not complete with a function";
    return false;
  }
  JS::RootedValueArray<4> codecs(cx);
  if (!make_web_codec_functions(cx, &codecs)) {
    failure = take_failure(cx, frame);
    return false;
  }
  JS::RootedValue ignored(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, install, JS::HandleValueArray(codecs), &ignored)) {
    failure = take_failure(cx, frame);
    return false;
  }
  if (frame.promise_job_refused) {
    failure = "the prelude queued a promise job";
    return false;
  }
  return true;
}

// The scripts in order, then the late ones (a site-flow engine's), all under
// the deadline armed when the creation began; completion values discarded.
// The scripts' deep freeze of their literal tables is offered on the global
// as one host function while they run (walking the tables in script costs
// more than the rest of their top-level code together), and removed once they
// have run: it stays with the scripts that took it, never on the global.
bool run_scripts(JSContext* cx, Engine& engine, CallFrame& frame, const std::vector<std::string_view>& scripts,
                 const std::vector<std::string_view>& late_scripts, ScriptText kind, std::string& failure) {
  {
    JSFunction* fn = JS_NewFunction(cx, deep_freeze_native, 1, 0, "deepFreeze");
    JS::RootedObject freeze(cx, fn ? JS_GetFunctionObject(fn) : nullptr);
    if (!freeze || !JS_DefineProperty(cx, engine.global, kDeepFreezeGlobal, freeze, 0)) {
      failure = take_failure(cx, frame);
      return false;
    }
  }
  for (const auto* list : {&scripts, &late_scripts}) {
    for (std::string_view text : *list) {
      if (!evaluate_script(cx, frame, text, kind, failure)) return false;
    }
  }
  JS::ObjectOpResult result;
  if (!JS_DeleteProperty(cx, engine.global, kDeepFreezeGlobal, result) || !result.ok()) {
    failure = "the deep freeze could not be removed from the global";
    JS_ClearPendingException(cx);
    return false;
  }
  return true;
}

// An engine is created whole or not at all: any phase that fails ends the
// creation with nothing, its text in the thread's creation failure, and what
// was built is released on the way out.
std::optional<RecipeEngine> build(const std::vector<std::string_view>& scripts,
                                  const std::vector<std::string_view>& late_scripts, ScriptText kind,
                                  const EngineOptions& options) {
  std::string& failure = creation_failure();
  failure.clear();
  std::unique_ptr<Engine> engine = create_runtime(failure);
  if (!engine) return std::nullopt;
  ThreadRuntime& runtime = *engine->runtime;
  JSContext* cx = runtime.cx();

  // The deadline is armed before anything runs: the whole creation, a
  // site-flow engine's late scripts included, runs under this one budget.
  // The creation's frame carries it to the interrupt handler.
  engine->deadline = std::make_shared<EngineDeadline>(options.call_budget);
  const auto started = arm_engine_deadline(*engine->deadline);
  CallFrame frame;
  frame.deadline = engine->deadline.get();
  frame.memory_limit = engine->memory_limit;
  frame.account = engine->account;
  Exclusive use(*engine);
  FrameScope scope(runtime, frame, started);

  if (!build_global(cx, *engine, frame, failure)) return std::nullopt;
  JSAutoRealm realm(cx, engine->global);
  if (!install_codecs(cx, frame, failure)) return std::nullopt;
  if (!run_scripts(cx, *engine, frame, scripts, late_scripts, kind, failure)) return std::nullopt;
  // What the scripts left may pass the memory limit without a poll having
  // seen it.
  if (runtime.over_memory_limit_now(frame)) {
    failure = take_failure(cx, frame);
    return std::nullopt;
  }
  return std::optional<RecipeEngine>(std::in_place, std::move(engine));
}

}  // namespace

std::optional<RecipeEngine> build_packaged_engine(const std::vector<std::string_view>& scripts,
                                                  const std::vector<std::string_view>& late_scripts,
                                                  const EngineOptions& options) {
  auto engine = build(scripts, late_scripts, ScriptText::Packaged, options);
  if (!engine) note_failure(creation_failure());
  return engine;
}

std::optional<RecipeEngine> build_engine(const std::vector<std::string_view>& scripts,
                                         const std::vector<std::string_view>& late_scripts,
                                         const EngineOptions& options) {
  return build(scripts, late_scripts, ScriptText::Given, options);
}

bool large_allocations_refused() {
  reserve_engine_range();
  return memory_accounting_enabled();
}

}  // namespace qv::engine::detail
