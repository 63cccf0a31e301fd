/*
 * Exposes the web layer's four text codecs to scripts as host functions. Each native checks its
 * argument count, turns its string arguments into UTF-8 through string_arg, calls the codec inside
 * a HostAllocationScope and hands the codec's output back as a JS string through return_text, or
 * as an array of byte numbers for utf8. make_web_codec_functions creates the four function objects
 * in one fixed order. Every failure returns false with an exception pending, which is what the
 * engine expects of a native.
 */
#include "engine/web_codec_natives.hpp"

#include <js/Array.h>
#include <js/CharacterEncoding.h>
#include <js/String.h>
#include <js/friend/ErrorMessages.h>

#include <string>

#include "engine/js_host.hpp"
#include "web/codecs.hpp"

namespace qv::engine::detail {

namespace {

// A string argument as UTF-8 (a lone surrogate becomes U+FFFD); throws a
// TypeError naming the codec for anything else.
bool string_arg(JSContext* cx, JS::HandleValue v, const char* codec, std::string& out) {
  if (!v.isString()) {
    // The message names the codec, the expected type and what was passed: parseUrl(5) reports
    // "non-string", and parseUrl(null) reports "null".
    JS_ReportErrorNumberASCII(cx, js::GetErrorMessage, nullptr, JSMSG_NOT_EXPECTED_TYPE, codec, "string",
                              v.isNull() ? "null" : v.isUndefined() ? "undefined" : "non-string");
    return false;
  }
  JS::RootedString str(cx, v.toString());
  // A string made by concatenation must be flattened before its characters can be read. Flattening
  // can fail, and then an exception is already pending.
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return false;
  // The UTF-8 length is measured first so that the buffer has exactly that size. For example, "é"
  // is one UTF-16 unit but takes 2 bytes, and a lone surrogate takes the 3 bytes of U+FFFD.
  std::size_t n = JS::GetDeflatedUTF8StringLength(linear);
  HostAllocationScope host;
  out.resize(n);
  JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), n));
  return true;
}

bool return_text(JSContext* cx, JS::CallArgs& args, const std::string& text) {
  // The length is passed explicitly, so a NUL byte inside the text does not end the string. Null
  // means an exception is pending.
  JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

// parseUrl(input, base): JSON text of the URL fields, or "null".
bool parse_url(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.requireAtLeast(cx, "parseUrl", 1)) return false;
  std::string input;
  if (!string_arg(cx, args[0], "parseUrl", input)) return false;
  std::optional<std::string> base;
  // A missing, null or undefined base all mean no base. Any other value that is not a string
  // throws.
  if (args.length() > 1 && !args[1].isNullOrUndefined()) {
    base.emplace();
    if (!string_arg(cx, args[1], "parseUrl", *base)) return false;
  }
  // The view points into `base`, which lives until after the codec returns.
  std::optional<std::string_view> base_view;
  if (base) base_view = *base;
  std::string text;
  {
    HostAllocationScope host;
    text = web::codec_parse_url(input, base_view);
  }
  return return_text(cx, args, text);
}

// parseForm(text): JSON text of the [name, value] pairs.
bool parse_form(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.requireAtLeast(cx, "parseForm", 1)) return false;
  std::string text;
  if (!string_arg(cx, args[0], "parseForm", text)) return false;
  std::string parsed;
  {
    HostAllocationScope host;
    parsed = web::codec_parse_form(text);
  }
  return return_text(cx, args, parsed);
}

// encodeForm(pairsJson): the form serialisation; throws on malformed pairs.
bool encode_form(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.requireAtLeast(cx, "encodeForm", 1)) return false;
  std::string text;
  if (!string_arg(cx, args[0], "encodeForm", text)) return false;
  std::optional<std::string> encoded;
  {
    HostAllocationScope host;
    encoded = web::codec_encode_form(text);
  }
  // The codec signals malformed pairs with nullopt, and that becomes a TypeError for the page.
  if (!encoded) {
    JS_ReportErrorNumberASCII(cx, js::GetErrorMessage, nullptr, JSMSG_NOT_EXPECTED_TYPE, "encodeForm",
                              "a list of [name, value] string pairs", "malformed pairs");
    return false;
  }
  return return_text(cx, args, *encoded);
}

// utf8(text): a new array of the text's UTF-8 bytes.
bool utf8(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.requireAtLeast(cx, "utf8", 1)) return false;
  std::string text;
  if (!string_arg(cx, args[0], "utf8", text)) return false;
  std::vector<std::uint8_t> bytes;
  {
    HostAllocationScope host;
    bytes = web::codec_utf8(std::string_view(text));
  }
  JS::RootedValueVector values(cx);
  // Space for every byte is reserved up front so that each append below cannot fail.
  if (!values.reserve(bytes.size())) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
  // Each byte becomes an integer from 0 to 255. For example, "é" gives [195, 169].
  for (std::uint8_t b : bytes) values.infallibleAppend(JS::Int32Value(b));
  JSObject* array = JS::NewArrayObject(cx, JS::HandleValueArray(values));
  if (!array) return false;
  args.rval().setObject(*array);
  return true;
}

}  // namespace

bool make_web_codec_functions(JSContext* cx, JS::MutableHandle<JS::ValueArray<4>> out) {
  struct Codec {
    JSNative native;
    unsigned nargs;
    const char* name;
  };
  // nargs becomes each function's length property, so parseUrl.length is 2. The order here sets
  // the order of `out`.
  static constexpr Codec kCodecs[4] = {
      {parse_url, 2, "parseUrl"}, {parse_form, 1, "parseForm"}, {encode_form, 1, "encodeForm"}, {utf8, 1, "utf8"}};
  for (std::size_t i = 0; i < 4; ++i) {
    JSFunction* fn = JS_NewFunction(cx, kCodecs[i].native, kCodecs[i].nargs, 0, kCodecs[i].name);
    // If creation fails partway, the earlier entries of `out` are already set.
    if (!fn) return false;
    out[i].setObject(*JS_GetFunctionObject(fn));
  }
  return true;
}

}  // namespace qv::engine::detail
