#include "engine/engine_call.hpp"

#include <js/CallAndConstruct.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>

#include <utility>

#include "base/json_text.hpp"
#include "engine/engine_arguments.hpp"
#include "engine/engine_limits.hpp"
#include "engine/engine_result.hpp"
#include "engine/engine_state.hpp"

namespace qv::engine {

using nlohmann::json;

namespace detail {
namespace {

constexpr std::size_t kMaxCachedKeys = 16;

// The property key of a UTF-8 name (JS_GetProperty would read it as
// Latin-1), from the engine's cache when a call used the name before.
bool named_key(JSContext* cx, RecipeEngine::State& s, std::string_view name, JS::MutableHandleId id) {
  for (const auto& key : s.keys) {
    if (key->name == name) {
      id.set(key->id);
      return true;
    }
  }
  JS::RootedString str(cx, JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(name.data(), name.size())));
  if (!str || !JS_StringToId(cx, str, id)) return false;
  if (s.keys.size() < kMaxCachedKeys) {
    auto key = std::make_unique<RecipeEngine::State::NamedKey>();
    key->name = name;
    key->id.init(cx, id);
    s.keys.push_back(std::move(key));
  }
  return true;
}

// Reads obj[name] for a UTF-8 name.
bool get_named(JSContext* cx, RecipeEngine::State& s, JS::HandleObject obj, std::string_view name,
               JS::MutableHandleValue out) {
  JS::RootedId id(cx);
  return named_key(cx, s, name, &id) && JS_GetPropertyById(cx, obj, id, out);
}

// Fills `fn` with global_name[method], which must be a function.
bool find_member(JSContext* cx, RecipeEngine::State& s, const CallFrame& frame, std::string_view global_name,
                 std::string_view method, JS::MutableHandleValue fn, std::string& why) {
  JS::RootedValue target(cx);
  if (!get_named(cx, s, s.global, global_name, &target)) {
    why = take_failure(cx, frame);
    return false;
  }
  if (!target.isObject()) {
    why = "global " + std::string(global_name) + " is not an object";
    return false;
  }
  JS::RootedObject holder(cx, &target.toObject());
  if (!get_named(cx, s, holder, method, fn)) {
    why = take_failure(cx, frame);
    return false;
  }
  if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) {
    why = "member " + std::string(method) + " is not a function";
    return false;
  }
  return true;
}

// The arguments in order, each host JSON text parsed by the engine into a
// fresh copy.
bool build_arguments(JSContext* cx, ArgRefs args, JS::MutableHandleValueVector argv, std::string& why) {
  std::size_t total = 0;
  for (const json* a : args) {
    JS::RootedValue v(cx);
    if (!parse_argument(cx, *a, total, why, &v)) return false;
    if (!argv.append(v)) {
      why = "out of memory";
      return false;
    }
  }
  return true;
}

// The part of a call that runs inside the engine: the engine taken
// exclusively and the call's frame (deadline, memory limit, stack quota,
// charged allocations) on the thread's frame stack until it returns. `text`
// is the result as JSON.stringify gives it (empty: no text). False, with the
// failure noted on the engine and the thread, when any step failed.
bool call_inside_engine(RecipeEngine::State& s, Clock::time_point started, std::string_view global_name,
                        const std::string_view* method, ArgRefs args, std::optional<std::string>& text) {
  Exclusive use(s);
  JSContext* cx = s.runtime->cx();
  CallFrame frame;
  frame.deadline = s.deadline.get();
  frame.global = &s.global;
  frame.memory_limit = s.memory_limit;
  frame.account = s.account;
  frame.force_walk = s.over_memory;
  FrameScope scope(*s.runtime, frame, started);
  JSAutoRealm realm(cx, s.global);
  s.failure.clear();

  auto fail = [&](std::string why) {
    HostAllocationScope host;
    s.over_memory = frame.stopped == StopReason::Memory;
    s.failure = std::move(why);
    note_failure(s.failure);
    JS_ClearPendingException(cx);
    return false;
  };

  JS::RootedValue result(cx);
  if (!method) {
    if (!get_named(cx, s, s.global, global_name, &result)) return fail(take_failure(cx, frame));
  } else {
    std::string why;
    JS::RootedValue fn(cx);
    if (!find_member(cx, s, frame, global_name, *method, &fn, why)) return fail(std::move(why));
    JS::RootedValueVector argv(cx);
    if (!build_arguments(cx, args, &argv, why)) return fail(std::move(why));
    // A plain call: members are never called as methods of their global.
    if (!JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray(argv), &result)) {
      return fail(take_failure(cx, frame));
    }
  }
  if (frame.promise_job_refused) return fail("the call queued a promise job");
  if (s.runtime->over_memory_limit_now(frame)) return fail(take_failure(cx, frame));
  if (!stringify(cx, result, text)) return fail(take_failure(cx, frame));
  if (frame.stopped != StopReason::None || allocation_refused()) return fail(take_failure(cx, frame));
  s.over_memory = false;
  return true;
}

// The result text read on the host, once the engine is released.
CallResult read_result_text(RecipeEngine::State& s, std::optional<std::string>& text) {
  if (!text) return CallResult{true, std::nullopt};
  if (std::optional<json> scalar = read_plain_scalar(*text)) return CallResult{true, std::move(*scalar)};
  // A lone surrogate in the result leaves the engine as its escape; it is read
  // as U+FFFD, as the engine's own TextEncoder reads it.
  std::optional<json> parsed = read_page_json(*text);
  if (!parsed) {
    s.failure = "the result's JSON text does not parse";
    note_failure(s.failure);
    return CallResult{};
  }
  return CallResult{true, std::move(*parsed)};
}

// Every call arms the deadline before it takes the engine: each runs under a
// fresh budget.
CallResult run_call(RecipeEngine& engine, std::string_view global_name, const std::string_view* method,
                    ArgRefs args) {
  RecipeEngine::State& s = engine.state();
  const auto started = arm_engine_deadline(*s.deadline);
  std::optional<std::string> text;
  if (!call_inside_engine(s, started, global_name, method, args, text)) return CallResult{};
  return read_result_text(s, text);
}

std::vector<const json*> refs_of(const JsonArgs& args) {
  std::vector<const json*> refs;
  refs.reserve(args.size());
  for (const json& a : args) refs.push_back(&a);
  return refs;
}

}  // namespace

CallResult call_for_global(RecipeEngine& engine, std::string_view global) {
  return run_call(engine, global, nullptr, {});
}

CallResult call_for_member(RecipeEngine& engine, std::string_view global, std::string_view method, ArgRefs args) {
  return run_call(engine, global, &method, args);
}

}  // namespace detail

std::optional<json> read_engine_global(RecipeEngine& engine, std::string_view global) {
  detail::CallResult r = detail::call_for_global(engine, global);
  if (!r.ok || !r.value) return std::nullopt;
  return std::move(r.value);
}

std::optional<json> call_engine_method(RecipeEngine& engine, std::string_view global, std::string_view method,
                                       const JsonArgs& args) {
  const std::vector<const json*> refs = detail::refs_of(args);
  detail::CallResult r = detail::call_for_member(engine, global, method, refs);
  if (!r.ok || !r.value) return std::nullopt;
  return std::move(r.value);
}

EngineText call_engine_method_text(RecipeEngine& engine, std::string_view global, std::string_view method,
                                   const JsonArgs& args) {
  const std::vector<const json*> refs = detail::refs_of(args);
  detail::CallResult r = detail::call_for_member(engine, global, method, refs);
  if (!r.ok || !r.value) return std::nullopt;
  if (r.value->is_null()) return std::optional<std::string>();
  if (r.value->is_string()) return std::optional<std::string>(r.value->get<std::string>());
  return std::nullopt;
}

std::optional<bool> call_engine_method_flag(RecipeEngine& engine, std::string_view global, std::string_view method,
                                            const JsonArgs& args) {
  const std::vector<const json*> refs = detail::refs_of(args);
  detail::CallResult r = detail::call_for_member(engine, global, method, refs);
  if (!r.ok || !r.value || !r.value->is_boolean()) return std::nullopt;
  return r.value->get<bool>();
}

}  // namespace qv::engine
