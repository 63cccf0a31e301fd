#include "engine/engine_global.hpp"

#include <js/GlobalObject.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/RealmOptions.h>
#include <js/String.h>
#include <jsfriendapi.h>

#include <algorithm>
#include <iterator>

#include "engine/json_quote.hpp"

namespace qv::engine::detail {

namespace {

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

}  // namespace

JSObject* new_engine_global(JSContext* cx, std::string& failure) {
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
  if (!install_json_string_quoting(cx, global)) {
    failure = "JSON.stringify could not be installed";
    return nullptr;
  }
  JS_FireOnNewGlobalObject(cx, global);
  return global;
}

}  // namespace qv::engine::detail
