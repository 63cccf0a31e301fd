#include "engine/recipe_engine.hpp"

#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/JSON.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <jsfriendapi.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>

#include "base/json_text.hpp"
#include "engine/js_host.hpp"
#include "engine/packaged_scripts.hpp"
#include "engine/deep_freeze.hpp"
#include "engine/engine_build.hpp"
#include "engine/json_quote.hpp"
#include "engine/web_codec_natives.hpp"
#include "web/utf8.hpp"

namespace qv::engine {

using nlohmann::json;
using detail::CallFrame;
using detail::FrameScope;
using detail::StopReason;
using detail::ThreadRuntime;

struct RecipeEngine::State {
  // The thread's runtime that owns the engine's global ("runtime").
  ThreadRuntime* runtime = nullptr;
  // The global in which every script was evaluated ("context").
  JS::PersistentRootedObject global;
  // Shared with the interrupt handler of every running call.
  std::shared_ptr<EngineDeadline> deadline;
  std::size_t memory_limit = kEngineMemoryLimit;
  // What the engine's allocations are charged to.
  detail::MemoryAccount* account = nullptr;
  bool counted = false;
  // Marks exclusive use for the length of one operation.
  bool in_use = false;
  // The last call ended over the memory limit: the next one measures again
  // when it ends, however short it is.
  bool over_memory = false;
  std::string failure;
  // Property keys of the global and member names calls used, made once each
  // (a key is an engine atom: making it again hashes and looks the name up).
  // A few names only: callers use a fixed handful.
  struct NamedKey {
    std::string name;
    JS::PersistentRootedId id;
  };
  std::vector<std::unique_ptr<NamedKey>> keys;

  ~State() {
    if (!runtime) return;
    if (std::this_thread::get_id() != runtime->owner()) {
      detail::fatal("JavaScript engine dropped on a thread that does not own it");
    }
    if (in_use) detail::fatal("JavaScript engine dropped during one of its own operations");
    std::size_t held = 0;
    if (global) held = js::GetGCHeapUsageForObjectZone(global) + static_cast<std::size_t>(detail::charged_bytes(account));
    global.reset();
    keys.clear();
    if (counted) runtime->engine_removed(memory_limit, held);
    // Blocks still charged (freed when the zone is swept) keep the account.
    detail::release_memory_account(account);
    deadline.reset();
  }
};

RecipeEngine::RecipeEngine(std::unique_ptr<State> state) : state_(std::move(state)) {}
RecipeEngine::RecipeEngine(RecipeEngine&&) noexcept = default;
RecipeEngine& RecipeEngine::operator=(RecipeEngine&&) noexcept = default;
RecipeEngine::~RecipeEngine() = default;

namespace {

// Deepest JSON argument accepted: the host's JSON writer recurses per level,
// and the engine could not stringify much deeper values anyway.
constexpr std::size_t kMaxArgumentDepth = 1000;

constexpr char kScriptFileNameZ[] = "eval_script";
static_assert(std::string_view(kScriptFileNameZ) == kScriptFileName);

thread_local std::string t_creation_failure;
thread_local EngineFailures t_failures;

void note_failure(const std::string& text) {
  ++t_failures.count;
  t_failures.last = text;
}

// Takes an engine exclusively for one operation. Another operation on the same
// engine inside this one, or any use from a thread that does not own the
// engine, is fatal.
class Exclusive {
 public:
  explicit Exclusive(RecipeEngine::State& s) : s_(s) {
    if (std::this_thread::get_id() != s_.runtime->owner()) {
      detail::fatal("JavaScript engine used on a thread that does not own it");
    }
    if (s_.in_use) detail::fatal("JavaScript engine operation started inside another on the same engine");
    s_.in_use = true;
  }
  ~Exclusive() { s_.in_use = false; }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  RecipeEngine::State& s_;
};

// UTF-16 text from the engine to UTF-8; an unpaired surrogate becomes U+FFFD.
bool write_utf16(const char16_t* buf, uint32_t len, void* data) {
  detail::HostAllocationScope host;
  static_cast<web::Utf16ToUtf8Stream*>(data)->append(std::u16string_view(buf, len));
  return true;
}

// Text of the pending exception (cleared), or of the reason the call was
// stopped without one. Compile errors carry 0-based columns; `column_base`
// lifts them to the 1-based columns of runtime errors.
std::string take_failure(JSContext* cx, const CallFrame& frame, unsigned column_base = 0) {
  // The text is host memory, whatever size the script's message has.
  detail::HostAllocationScope host;
  // A block refused at the limit surfaces as the engine's own out-of-memory
  // exception (or as none, when the script caught it): one failure either way.
  if (frame.stopped == StopReason::Memory || (frame.account && detail::allocation_refused())) {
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

// Nesting depth of a JSON value, without recursion.
std::size_t json_depth(const json& root, std::size_t stop_at) {
  std::vector<std::pair<const json*, std::size_t>> stack{{&root, 1}};
  std::size_t deepest = 0;
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    if (deepest > stop_at) return deepest;
    if (v->is_structured()) {
      for (const auto& child : *v) {
        if (child.is_structured()) stack.emplace_back(&child, d + 1);
      }
    }
  }
  return deepest;
}

// Shallow values whose strings are short and ASCII, written compactly as the
// host's JSON writer writes them (a non-finite number as null); false, with
// `out` partly written, for anything else (text that needs checking as UTF-8,
// long text, deep nesting, binary values), which the host's writer then takes.
// Long text gains nothing here and would be scanned twice when it turns out
// not to be ASCII.
constexpr int kQuickWriteDepth = 64;
constexpr std::size_t kQuickWriteLongestString = 4096;

// Where the quick writer puts its text: a host string, or a buffer of code
// units of fixed size (false once it is full).
struct StringSink {
  std::string& text;
  bool put(char c) {
    text.push_back(c);
    return true;
  }
  bool append(const char* p, std::size_t n) {
    text.append(p, n);
    return true;
  }
};

struct UnitSink {
  char16_t* units;
  std::size_t capacity;
  std::size_t size = 0;
  bool full = false;
  bool put(char c) {
    if (size == capacity) return !(full = true);
    units[size++] = static_cast<unsigned char>(c);
    return true;
  }
  bool append(const char* p, std::size_t n) {
    if (n > capacity - size) return !(full = true);
    for (std::size_t i = 0; i < n; ++i) units[size + i] = static_cast<unsigned char>(p[i]);
    size += n;
    return true;
  }
};

// Bytes written as themselves inside a JSON string by the host's writer.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

template <typename Sink>
bool write_quoted_ascii(const std::string& text, Sink& out) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  if (text.size() > kQuickWriteLongestString) return false;
  if (!out.put('"')) return false;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // The run of characters written as themselves.
    const char* run = p;
    while (p < end && kPlainInString[static_cast<unsigned char>(*p)]) ++p;
    if (!out.append(run, static_cast<std::size_t>(p - run))) return false;
    if (p == end) break;
    const auto u = static_cast<unsigned char>(*p++);
    char escape[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t n = 2;
    switch (u) {
      case '"': escape[1] = '"'; break;
      case '\\': escape[1] = '\\'; break;
      case '\b': escape[1] = 'b'; break;
      case '\f': escape[1] = 'f'; break;
      case '\n': escape[1] = 'n'; break;
      case '\r': escape[1] = 'r'; break;
      case '\t': escape[1] = 't'; break;
      default:
        if (u >= 0x80) return false;
        escape[1] = 'u';
        escape[2] = '0';
        escape[3] = '0';
        escape[4] = kHexDigits[u >> 4];
        escape[5] = kHexDigits[u & 0xF];
        n = 6;
    }
    if (!out.append(escape, n)) return false;
  }
  return out.put('"');
}

template <typename Number, typename Sink>
bool write_number(Number n, Sink& out) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  return out.append(buf, static_cast<std::size_t>(end - buf));
}

template <typename Sink>
bool write_literal(std::string_view text, Sink& out) {
  return out.append(text.data(), text.size());
}

template <typename Sink>
bool write_quick(const json& value, Sink& out, int depth) {
  switch (value.type()) {
    case json::value_t::null: return write_literal("null", out);
    case json::value_t::boolean: return write_literal(value.get<bool>() ? "true" : "false", out);
    case json::value_t::number_integer: return write_number(value.get<std::int64_t>(), out);
    case json::value_t::number_unsigned: return write_number(value.get<std::uint64_t>(), out);
    case json::value_t::number_float: {
      const double d = value.get<double>();
      return std::isfinite(d) ? write_number(d, out) : write_literal("null", out);
    }
    case json::value_t::string: return write_quoted_ascii(value.get_ref<const std::string&>(), out);
    case json::value_t::array: {
      if (depth >= kQuickWriteDepth || !out.put('[')) return false;
      bool first = true;
      for (const json& v : value) {
        if (!first && !out.put(',')) return false;
        first = false;
        if (!write_quick(v, out, depth + 1)) return false;
      }
      return out.put(']');
    }
    case json::value_t::object: {
      if (depth >= kQuickWriteDepth || !out.put('{')) return false;
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first && !out.put(',')) return false;
        first = false;
        if (!write_quoted_ascii(it.key(), out) || !out.put(':')) return false;
        if (!write_quick(it.value(), out, depth + 1)) return false;
      }
      return out.put('}');
    }
    default: return false;  // binary, discarded
  }
}

// Short ASCII argument text is written as code units into a buffer on the
// stack and parsed from there, without a host string or an engine string.
constexpr std::size_t kQuickParseUnits = 512;

// Step 5 of a call: the value written compactly by the host's JSON writer and
// parsed by the engine's JSON parser under the argument source name.
bool parse_argument(JSContext* cx, const json& value, std::size_t& total_bytes, std::string& failure,
                    JS::MutableHandleValue out) {
  auto prefixed = [](std::string_view why) { return std::string(kArgumentSourceName) + ": " + std::string(why); };
  // Short ASCII text (the usual case) first, then longer ASCII text, then
  // anything through the host's JSON writer.
  bool text_needs_host_writer = false;
  {
    char16_t units[kQuickParseUnits];
    UnitSink sink{units, kQuickParseUnits};
    if (write_quick(value, sink, 0)) {
      total_bytes += sink.size;
      if (total_bytes > kEngineMemoryLimit) {
        failure = prefixed("arguments larger than the engine's memory limit");
        return false;
      }
      if (JS_ParseJSON(cx, units, static_cast<std::uint32_t>(sink.size), out)) return true;
      CallFrame none;
      failure = prefixed(take_failure(cx, none));
      return false;
    }
    if (!sink.full) text_needs_host_writer = true;
  }
  std::string text;
  bool ascii = false;
  if (!text_needs_host_writer) {
    text.reserve(kQuickParseUnits * 2);
    StringSink sink{text};
    ascii = write_quick(value, sink, 0);
  }
  if (!ascii) {
    text.clear();
    if (value.is_structured() && json_depth(value, kMaxArgumentDepth) > kMaxArgumentDepth) {
      failure = prefixed("value nested too deeply");
      return false;
    }
    detail::HostAllocationScope host;
    try {
      text = value.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
      failure = prefixed(e.what());
      return false;
    }
  }
  total_bytes += text.size();
  if (total_bytes > kEngineMemoryLimit) {
    failure = prefixed("arguments larger than the engine's memory limit");
    return false;
  }
  // Longer ASCII text is copied as it is; other text is decoded from UTF-8.
  JS::RootedString str(cx, ascii ? JS_NewStringCopyN(cx, text.data(), text.size())
                                 : JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size())));
  const bool parsed = str && JS_ParseJSON(cx, str, out);
  if (!parsed) {
    CallFrame none;
    failure = prefixed(take_failure(cx, none));
    return false;
  }
  return true;
}

// JSON.stringify of `value` inside the engine. `out` stays empty when the
// result is undefined (undefined, a function, a symbol, a toJSON giving one of
// those). The value is stringified as the "" member of a holder object, so
// toJSON sees the key "" as at the top level while an absent result is told
// apart from null.
bool stringify(JSContext* cx, JS::HandleValue value, std::optional<std::string>& out) {
  // A primitive other than a string has no toJSON to consult: its text is
  // the engine's number-to-string (null for a non-finite number), the literal,
  // or none (undefined).
  if (value.isInt32()) {
    detail::HostAllocationScope host;
    out = std::to_string(value.toInt32());
    return true;
  }
  if (value.isDouble()) {
    if (!std::isfinite(value.toDouble())) {
      detail::HostAllocationScope host;
      out = "null";
      return true;
    }
    JS::RootedString str(cx, JS::ToString(cx, value));
    JSLinearString* linear = str ? JS_EnsureLinearString(cx, str) : nullptr;
    if (!linear) return false;
    detail::HostAllocationScope host;
    std::string text(JS::GetLinearStringLength(linear), '\0');
    JS::LossyCopyLinearStringChars(text.data(), linear, text.size());
    out = std::move(text);
    return true;
  }
  if (value.isBoolean() || value.isNull()) {
    detail::HostAllocationScope host;
    out = value.isNull() ? "null" : value.toBoolean() ? "true" : "false";
    return true;
  }
  if (value.isUndefined()) {
    out.reset();
    return true;
  }
  if (value.isString()) {
    // A string is quoted at its exact size (the engine's writer would first
    // reserve six units per character). Flattening it is the engine's own
    // allocation; the text is host memory.
    JS::RootedString str(cx, value.toString());
    JSLinearString* linear = JS_EnsureLinearString(cx, str);
    if (!linear) return false;
    detail::HostAllocationScope host;
    std::string text;
    detail::append_quoted_utf8(linear, text);
    out = std::move(text);
    return true;
  }
  JS::RootedObject holder(cx, JS_NewPlainObject(cx));
  if (!holder || !JS_DefineProperty(cx, holder, "", value, JSPROP_ENUMERATE)) return false;
  JS::RootedValue holder_value(cx, JS::ObjectValue(*holder));
  std::optional<web::Utf16ToUtf8Stream> sink;
  {
    detail::HostAllocationScope host;
    sink.emplace();
  }
  // Script code may run here (toJSON): the engine's allocations are charged
  // and limited as in the call itself; the writer's are host memory.
  if (!JS_Stringify(cx, &holder_value, nullptr, JS::NullHandleValue, write_utf16, &*sink)) return false;
  detail::HostAllocationScope host;
  std::string text = sink->finish();
  sink.reset();
  constexpr std::string_view kOpen = "{\"\":";
  if (text.size() > kOpen.size() + 1 && text.compare(0, kOpen.size(), kOpen) == 0 && text.back() == '}') {
    text.pop_back();
    text.erase(0, kOpen.size());
    out = std::move(text);
  } else {
    out.reset();
  }
  return true;
}

// The compiled form of a packaged text, compiled on first use by whichever
// thread gets there first while any other waits for it (a packaged text is
// compiled once per process). Every function is compiled in full, so that no
// engine parses a function body again when it first runs.
RefPtr<JS::Stencil> packaged_stencil(JSContext* cx, CallFrame& frame, std::string_view text,
                                     const JS::CompileOptions& options, std::string& failure) {
  if (RefPtr<JS::Stencil> cached = detail::cached_stencil(text.data())) return cached;
  static std::mutex* compiling = new std::mutex;
  std::lock_guard lock(*compiling);
  if (RefPtr<JS::Stencil> cached = detail::cached_stencil(text.data())) return cached;
  // The process's memory, not the building engine's.
  detail::HostAllocationScope shared;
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
  detail::cache_stencil(text.data(), stencil);
  return stencil;
}

// Script evaluation rule: a NUL byte fails before anything runs; the text runs
// as a strict global script named "eval_script"; a throw, an interrupt, an
// out-of-memory or a stack overflow is a failure. Packaged texts (of process
// lifetime) are compiled once per process and instantiated in each engine.
bool evaluate_script(JSContext* cx, CallFrame& frame, std::string_view text, JS::MutableHandleValue completion,
                     bool keep_completion, bool packaged, std::string& failure) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    failure = "script text holds a NUL byte";
    return false;
  }
  JS::CompileOptions options(cx);
  options.setFileAndLine(kScriptFileNameZ, 1).setForceStrictMode().setNoScriptRval(!keep_completion);
  JS::RootedScript script(cx);
  if (packaged) {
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

// Global names kept after the standard classes are installed: the base
// objects and global functions, Date, eval, RegExp, JSON, the Map/Set family
// and the typed-array family.
constexpr std::string_view kAllowedGlobals[] = {
    // base objects and global functions
    "globalThis", "Infinity", "NaN", "undefined", "Object", "Function", "Error", "EvalError", "RangeError",
    "ReferenceError", "SyntaxError", "TypeError", "URIError", "InternalError", "AggregateError", "Array",
    "Number", "Boolean", "String", "Symbol", "Math", "Reflect", "parseInt", "parseFloat", "isNaN", "isFinite",
    "decodeURI", "decodeURIComponent", "encodeURI", "encodeURIComponent", "escape", "unescape",
    // Date, eval, RegExp, JSON
    "Date", "eval", "RegExp", "JSON",
    // Map/Set family
    "Map", "Set", "WeakMap", "WeakSet",
    // typed-array family
    "ArrayBuffer", "SharedArrayBuffer", "Int8Array", "Uint8Array", "Uint8ClampedArray", "Int16Array",
    "Uint16Array", "Int32Array", "Uint32Array", "Float32Array", "Float64Array", "DataView"};

// Standard objects off the list that the language itself can make.
constexpr std::string_view kMadeAndRemoved[] = {"Promise", "BigInt"};

bool allowed_global(std::string_view name) {
  return std::find(std::begin(kAllowedGlobals), std::end(kAllowedGlobals), name) != std::end(kAllowedGlobals);
}

// True when `id` names a global on the list.
bool allowed_global(jsid id) {
  if (!id.isString()) return false;
  JSLinearString* name = id.toLinearString();
  char buf[64];
  std::size_t n = JS::GetLinearStringLength(name);
  if (n >= sizeof(buf) || !JS::LinearStringHasLatin1Chars(name)) return false;
  JS::LossyCopyLinearStringChars(buf, name, n);
  return allowed_global(std::string_view(buf, n));
}

// The standard objects are made when a script first names them, and only
// those on the list: the resolve hook defines a listed name on its first
// lookup and never any other, so a name off the list (Promise, Proxy, BigInt,
// WeakRef, FinalizationRegistry, Intl, WebAssembly, Atomics, the BigInt typed
// arrays) never exists on the global. The engine makes each standard object
// once per global, so a listed name a script deleted does not come back.
bool resolve_global(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved) {
  *resolved = false;
  if (!allowed_global(id)) return true;
  return JS_ResolveStandardClass(cx, global, id, resolved);
}

bool may_resolve_global(const JSAtomState& names, jsid id, JSObject* maybe_global) {
  return JS_MayResolveStandardClass(names, id, maybe_global);
}

// Listing the global's own names (not only the enumerable ones) first makes
// every listed standard object, so the list does not depend on which of them
// scripts have used.
bool enumerate_global(JSContext* cx, JS::HandleObject global, JS::MutableHandleIdVector, bool enumerable_only) {
  if (enumerable_only) return true;  // no standard object is enumerable
  JS::RootedId id(cx);
  for (std::string_view name : kAllowedGlobals) {
    JSString* atom = JS_AtomizeStringN(cx, name.data(), name.size());
    if (!atom) return false;
    id = JS::PropertyKey::NonIntAtom(atom);
    bool resolved = false;
    if (!resolve_global(cx, global, id, &resolved)) return false;
  }
  return true;
}

constexpr JSClassOps kGlobalClassOps = {nullptr, nullptr, nullptr, enumerate_global, resolve_global,
                                        may_resolve_global, nullptr, nullptr, nullptr, JS_GlobalObjectTraceHook};
constexpr JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &kGlobalClassOps, nullptr, nullptr, nullptr};

// Step 5: a global with the listed standard objects only (made on first use),
// in a zone of its own: the engine's GC heap is its zone's, which no other
// engine shares.
JSObject* new_engine_global(ThreadRuntime& runtime, std::string& failure) {
  JSContext* cx = runtime.cx();
  JS::RealmOptions options;
  options.creationOptions()
      .setNewCompartmentAndZone()
      .setSharedMemoryAndAtomicsEnabled(true)
      .setWeakRefsEnabled(JS::WeakRefSpecifier::Disabled)
      .setStreamsEnabled(false)
      .setIteratorHelpersEnabled(false);
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options));
  if (!global) {
    failure = "global creation failed";
    return nullptr;
  }
  JSAutoRealm realm(cx, global);
  // Syntax reaches two objects off the list (async functions make promises,
  // a BigInt literal a BigInt), and making either defines its global name:
  // each is made here and its name removed, so it never appears later.
  for (std::string_view name : kMadeAndRemoved) {
    JSString* atom = JS_AtomizeStringN(cx, name.data(), name.size());
    if (!atom) {
      failure = "standard classes failed";
      return nullptr;
    }
    JS::RootedId id(cx, JS::PropertyKey::NonIntAtom(atom));
    bool resolved = false;
    JS::ObjectOpResult result;
    if (!JS_ResolveStandardClass(cx, global, id, &resolved) || !JS_DeletePropertyById(cx, global, id, result) ||
        !result.ok()) {
      failure = "a standard global could not be removed";
      return nullptr;
    }
  }
  if (!detail::install_json_string_quoting(cx, global)) {
    failure = "JSON.stringify could not be installed";
    return nullptr;
  }
  JS_FireOnNewGlobalObject(cx, global);
  return global;
}

// The recipe engine's creation, step by step. Any failing step ends it with
// nothing; what was built is released on the way out.
std::optional<RecipeEngine> build_recipe_engine(const std::vector<std::string_view>& scripts,
                                                const std::vector<std::string_view>& late_scripts, bool packaged,
                                                const EngineOptions& options) {
  std::string& failure = t_creation_failure;
  failure.clear();

  // 1. The engine runtime: this thread's context, created on first use.
  ThreadRuntime* runtime = ThreadRuntime::current(failure);
  if (!runtime) return std::nullopt;
  // The thread's heap of charged blocks, which its engines share.
  if (!detail::reserve_thread_heap()) {
    failure = "no memory account could be reserved for this thread";
    return std::nullopt;
  }
  JSContext* cx = runtime->cx();
  auto state = std::make_unique<RecipeEngine::State>();
  state->runtime = runtime;

  // 2. Memory limit, then stack size. The limit is the engine's own (polled
  // during calls) and raises the thread's GC heap cap while the engine lives;
  // the stack quota was set for the thread when its context was made.
  state->memory_limit = kEngineMemoryLimit;
  runtime->engine_added(state->memory_limit);
  state->counted = true;
  state->account = detail::new_memory_account();
  if (!state->account) {
    failure = "out of memory";
    return std::nullopt;
  }

  // 3. The deadline, armed before anything runs: the whole creation (and a
  // site-flow engine's scripts) runs under this one budget.
  state->deadline = std::make_shared<EngineDeadline>(options.call_budget);
  const auto started = arm_engine_deadline(*state->deadline);

  // 4. The interrupt handler: a frame on the thread's stack holding the
  // deadline for as long as the creation runs.
  CallFrame frame;
  frame.deadline = state->deadline.get();
  frame.memory_limit = state->memory_limit;
  frame.account = state->account;
  Exclusive use(*state);
  FrameScope scope(*runtime, frame, started);

  // 5. The global with the listed standard objects.
  state->global.init(cx, new_engine_global(*runtime, failure));
  if (!state->global) return std::nullopt;
  frame.global = &state->global;
  JSAutoRealm realm(cx, state->global);

  // 6. No queueMicrotask, as a delete that must succeed.
  {
    JS::ObjectOpResult result;
    if (!JS_DeleteProperty(cx, state->global, "queueMicrotask", result) || !result.ok()) {
      failure = "queueMicrotask could not be deleted";
      JS_ClearPendingException(cx);
      return std::nullopt;
    }
  }

  // 7. The web-globals prelude; its completion value must be a function.
  JS::RootedValue install(cx);
  if (!evaluate_script(cx, frame, qv::request_web_globals_script(), &install, true, true, failure)) {
    return std::nullopt;
  }
  if (!install.isObject() || !JS::IsCallable(&install.toObject())) {
    failure = "the web-globals prelude did not complete with a function";
    return std::nullopt;
  }

  // 8. The four codecs as host functions, handed to the install function in
  // order with `this` undefined; its result is discarded.
  JS::RootedValueArray<4> codecs(cx);
  if (!detail::make_web_codec_functions(cx, &codecs)) {
    failure = take_failure(cx, frame);
    return std::nullopt;
  }
  {
    JS::RootedValue ignored(cx);
    if (!JS::Call(cx, JS::UndefinedHandleValue, install, JS::HandleValueArray(codecs), &ignored)) {
      failure = take_failure(cx, frame);
      return std::nullopt;
    }
    if (frame.promise_job_refused) {
      failure = "the prelude queued a promise job";
      return std::nullopt;
    }
  }

  // The scripts' deep freeze of their literal tables as one host function,
  // offered on the global while they run: walking the tables in script costs
  // more than the rest of their top-level code together.
  {
    JSFunction* fn = JS_NewFunction(cx, detail::deep_freeze_native, 1, 0, "deepFreeze");
    JS::RootedObject freeze(cx, fn ? JS_GetFunctionObject(fn) : nullptr);
    if (!freeze || !JS_DefineProperty(cx, state->global, detail::kDeepFreezeGlobal, freeze, 0)) {
      failure = take_failure(cx, frame);
      return std::nullopt;
    }
  }

  // 9. The packaged scripts in order, completion values discarded.
  for (std::string_view text : scripts) {
    JS::RootedValue ignored(cx);
    if (!evaluate_script(cx, frame, text, &ignored, false, packaged, failure)) return std::nullopt;
  }

  // Site-flow engines: the further scripts under the same deadline.
  for (std::string_view text : late_scripts) {
    JS::RootedValue ignored(cx);
    if (!evaluate_script(cx, frame, text, &ignored, false, packaged, failure)) return std::nullopt;
  }

  // The deep freeze stays with the scripts that took it, never on the global.
  {
    JS::ObjectOpResult result;
    if (!JS_DeleteProperty(cx, state->global, detail::kDeepFreezeGlobal, result) || !result.ok()) {
      failure = "the deep freeze could not be removed from the global";
      JS_ClearPendingException(cx);
      return std::nullopt;
    }
  }

  if (runtime->over_memory_limit_now(frame)) {
    failure = take_failure(cx, frame);
    return std::nullopt;
  }

  // 10. The engine.
  return std::optional<RecipeEngine>(std::in_place, std::move(state));
}

std::vector<std::string_view> recipe_scripts() {
  const PackagedScripts& p = qv::packaged_scripts();
  return {p[PackagedScripts::kCarrierRecipes], p[PackagedScripts::kRequestShapes],
          p[PackagedScripts::kRecipeRuntime]};
}

// What the call protocol hands to a result rule: failure, no text (the result
// was undefined, a function or a symbol), or the parsed JSON value.
struct CallResult {
  bool ok = false;
  std::optional<json> value;
};

// The engine call protocol. Without `method` the global itself is the result.
// Arguments are passed by pointer: a copy of a deeply nested value would
// recurse once per level before its depth is checked. The fixed calls list
// theirs on the stack.
using ArgRefs = std::span<const json* const>;

std::vector<const json*> refs_of(const JsonArgs& args) {
  std::vector<const json*> refs;
  refs.reserve(args.size());
  for (const json& a : args) refs.push_back(&a);
  return refs;
}

// A result text that is a literal or an integer without sign, fraction or
// exponent (or with a minus), read as the host's JSON reader reads it;
// nothing for any other text.
std::optional<json> read_plain_scalar(std::string_view text) {
  if (text == "null") return json(nullptr);
  if (text == "true") return json(true);
  if (text == "false") return json(false);
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits.front() == '0') ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (negative) return json(-static_cast<std::int64_t>(n));
  return json(n);
}

CallResult run_call(RecipeEngine& engine, std::string_view global_name, const std::string_view* method,
                    const ArgRefs* args) {
  RecipeEngine::State& s = engine.state();
  // 1. Arm the deadline.
  const auto started = arm_engine_deadline(*s.deadline);
  std::optional<std::string> text;
  {
    // 2. Take the engine exclusively.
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
      detail::HostAllocationScope host;
      s.over_memory = frame.stopped == StopReason::Memory;
      s.failure = std::move(why);
      note_failure(s.failure);
      JS_ClearPendingException(cx);
      return CallResult{};
    };

    // 3. The global's property.
    JS::RootedValue target(cx);
    if (!get_named(cx, s, s.global, global_name, &target)) return fail(take_failure(cx, frame));
    JS::RootedValue result(cx);
    if (!method) {
      result = target;
    } else {
      if (!target.isObject()) return fail("global " + std::string(global_name) + " is not an object");
      // 4. The member, which must be a function.
      JS::RootedObject holder(cx, &target.toObject());
      JS::RootedValue fn(cx);
      if (!get_named(cx, s, holder, *method, &fn)) return fail(take_failure(cx, frame));
      if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) {
        return fail("member " + std::string(*method) + " is not a function");
      }
      // 5. Arguments: host JSON text parsed by the engine, each a fresh copy.
      JS::RootedValueVector argv(cx);
      std::size_t total = 0;
      for (const json* a : *args) {
        JS::RootedValue v(cx);
        std::string why;
        if (!parse_argument(cx, *a, total, why, &v)) return fail(std::move(why));
        if (!argv.append(v)) return fail("out of memory");
      }
      // 6. A plain call with `this` undefined.
      if (!JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray(argv), &result)) {
        return fail(take_failure(cx, frame));
      }
    }
    if (frame.promise_job_refused) return fail("the call queued a promise job");
    if (s.runtime->over_memory_limit_now(frame)) return fail(take_failure(cx, frame));
    // 7. JSON.stringify inside the engine.
    if (!stringify(cx, result, text)) return fail(take_failure(cx, frame));
    if (frame.stopped != StopReason::None || detail::allocation_refused()) return fail(take_failure(cx, frame));
    s.over_memory = false;
    // 8. Release the exclusive use (end of scope), then parse on the host.
  }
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

}  // namespace

std::optional<RecipeEngine> new_recipe_engine(const EngineOptions& options) {
  auto engine = build_recipe_engine(recipe_scripts(), {}, true, options);
  if (!engine) note_failure(t_creation_failure);
  return engine;
}

std::optional<RecipeEngine> new_site_flow_engine(const EngineOptions& options) {
  const auto& flows = qv::site_flow_scripts();
  auto engine = build_recipe_engine(recipe_scripts(), std::vector<std::string_view>(flows.begin(), flows.end()),
                                    true, options);
  if (!engine) note_failure(t_creation_failure);
  return engine;
}

std::optional<json> read_engine_global(RecipeEngine& engine, std::string_view global) {
  CallResult r = run_call(engine, global, nullptr, nullptr);
  if (!r.ok || !r.value) return std::nullopt;
  return std::move(r.value);
}

std::optional<json> call_engine_method(RecipeEngine& engine, std::string_view global, std::string_view method,
                                       const JsonArgs& args) {
  const std::vector<const json*> refs = refs_of(args);
  const ArgRefs span(refs);
  CallResult r = run_call(engine, global, &method, &span);
  if (!r.ok || !r.value) return std::nullopt;
  return std::move(r.value);
}

EngineText call_engine_method_text(RecipeEngine& engine, std::string_view global, std::string_view method,
                                   const JsonArgs& args) {
  const std::vector<const json*> refs = refs_of(args);
  const ArgRefs span(refs);
  CallResult r = run_call(engine, global, &method, &span);
  if (!r.ok || !r.value) return std::nullopt;
  if (r.value->is_null()) return std::optional<std::string>();
  if (r.value->is_string()) return std::optional<std::string>(r.value->get<std::string>());
  return std::nullopt;
}

std::optional<bool> call_engine_method_flag(RecipeEngine& engine, std::string_view global, std::string_view method,
                                            const JsonArgs& args) {
  const std::vector<const json*> refs = refs_of(args);
  const ArgRefs span(refs);
  CallResult r = run_call(engine, global, &method, &span);
  if (!r.ok || !r.value || !r.value->is_boolean()) return std::nullopt;
  return r.value->get<bool>();
}

std::optional<std::string> build_site_flow_url(RecipeEngine& engine, std::string_view start_location,
                                               std::string_view reference) {
  const std::string_view method = "buildUrl";
  const json start(std::string{start_location}), ref(std::string{reference});
  const json* const refs[] = {&start, &ref};
  const ArgRefs args(refs);
  CallResult r = run_call(engine, "QUOLVAT_CARRIER_RUNTIME", &method, &args);
  if (!r.ok || !r.value || !r.value->is_string()) return std::nullopt;
  return r.value->get<std::string>();
}

std::optional<std::optional<json>> call_detail_stage(RecipeEngine& engine, const json& strategy) {
  const std::string_view method = "detailStage";
  const json* const refs[] = {&strategy};
  const ArgRefs args(refs);
  CallResult r = run_call(engine, "QUOLVAT_PORTABLE_RECIPE_RUNTIME", &method, &args);
  if (!r.ok || !r.value) return std::nullopt;
  if (r.value->is_null()) return std::optional<json>();
  return std::optional<json>(std::move(*r.value));
}

std::optional<std::uint64_t> call_serialized_byte_length(RecipeEngine& engine, const json& value) {
  const std::string_view method = "serializedByteLength";
  const json* const refs[] = {&value};
  const ArgRefs args(refs);
  CallResult r = run_call(engine, "QUOLVAT_PORTABLE_RECIPE_RUNTIME", &method, &args);
  if (!r.ok || !r.value) return std::nullopt;
  if (r.value->is_number_unsigned()) return r.value->get<std::uint64_t>();
  if (r.value->is_number_integer() && r.value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(r.value->get<std::int64_t>());
  }
  return std::nullopt;
}

const std::string& engine_failure_text(const RecipeEngine& engine) { return engine.state().failure; }

const std::string& last_engine_creation_failure() { return t_creation_failure; }

const EngineFailures& engine_failures_on_this_thread() { return t_failures; }

namespace detail {

std::optional<RecipeEngine> build_engine(const std::vector<std::string_view>& scripts,
                                         const std::vector<std::string_view>& late_scripts,
                                         const EngineOptions& options) {
  return build_recipe_engine(scripts, late_scripts, false, options);
}

}  // namespace detail

}  // namespace qv::engine
