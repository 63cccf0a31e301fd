#include "engine/engine_arguments.hpp"

#include <js/JSON.h>
#include <js/String.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/engine_limits.hpp"
#include "engine/engine_state.hpp"

namespace qv::engine::detail {

using nlohmann::json;

namespace {

// Deepest JSON argument accepted: the host's JSON writer recurses per level,
// and the engine could not stringify much deeper values anyway.
constexpr std::size_t kMaxArgumentDepth = 1000;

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

}  // namespace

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
    HostAllocationScope host;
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

}  // namespace qv::engine::detail
