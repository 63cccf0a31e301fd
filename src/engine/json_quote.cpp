#include "engine/json_quote.hpp"

#include "web/utf8.hpp"

#include <js/CallAndConstruct.h>
#include <js/MemoryFunctions.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>
#include <jsfriendapi.h>

#include <cstddef>
#include <utility>

namespace qv::engine::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_lead(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_trail(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The escape of code unit `c` at `i` (0 when written as itself): a short
// escape, or 'u' for \uXXXX (control characters and lone surrogates).
template <typename CharT>
char escape_of(const CharT* s, std::size_t n, std::size_t i) {
  char16_t c = s[i];
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: break;
  }
  if (c < 0x20) return 'u';
  if constexpr (sizeof(CharT) == 2) {
    if (is_lead(c)) return (i + 1 < n && is_trail(s[i + 1])) ? 0 : 'u';
    if (is_trail(c)) return (i > 0 && is_lead(s[i - 1])) ? 0 : 'u';
  }
  return 0;
}

// Writes the quoted text of s[0, n) through `put` (one code unit at a time).
template <typename CharT, typename Put>
void quote(const CharT* s, std::size_t n, Put&& put) {
  put(u'"');
  for (std::size_t i = 0; i < n; ++i) {
    char e = escape_of(s, n, i);
    if (e == 0) {
      put(static_cast<char16_t>(s[i]));
      continue;
    }
    put(u'\\');
    put(static_cast<char16_t>(e));
    if (e == 'u') {
      char16_t c = s[i];
      for (int shift = 12; shift >= 0; shift -= 4) put(static_cast<char16_t>(kHex[(c >> shift) & 0xF]));
    }
  }
  put(u'"');
}

template <typename CharT>
std::size_t quoted_length(const CharT* s, std::size_t n) {
  std::size_t len = 2;
  for (std::size_t i = 0; i < n; ++i) {
    char e = escape_of(s, n, i);
    len += e == 0 ? 1 : e == 'u' ? 6 : 2;
  }
  return len;
}

// The quoted string as a new engine string of exactly its length.
JSString* quoted_string(JSContext* cx, JSLinearString* linear) {
  const std::size_t n = JS::GetLinearStringLength(linear);
  if (JS::LinearStringHasLatin1Chars(linear)) {
    std::size_t len;
    {
      JS::AutoCheckCannotGC nogc;
      len = quoted_length(JS::GetLatin1LinearStringChars(nogc, linear), n);
    }
    if (len > JS::MaxStringLength) return nullptr;
    JS::UniqueLatin1Chars chars(static_cast<JS::Latin1Char*>(JS_string_malloc(cx, len)));
    if (!chars) {
      JS_ReportOutOfMemory(cx);
      return nullptr;
    }
    {
      JS::AutoCheckCannotGC nogc;
      JS::Latin1Char* out = chars.get();
      quote(JS::GetLatin1LinearStringChars(nogc, linear), n,
            [&out](char16_t c) { *out++ = static_cast<JS::Latin1Char>(c); });
    }
    return JS_NewLatin1String(cx, std::move(chars), len);
  }
  std::size_t len;
  {
    JS::AutoCheckCannotGC nogc;
    len = quoted_length(JS::GetTwoByteLinearStringChars(nogc, linear), n);
  }
  if (len > JS::MaxStringLength) return nullptr;
  JS::UniqueTwoByteChars chars(static_cast<char16_t*>(JS_string_malloc(cx, len * sizeof(char16_t))));
  if (!chars) {
    JS_ReportOutOfMemory(cx);
    return nullptr;
  }
  {
    JS::AutoCheckCannotGC nogc;
    char16_t* out = chars.get();
    quote(JS::GetTwoByteLinearStringChars(nogc, linear), n, [&out](char16_t c) { *out++ = c; });
  }
  return JS_NewUCStringDontDeflate(cx, std::move(chars), len);
}

// JSON.stringify: a lone string is quoted here; a replacer or space object
// could run script code (toString, valueOf, a replacer function), so those
// calls and every other value go to the engine's own.
bool json_stringify(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.get(0).isString() && !args.get(1).isObject() && !args.get(2).isObject()) {
    JS::RootedString str(cx, args[0].toString());
    JSLinearString* linear = JS_EnsureLinearString(cx, str);
    if (!linear) return false;
    JS::RootedString quoted(cx, quoted_string(cx, linear));
    if (quoted) {
      args.rval().setString(quoted);
      return true;
    }
    if (JS_IsExceptionPending(cx)) return false;
    // Longer than any string can be: the engine's own reports it.
  }
  JS::RootedValue original(cx, js::GetFunctionNativeReserved(&args.callee(), 0));
  return JS::Call(cx, args.thisv(), original, JS::HandleValueArray(args), args.rval());
}

}  // namespace

bool install_json_string_quoting(JSContext* cx, JS::HandleObject global) {
  JS::RootedValue json(cx);
  if (!JS_GetProperty(cx, global, "JSON", &json) || !json.isObject()) return false;
  JS::RootedObject json_obj(cx, &json.toObject());
  JS::RootedValue original(cx);
  if (!JS_GetProperty(cx, json_obj, "stringify", &original) || !original.isObject()) return false;
  JSFunction* fn = js::NewFunctionWithReserved(cx, json_stringify, 3, 0, "stringify");
  if (!fn) return false;
  JS::RootedObject fn_obj(cx, JS_GetFunctionObject(fn));
  js::SetFunctionNativeReserved(fn_obj, 0, original);
  // The same attributes as the engine's own: writable, configurable, not
  // enumerable.
  return JS_DefineProperty(cx, json_obj, "stringify", fn_obj, 0);
}

void append_quoted_utf8(JSLinearString* linear, std::string& out) {
  const std::size_t n = JS::GetLinearStringLength(linear);
  JS::AutoCheckCannotGC nogc;
  if (JS::LinearStringHasLatin1Chars(linear)) {
    const JS::Latin1Char* s = JS::GetLatin1LinearStringChars(nogc, linear);
    out.reserve(out.size() + quoted_length(s, n) + n);
    quote(s, n, [&out](char16_t c) { web::append_utf8(out, c); });
    return;
  }
  const char16_t* s = JS::GetTwoByteLinearStringChars(nogc, linear);
  out.reserve(out.size() + quoted_length(s, n));
  char16_t lead = 0;
  // Surrogate pairs arrive as two units; every lone one is escaped already.
  quote(s, n, [&out, &lead](char16_t c) {
    if (is_lead(c)) {
      lead = c;
      return;
    }
    if (is_trail(c) && lead != 0) {
      web::append_utf8(out, 0x10000 + ((char32_t(lead) - 0xD800) << 10) + (char32_t(c) - 0xDC00));
      lead = 0;
      return;
    }
    web::append_utf8(out, c);
  });
}

}  // namespace qv::engine::detail
