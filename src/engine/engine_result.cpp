#include "engine/engine_result.hpp"

#include <js/Conversions.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/js_host.hpp"
#include "engine/json_quote.hpp"
#include "web/utf8.hpp"

namespace qv::engine::detail {

using nlohmann::json;

namespace {

// UTF-16 text from the engine to UTF-8; an unpaired surrogate becomes U+FFFD.
bool write_utf16(const char16_t* buf, uint32_t len, void* data) {
  HostAllocationScope host;
  static_cast<web::Utf16ToUtf8Stream*>(data)->append(std::u16string_view(buf, len));
  return true;
}

}  // namespace

// An object is stringified as the "" member of a holder object, so toJSON
// sees the key "" as at the top level while an absent result is told apart
// from null.
bool stringify(JSContext* cx, JS::HandleValue value, std::optional<std::string>& out) {
  // A primitive other than a string has no toJSON to consult: its text is
  // the engine's number-to-string (null for a non-finite number), the literal,
  // or none (undefined).
  if (value.isInt32()) {
    HostAllocationScope host;
    out = std::to_string(value.toInt32());
    return true;
  }
  if (value.isDouble()) {
    if (!std::isfinite(value.toDouble())) {
      HostAllocationScope host;
      out = "null";
      return true;
    }
    JS::RootedString str(cx, JS::ToString(cx, value));
    JSLinearString* linear = str ? JS_EnsureLinearString(cx, str) : nullptr;
    if (!linear) return false;
    HostAllocationScope host;
    std::string text(JS::GetLinearStringLength(linear), '\0');
    JS::LossyCopyLinearStringChars(text.data(), linear, text.size());
    out = std::move(text);
    return true;
  }
  if (value.isBoolean() || value.isNull()) {
    HostAllocationScope host;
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
    HostAllocationScope host;
    std::string text;
    append_quoted_utf8(linear, text);
    out = std::move(text);
    return true;
  }
  JS::RootedObject holder(cx, JS_NewPlainObject(cx));
  if (!holder || !JS_DefineProperty(cx, holder, "", value, JSPROP_ENUMERATE)) return false;
  JS::RootedValue holder_value(cx, JS::ObjectValue(*holder));
  std::optional<web::Utf16ToUtf8Stream> sink;
  {
    HostAllocationScope host;
    sink.emplace();
  }
  // Script code may run here (toJSON): the engine's allocations are charged
  // and limited as in the call itself; the writer's are host memory.
  if (!JS_Stringify(cx, &holder_value, nullptr, JS::NullHandleValue, write_utf16, &*sink)) return false;
  HostAllocationScope host;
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

}  // namespace qv::engine::detail
