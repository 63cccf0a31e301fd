/*
 * Decodes JSON values from the document port into the Message variant, and maps the three protocol
 * word sets to and from words. A message arrives either as an object {"kind": word, fields...} or
 * as an array [word, fields in table order]. deserialize_port_message resolves the kind through
 * kMessageKindWords, collects up to four field pointers ordered by that kind's row in kind_fields,
 * and build turns them into the typed struct. The kind index selects the kind_fields row, the
 * build case and the Message alternative, so all three must stay in the order of
 * kMessageKindWords.
 */
#include "site_flow/port_message.hpp"

#include <initializer_list>

namespace qv::site_flow {

using nlohmann::json;

namespace {

// Linear, case-sensitive search returning the first matching index.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return i;
  }
  return std::nullopt;
}

// A word-set value in any of its accepted JSON forms, as the word's index.
template <std::size_t N>
std::optional<std::size_t> word_index_from_json(const std::array<std::string_view, N>& words, const json& value) {
  if (value.is_string()) return index_of(words, value.get_ref<const std::string&>());
  // Non-negative JSON integers are stored as unsigned, so this branch usually catches indexes;
  // e.g. 2 selects the third word, and 12 against a 12-word set is refused.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n < N) return static_cast<std::size_t>(n);
    return std::nullopt;
  }
  // The signed branch accepts only a non-negative value below N; a float such as 2.0 reaches
  // neither branch and is refused.
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) < N) return static_cast<std::size_t>(n);
    return std::nullopt;
  }
  // Object form: {"deadline": null} or {"deadline": {}} selects "deadline"; any other inner value
  // or a second key is refused.
  if (value.is_object() && value.size() == 1) {
    auto only = value.begin();
    const json& inner = only.value();
    if (inner.is_null() || (inner.is_object() && inner.empty())) return index_of(words, only.key());
  }
  return std::nullopt;
}

std::optional<DocumentId> document_id(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    if (n >= 0) return static_cast<DocumentId>(n);
  }
  return std::nullopt;  // negative, a fraction (3.0 and 1e2 included), any non-number
}

std::optional<std::string> text(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An optional text: absent or null gives none; else it must be a text.
bool optional_text(const json* value, std::optional<std::string>& out) {
  // Null counts the same as absent, so the array form can pass null for an optional field.
  if (value == nullptr || value->is_null()) {
    out.reset();
    return true;
  }
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// Field names of each kind, in table order.
using FieldList = std::initializer_list<std::string_view>;
// Row i lists kind i's fields in the order used by the array form and by build's f[] slots; no row
// has more than four names, matching the pointer array.
const std::array<FieldList, 12>& kind_fields() {
  static const std::array<FieldList, 12> kFields = {{
      {"url"},
      {"document"},
      {"document"},
      {"document", "stage"},
      {"document", "result"},
      {"document", "container"},
      {"document", "stage", "html", "container"},
      {"document"},
      {"document", "point"},
      {"document", "point"},
      {"document"},
      {"document", "point"},
  }};
  return kFields;
}

// Whether field `name` of the kind may be absent in the object form.
bool field_optional(std::size_t kind, std::string_view name) {
  // Only hlc and whl may omit "container", and only failed may omit "point"; this is checked for
  // the object form only.
  if (name == "container") return kind == 5 || kind == 6;
  if (name == "point") return kind == 11;
  return false;
}

// f[i] points at the value for name i of the kind's row, or is null when the object form left it
// out.
std::optional<Message> build(std::size_t kind, const std::array<const json*, 4>& f) {
  // Every kind except ready has "document" first, so its id is always in f[0].
  auto doc = [&]() { return document_id(f[0]); };
  switch (kind) {
    case 0: {
      // For ready, f[0] holds "url" rather than a document.
      auto url = text(f[0]);
      if (!url) return std::nullopt;
      return msg::Ready{std::move(*url)};
    }
    case 1:
      if (auto d = doc()) return msg::Submit{*d};
      return std::nullopt;
    case 2:
      if (auto d = doc()) return msg::Resubmit{*d};
      return std::nullopt;
    case 3: {
      auto d = doc();
      // The null check must come first because the word parser takes a reference.
      if (!d || f[1] == nullptr) return std::nullopt;
      auto stage = challenge_resume_from_json(*f[1]);
      if (!stage) return std::nullopt;
      return msg::ResumeStage{*d, *stage};
    }
    case 4: {
      auto d = doc();
      if (!d || f[1] == nullptr) return std::nullopt;
      // The result is copied as any JSON value; nothing about its shape is checked here.
      return msg::Dom{*d, *f[1]};
    }
    case 5: {
      auto d = doc();
      msg::Hlc m;
      if (!d || !optional_text(f[1], m.container)) return std::nullopt;
      m.document = *d;
      return m;
    }
    case 6: {
      auto d = doc();
      auto stage = text(f[1]);
      auto html = text(f[2]);
      msg::Whl m;
      if (!d || !stage || !html || !optional_text(f[3], m.container)) return std::nullopt;
      m.document = *d;
      m.stage = std::move(*stage);
      m.html = std::move(*html);
      return m;
    }
    case 7:
      if (auto d = doc()) return msg::Challenge{*d};
      return std::nullopt;
    case 8: {
      auto d = doc();
      auto point = text(f[1]);
      if (!d || !point) return std::nullopt;
      return msg::Collector{*d, std::move(*point)};
    }
    case 9: {
      auto d = doc();
      if (!d || f[1] == nullptr) return std::nullopt;
      auto point = form_progress_from_json(*f[1]);
      if (!point) return std::nullopt;
      return msg::FormProgress{*d, *point};
    }
    case 10:
      if (auto d = doc()) return msg::ChallengeCleared{*d};
      return std::nullopt;
    case 11: {
      auto d = doc();
      if (!d) return std::nullopt;
      msg::Failed m{*d, std::nullopt};
      // An absent or null point leaves it empty, but a present, unrecognised point rejects the
      // whole message.
      if (f[1] != nullptr && !f[1]->is_null()) {
        m.point = failure_point_from_json(*f[1]);
        if (!m.point) return std::nullopt;
      }
      return m;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// The enum value is used directly as the word index, so enum order must match kFailurePointWords.
std::string_view failure_point_word(FailurePoint point) { return kFailurePointWords[static_cast<std::size_t>(point)]; }
std::string_view form_progress_word(FormProgressPoint point) {
  return kFormProgressWords[static_cast<std::size_t>(point)];
}

std::optional<FailurePoint> failure_point_from_word(std::string_view word) {
  if (auto i = index_of(kFailurePointWords, word)) return static_cast<FailurePoint>(*i);
  return std::nullopt;
}
std::optional<FormProgressPoint> form_progress_from_word(std::string_view word) {
  if (auto i = index_of(kFormProgressWords, word)) return static_cast<FormProgressPoint>(*i);
  return std::nullopt;
}
std::optional<ChallengeResumeTarget> challenge_resume_from_word(std::string_view word) {
  if (auto i = index_of(kChallengeResumeWords, word)) return static_cast<ChallengeResumeTarget>(*i);
  return std::nullopt;
}

std::optional<FailurePoint> failure_point_from_json(const json& value) {
  if (auto i = word_index_from_json(kFailurePointWords, value)) return static_cast<FailurePoint>(*i);
  return std::nullopt;
}
std::optional<FormProgressPoint> form_progress_from_json(const json& value) {
  if (auto i = word_index_from_json(kFormProgressWords, value)) return static_cast<FormProgressPoint>(*i);
  return std::nullopt;
}
std::optional<ChallengeResumeTarget> challenge_resume_from_json(const json& value) {
  if (auto i = word_index_from_json(kChallengeResumeWords, value)) return static_cast<ChallengeResumeTarget>(*i);
  return std::nullopt;
}

// Relies on the variant alternatives sharing the order of kMessageKindWords.
std::string_view message_kind_word(const Message& message) { return kMessageKindWords[message.index()]; }

std::optional<DocumentId> message_document(const Message& message) {
  return std::visit(
      [](const auto& m) -> std::optional<DocumentId> {
        // The requires-expression picks the alternatives that have a document member; only Ready
        // lacks one.
        if constexpr (requires { m.document; }) {
          return m.document;
        } else {
          return std::nullopt;
        }
      },
      message);
}

std::optional<Message> deserialize_port_message(const json& value) {
  // Slots left null stand for absent fields in build.
  std::array<const json*, 4> fields{nullptr, nullptr, nullptr, nullptr};
  std::size_t kind = 0;
  if (value.is_object()) {
    auto k = value.find("kind");
    if (k == value.end() || !k->is_string()) return std::nullopt;
    auto index = index_of(kMessageKindWords, k->get_ref<const std::string&>());
    if (!index) return std::nullopt;
    kind = *index;
    const FieldList& names = kind_fields()[kind];
    // Each key besides "kind" must name a field of this kind; one unknown key rejects the message.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "kind") continue;
      bool known = false;
      std::size_t i = 0;
      for (std::string_view name : names) {
        if (name == it.key()) {
          fields[i] = &it.value();
          known = true;
          break;
        }
        ++i;
      }
      if (!known) return std::nullopt;
    }
    // Every field that is not optional for the kind must have been seen.
    std::size_t i = 0;
    for (std::string_view name : names) {
      if (fields[i] == nullptr && !field_optional(kind, name)) return std::nullopt;
      ++i;
    }
  } else if (value.is_array()) {
    // Array form has no absent fields: the length must be exactly count + 1. An hlc array
    // therefore carries container, e.g. ["hlc", 5, null].
    if (value.empty() || !value[0].is_string()) return std::nullopt;
    auto index = index_of(kMessageKindWords, value[0].get_ref<const std::string&>());
    if (!index) return std::nullopt;
    kind = *index;
    const std::size_t count = kind_fields()[kind].size();
    if (value.size() != count + 1) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) fields[i] = &value[i + 1];
  } else {
    return std::nullopt;
  }
  return build(kind, fields);
}

}  // namespace qv::site_flow
