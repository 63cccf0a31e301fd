#pragma once
// The messages a carrier page sends through the document port, and the three
// word sets of the site-flow protocol that messages, flow state and lookup
// results share.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "lookup/lookup_outcome.hpp"  // ChallengeResumeTarget

namespace qv::site_flow {

// The id a document was given by the page-load hook; 0 means "no document".
using DocumentId = std::uint64_t;

// Why a site flow failed. The flow holds at most one.
enum class FailurePoint : std::uint8_t {
  UrlMismatch,
  OriginDenied,
  SchemeDenied,
  UserinfoDenied,
  DocumentLimit,
  Deadline,
  WindowUnknown,
  ScriptInstall,
  FormUnavailable,
  InitialPageIncomplete,
  FormDeadline,
  PageFailed,
};

inline constexpr std::array<std::string_view, 12> kFailurePointWords = {
    "url_mismatch",  "origin_denied",  "scheme_denied",     "userinfo_denied",
    "document_limit", "deadline",      "window_unknown",    "script_install",
    "form_unavailable", "initial_page_incomplete", "form_deadline", "page_failed",
};

// How far the carrier relay got with the search form.
enum class FormProgressPoint : std::uint8_t { FormWait, ClickWait, AfterClick };

inline constexpr std::array<std::string_view, 3> kFormProgressWords = {"form_wait", "click_wait", "after_click"};
inline constexpr std::array<std::string_view, 3> kChallengeResumeWords = {"form_submit", "list",
                                                                         "detail_navigation"};

std::string_view failure_point_word(FailurePoint point);
std::string_view form_progress_word(FormProgressPoint point);
// challenge_resume_target_word lives with the lookup result record.

// Exact, case-sensitive matches; nullopt for anything else.
std::optional<FailurePoint> failure_point_from_word(std::string_view word);
std::optional<FormProgressPoint> form_progress_from_word(std::string_view word);
std::optional<ChallengeResumeTarget> challenge_resume_from_word(std::string_view word);

// A word-set value as a message carries it: the word, its index as a
// non-negative integer, or {"<word>": null} / {"<word>": {}}.
std::optional<FailurePoint> failure_point_from_json(const nlohmann::json& value);
std::optional<FormProgressPoint> form_progress_from_json(const nlohmann::json& value);
std::optional<ChallengeResumeTarget> challenge_resume_from_json(const nlohmann::json& value);

// The twelve kinds, in declaration order; a Message's variant index is its
// kind's index.
namespace msg {
struct Ready { std::string url; };
struct Submit { DocumentId document = 0; };
struct Resubmit { DocumentId document = 0; };
struct ResumeStage { DocumentId document = 0; ChallengeResumeTarget stage = ChallengeResumeTarget::FormSubmit; };
struct Dom { DocumentId document = 0; nlohmann::json result; };
struct Hlc { DocumentId document = 0; std::optional<std::string> container; };
struct Whl {
  DocumentId document = 0;
  std::string stage;
  std::string html;
  std::optional<std::string> container;
};
struct Challenge { DocumentId document = 0; };
struct Collector { DocumentId document = 0; std::string point; };
struct FormProgress { DocumentId document = 0; FormProgressPoint point = FormProgressPoint::FormWait; };
struct ChallengeCleared { DocumentId document = 0; };
struct Failed { DocumentId document = 0; std::optional<FailurePoint> point; };
}  // namespace msg

using Message = std::variant<msg::Ready, msg::Submit, msg::Resubmit, msg::ResumeStage, msg::Dom, msg::Hlc,
                             msg::Whl, msg::Challenge, msg::Collector, msg::FormProgress,
                             msg::ChallengeCleared, msg::Failed>;

inline constexpr std::array<std::string_view, 12> kMessageKindWords = {
    "ready", "submit",    "resubmit",     "resume_stage", "dom",               "hlc",
    "whl",   "challenge", "collector",    "form_progress", "challenge_cleared", "failed",
};

// The "kind" word of a message.
std::string_view message_kind_word(const Message& message);
// The "document" field; nullopt for Ready, which has none.
std::optional<DocumentId> message_document(const Message& message);

// Decodes one message value (object or array form). nullopt on any decoding
// failure; the failure carries no detail.
std::optional<Message> deserialize_port_message(const nlohmann::json& value);

}  // namespace qv::site_flow
