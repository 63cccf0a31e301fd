#include "engine/deep_freeze.hpp"

#include <js/PropertyAndElement.h>
#include <js/PropertyDescriptor.h>
#include <js/friend/StackLimits.h>
#include <jsfriendapi.h>

namespace qv::engine::detail {

namespace {

// Object.isFrozen: not extensible, and every own property (symbols and
// non-enumerable ones included) is non-configurable, and non-writable when it
// holds a value.
bool is_frozen(JSContext* cx, JS::HandleObject obj, bool* frozen) {
  bool extensible = false;
  if (!JS_IsExtensible(cx, obj, &extensible)) return false;
  *frozen = false;
  if (extensible) return true;
  JS::RootedIdVector keys(cx);
  if (!js::GetPropertyKeys(cx, obj, JSITER_OWNONLY | JSITER_HIDDEN | JSITER_SYMBOLS, &keys)) return false;
  JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx);
  for (std::size_t i = 0; i < keys.length(); ++i) {
    if (!JS_GetOwnPropertyDescriptorById(cx, obj, keys[i], &desc)) return false;
    if (desc.isNothing()) continue;
    if (desc->configurable()) return true;
    if (desc->isDataDescriptor() && desc->writable()) return true;
  }
  *frozen = true;
  return true;
}

bool deep_freeze(JSContext* cx, JS::HandleValue value) {
  // typeof value === "object" and not null.
  if (!value.isObject()) return true;
  JS::RootedObject obj(cx, &value.toObject());
  if (JS::IsCallable(obj)) return true;
  js::AutoCheckRecursionLimit recursion(cx);
  if (!recursion.check(cx)) return false;
  bool frozen = false;
  if (!is_frozen(cx, obj, &frozen)) return false;
  if (frozen) return true;
  // Object.values: the own enumerable string keys in order, each read once,
  // all before any child is frozen.
  JS::RootedIdVector keys(cx);
  if (!js::GetPropertyKeys(cx, obj, JSITER_OWNONLY, &keys)) return false;
  JS::RootedValueVector children(cx);
  if (!children.reserve(keys.length())) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
  JS::RootedValue child(cx);
  for (std::size_t i = 0; i < keys.length(); ++i) {
    if (!JS_GetPropertyById(cx, obj, keys[i], &child)) return false;
    children.infallibleAppend(child);
  }
  for (std::size_t i = 0; i < children.length(); ++i) {
    if (!deep_freeze(cx, children[i])) return false;
  }
  return JS_FreezeObject(cx, obj);
}

}  // namespace

bool deep_freeze_native(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!deep_freeze(cx, args.get(0))) return false;
  args.rval().set(args.get(0));
  return true;
}

}  // namespace qv::engine::detail
