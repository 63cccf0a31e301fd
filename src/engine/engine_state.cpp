#include "engine/engine_state.hpp"

#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <jsfriendapi.h>

#include <thread>
#include <utility>

namespace qv::engine {

RecipeEngine::State::~State() {
  if (!runtime) return;
  if (std::this_thread::get_id() != runtime->owner()) {
    detail::fatal("JavaScript engine dropped on a thread that does not own it");
  }
  if (in_use) detail::fatal("JavaScript engine dropped during one of its own operations");
  std::size_t held = 0;
  if (global) held = js::GetGCHeapUsageForObjectZone(global) + static_cast<std::size_t>(detail::charged_bytes(account));
  const std::size_t charged_peak = account ? static_cast<std::size_t>(account->peak) : 0;
  global.reset();
  keys.clear();
  if (counted) runtime->engine_removed(memory_limit, held, charged_peak);
  // Blocks still charged (freed when the zone is swept) keep the account.
  detail::release_memory_account(account);
  deadline.reset();
}

RecipeEngine::RecipeEngine(std::unique_ptr<State> state) : state_(std::move(state)) {}
RecipeEngine::RecipeEngine(RecipeEngine&&) noexcept = default;
RecipeEngine& RecipeEngine::operator=(RecipeEngine&&) noexcept = default;
RecipeEngine::~RecipeEngine() = default;

namespace {

thread_local std::string t_creation_failure;
thread_local EngineFailures t_failures;

}  // namespace

const std::string& engine_failure_text(const RecipeEngine& engine) { return engine.state().failure; }

const std::string& last_engine_creation_failure() { return t_creation_failure; }

const EngineFailures& engine_failures_on_this_thread() { return t_failures; }

namespace detail {

Exclusive::Exclusive(RecipeEngine::State& s) : s_(s) {
  if (std::this_thread::get_id() != s_.runtime->owner()) {
    fatal("JavaScript engine used on a thread that does not own it");
  }
  if (s_.in_use) fatal("JavaScript engine operation started inside another on the same engine");
  s_.in_use = true;
}

void note_failure(const std::string& text) {
  ++t_failures.count;
  t_failures.last = text;
}

std::string& creation_failure() { return t_creation_failure; }

std::string take_failure(JSContext* cx, const CallFrame& frame, unsigned column_base) {
  // The text is host memory, whatever size the script's message has.
  HostAllocationScope host;
  // The shared range had no room for the call's blocks: not this engine's
  // limit, and not the system's memory either.
  if (frame.account && range_was_full()) {
    JS_ClearPendingException(cx);
    return "out of memory: the engines' memory range is full";
  }
  // A block refused at the limit surfaces as the engine's own out-of-memory
  // exception (or as none, when the script caught it): one failure either way.
  if (frame.stopped == StopReason::Memory || (frame.account && allocation_refused())) {
    JS_ClearPendingException(cx);
    return "out of memory: the engine passed its memory limit";
  }
  if (!JS_IsExceptionPending(cx)) {
    switch (frame.stopped) {
      case StopReason::Deadline: return "interrupted: the call passed its deadline";
      case StopReason::Memory: return "out of memory: the engine passed its memory limit";
      case StopReason::None: break;
    }
    return "terminated";
  }
  JS::ExceptionStack exn(cx);
  if (!JS::StealPendingExceptionStack(cx, &exn)) {
    JS_ClearPendingException(cx);
    return "uncaught exception";
  }
  JS::ErrorReportBuilder builder(cx);
  if (!builder.init(cx, exn, JS::ErrorReportBuilder::NoSideEffects)) {
    JS_ClearPendingException(cx);
    return "uncaught exception";
  }
  std::string text = builder.toStringResult() ? builder.toStringResult().c_str() : "uncaught exception";
  if (const JSErrorReport* r = builder.report(); r && r->filename) {
    text = std::string(r->filename) + ":" + std::to_string(r->lineno) + ":" +
           std::to_string(r->column + column_base) + " " + text;
  }
  JS_ClearPendingException(cx);
  return text;
}

}  // namespace detail
}  // namespace qv::engine
