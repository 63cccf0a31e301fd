// The port message decoder: both forms, exact fields, document ids and the
// three word sets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "site_flow/port_message.hpp"

namespace qv::site_flow {
namespace {

using nlohmann::json;

// One decoder case: the JSON input text and the expected describe() result.
struct Case {
  const char* input;
  // nullptr: the decoding must fail. Otherwise the decoded message written
  // back by describe().
  const char* expected;
};

// Quotes a present text and writes none for an absent one, so a container literally named "none"
// would still read differently.
std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "none"; }

// A canonical text of a decoded message, so each case states its exact result.
std::string describe(const Message& m) {
  // Starts from the kind word; the visitor below appends the fields of whichever alternative the
  // message holds.
  std::string out(message_kind_word(m));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Ready is the only alternative described by its URL instead of a document id.
        if constexpr (std::is_same_v<T, msg::Ready>) {
          out += " url=" + v.url;
        } else {
          // Every other alternative carries a document id, written in decimal.
          out += " doc=" + std::to_string(v.document);
          if constexpr (std::is_same_v<T, msg::ResumeStage>) {
            out += " stage=" + std::string(challenge_resume_target_word(v.stage));
          } else if constexpr (std::is_same_v<T, msg::Dom>) {
            // dump() writes compact JSON, which is why the expected results show {"b":[1,"x"]}
            // with no spaces.
            out += " result=" + v.result.dump();
          } else if constexpr (std::is_same_v<T, msg::Hlc>) {
            out += " container=" + opt(v.container);
          } else if constexpr (std::is_same_v<T, msg::Whl>) {
            out += " stage=" + v.stage + " html=" + v.html + " container=" + opt(v.container);
          } else if constexpr (std::is_same_v<T, msg::Collector>) {
            out += " point=" + v.point;
          } else if constexpr (std::is_same_v<T, msg::FormProgress>) {
            out += " point=" + std::string(form_progress_word(v.point));
          } else if constexpr (std::is_same_v<T, msg::Failed>) {
            // A failed message without a point is described as "none", the same as an explicit
            // null.
            out += " point=" + (v.point ? std::string(failure_point_word(*v.point)) : std::string("none"));
          }
        }
      },
      m);
  return out;
}

TEST(PortMessage, DecodesEachCaseExactly) {
  // Each expected string is the full describe() text, so an extra or missing field fails the case.
  // A document must be a JSON unsigned integer. nlohmann parses 18446744073709551616, 3.0 and 1e2
  // as floating-point numbers, and these are refused just like -1, a string and null. Numeric word
  // indices map into the word sets: stage 2 gives detail_navigation, form_progress 0 gives
  // form_wait, failed 11 gives page_failed.
  const Case cases[] = {
      // ready: url only; a document member fails
      {R"({"kind":"ready","url":"x"})", "ready url=x"},
      {R"({"kind":"ready","url":"x","document":1})", nullptr},
      {R"({"kind":"ready"})", nullptr},
      {R"({"kind":"ready","url":5})", nullptr},
      // exact fields, case-sensitive kinds
      {R"({"kind":"submit","document":3})", "submit doc=3"},
      {R"({"kind":"submit","document":3,"extra":1})", nullptr},
      {R"({"kind":"Submit","document":3})", nullptr},
      {R"({"document":3})", nullptr},
      {R"({"kind":1,"document":3})", nullptr},
      {R"({"kind":"nope","document":3})", nullptr},
      {R"({"kind":"resubmit","document":0})", "resubmit doc=0"},
      // document ids: unsigned 64-bit integers only
      {R"({"kind":"submit","document":18446744073709551615})", "submit doc=18446744073709551615"},
      {R"({"kind":"submit","document":18446744073709551616})", nullptr},
      {R"({"kind":"submit","document":-1})", nullptr},
      {R"({"kind":"submit","document":1.5})", nullptr},
      {R"({"kind":"submit","document":3.0})", nullptr},
      {R"({"kind":"submit","document":1e2})", nullptr},
      {R"({"kind":"submit","document":"7"})", nullptr},
      {R"({"kind":"submit","document":null})", nullptr},
      {R"({"kind":"submit"})", nullptr},
      // resume_stage: ChallengeResumeTarget in its three forms
      {R"({"kind":"resume_stage","document":1,"stage":"list"})", "resume_stage doc=1 stage=list"},
      {R"({"kind":"resume_stage","document":1,"stage":"detail"})", nullptr},
      {R"({"kind":"resume_stage","document":1,"stage":"LIST"})", nullptr},
      {R"({"kind":"resume_stage","document":1,"stage":2})", "resume_stage doc=1 stage=detail_navigation"},
      {R"({"kind":"resume_stage","document":1,"stage":3})", nullptr},
      {R"({"kind":"resume_stage","document":1,"stage":-1})", nullptr},
      {R"({"kind":"resume_stage","document":1,"stage":1.0})", nullptr},
      {R"({"kind":"resume_stage","document":1,"stage":{"form_submit":null}})", "resume_stage doc=1 stage=form_submit"},
      {R"({"kind":"resume_stage","document":1,"stage":{"list":{}}})", "resume_stage doc=1 stage=list"},
      {R"({"kind":"resume_stage","document":1,"stage":{"list":1}})", nullptr},
      {R"({"kind":"resume_stage","document":1,"stage":{"list":{"a":1}}})", nullptr},
      {R"({"kind":"resume_stage","document":1,"stage":{"list":null,"form_submit":null}})", nullptr},
      {R"({"kind":"resume_stage","document":1})", nullptr},
      // dom: result required, any value kept
      {R"({"kind":"dom","document":1})", nullptr},
      {R"({"kind":"dom","document":1,"result":null})", "dom doc=1 result=null"},
      {R"({"kind":"dom","document":1,"result":{"b":[1,"x"]}})", R"(dom doc=1 result={"b":[1,"x"]})"},
      // hlc: optional container
      {R"({"kind":"hlc","document":5})", "hlc doc=5 container=none"},
      {R"({"kind":"hlc","document":5,"container":null})", "hlc doc=5 container=none"},
      {R"({"kind":"hlc","document":5,"container":"ABCD1234567"})", R"(hlc doc=5 container="ABCD1234567")"},
      {R"({"kind":"hlc","document":5,"container":7})", nullptr},
      // whl: stage and html texts required, container optional
      {R"({"kind":"whl","document":2,"stage":"list","html":"<p>"})", "whl doc=2 stage=list html=<p> container=none"},
      {R"({"kind":"whl","document":2,"stage":"list"})", nullptr},
      {R"({"kind":"whl","document":2,"stage":1,"html":""})", nullptr},
      {R"({"kind":"challenge","document":4})", "challenge doc=4"},
      {R"({"kind":"collector","document":4,"point":"frame_top"})", "collector doc=4 point=frame_top"},
      {R"({"kind":"collector","document":4})", nullptr},
      // form_progress: FormProgressPoint
      {R"({"kind":"form_progress","document":4,"point":"click_wait"})", "form_progress doc=4 point=click_wait"},
      {R"({"kind":"form_progress","document":4,"point":0})", "form_progress doc=4 point=form_wait"},
      {R"({"kind":"form_progress","document":4,"point":"after"})", nullptr},
      {R"({"kind":"form_progress","document":4,"point":null})", nullptr},
      {R"({"kind":"challenge_cleared","document":9})", "challenge_cleared doc=9"},
      // failed: optional FailurePoint
      {R"({"kind":"failed","document":2})", "failed doc=2 point=none"},
      {R"({"kind":"failed","document":2,"point":null})", "failed doc=2 point=none"},
      {R"({"kind":"failed","document":2,"point":"deadline"})", "failed doc=2 point=deadline"},
      {R"({"kind":"failed","document":2,"point":11})", "failed doc=2 point=page_failed"},
      {R"({"kind":"failed","document":2,"point":12})", nullptr},
      {R"({"kind":"failed","document":2,"point":"timeout"})", nullptr},
      // array form: kind first, then exactly every field in table order
      {R"(["ready","x"])", "ready url=x"},
      {R"(["ready"])", nullptr},
      {R"(["ready","x",1])", nullptr},
      {R"(["hlc",5,null])", "hlc doc=5 container=none"},
      {R"(["hlc",5])", nullptr},
      {R"(["whl",2,"detail","<b>","C1"])", R"(whl doc=2 stage=detail html=<b> container="C1")"},
      {R"(["failed",2,null])", "failed doc=2 point=none"},
      {R"(["failed",2])", nullptr},
      {R"(["resume_stage",7,"form_submit"])", "resume_stage doc=7 stage=form_submit"},
      {R"(["submit","7"])", nullptr},
      {R"([])", nullptr},
      {R"([1,2])", nullptr},
      // neither object nor array
      {R"("ready")", nullptr},
      {R"(null)", nullptr},
      {R"(3)", nullptr},
  };
  // The object stage form needs exactly one key whose value is null or an empty object. In the
  // array form every field must be present, with absent optional ones written as null.
  for (const Case& c : cases) {
    // Tags every failure in this iteration with the input text.
    SCOPED_TRACE(c.input);
    // Every input is valid JSON, so parse does not throw and each case tests only the decoder.
    auto decoded = deserialize_port_message(json::parse(c.input));
    if (c.expected == nullptr) {
      // gtest builds the streamed message only when the expectation fails, which is exactly when
      // decoded holds a value, so *decoded is read only then.
      EXPECT_FALSE(decoded.has_value()) << describe(*decoded);
    } else {
      // ASSERT ends the test on an unexpected refusal before describe() would read an empty
      // optional.
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(describe(*decoded), c.expected);
    }
  }
}

TEST(PortMessage, DuplicateMemberKeepsTheLastValue) {
  // nlohmann keeps a single value for a repeated object key, here the later 8, so the decoder sees
  // only that one.
  auto decoded = deserialize_port_message(json::parse(R"({"kind":"submit","document":1,"document":8})"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(message_document(*decoded), 8u);
  // Ready carries no document, so there is no id to report.
  EXPECT_EQ(message_document(msg::Ready{"u"}), std::nullopt);
}

TEST(PortMessage, WordSetsRoundTripInDeclarationOrder) {
  // Casting each index to the enum relies on the enumerators running 0, 1, 2 … in the same order
  // as the word arrays. A gap or a reordering breaks the round trip here.
  for (std::size_t i = 0; i < kFailurePointWords.size(); ++i) {
    auto p = static_cast<FailurePoint>(i);
    EXPECT_EQ(failure_point_from_word(failure_point_word(p)), p);
  }
  for (std::size_t i = 0; i < kFormProgressWords.size(); ++i) {
    auto p = static_cast<FormProgressPoint>(i);
    EXPECT_EQ(form_progress_from_word(form_progress_word(p)), p);
  }
  // Resume targets are also compared against the array entry itself, so the word for index i must
  // be kChallengeResumeWords[i] exactly.
  for (std::size_t i = 0; i < kChallengeResumeWords.size(); ++i) {
    auto t = static_cast<ChallengeResumeTarget>(i);
    EXPECT_EQ(challenge_resume_target_word(t), kChallengeResumeWords[i]);
    EXPECT_EQ(challenge_resume_from_word(kChallengeResumeWords[i]), t);
  }
  // Spot checks pin the spelling of multi-word points.
  EXPECT_EQ(failure_point_word(FailurePoint::UrlMismatch), "url_mismatch");
  EXPECT_EQ(failure_point_word(FailurePoint::PageFailed), "page_failed");
  EXPECT_EQ(failure_point_word(FailurePoint::ScriptInstall), "script_install");
  // Lookups are exact: capitalisation, an empty word, a trailing space and "detail" (refused by
  // the decoder too) all give nullopt.
  EXPECT_EQ(failure_point_from_word("Deadline"), std::nullopt);
  EXPECT_EQ(failure_point_from_word(""), std::nullopt);
  EXPECT_EQ(form_progress_from_word("after_click "), std::nullopt);
  EXPECT_EQ(challenge_resume_from_word("detail"), std::nullopt);
}

}  // namespace
}  // namespace qv::site_flow
