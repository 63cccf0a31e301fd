// The result record: exact serialisation of every outcome kind, unset fields
// left out, keys in ascending byte order.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lookup/lookup_service.hpp"

namespace qv {
namespace {

using nlohmann::json;

// Serialises an outcome compactly; the expected strings rely on keys coming out in ascending byte
// order.
std::string text(const LookupOutcome& outcome) { return to_compact_json(lookup_outcome_to_json(outcome)); }

// The enum order matches the word list, so index i cast to LookupErrorCode names words[i]. An
// error outcome carries only "ok": false and "reason".
TEST(ResultRecord, ErrorWordsInOrder) {
  const char* words[] = {"engine_unavailable",    "selection_unsupported",   "invalid_reference",
                         "request_denied",        "invalid_response",        "response_too_large",
                         "transport_unavailable", "transport_failed",        "timeout",
                         "site_busy",             "site_window_unavailable", "site_window_close_failed",
                         "challenge_required"};
  for (int i = 0; i < 13; ++i) {
    auto code = static_cast<LookupErrorCode>(i);
    EXPECT_EQ(lookup_error_word(code), words[i]);
    EXPECT_EQ(text(LookupOutcome::error(code)), std::string("{\"ok\":false,\"reason\":\"") + words[i] + "\"}");
  }
  // "not_implemented" comes from not_handled() rather than from any LookupErrorCode value.
  EXPECT_EQ(text(LookupOutcome::not_handled()), R"({"ok":false,"reason":"not_implemented"})");
  EXPECT_EQ(cleanup_status_word(CleanupStatus::Pending), "pending");
  EXPECT_EQ(cleanup_status_word(CleanupStatus::Ok), "ok");
  EXPECT_EQ(cleanup_status_word(CleanupStatus::CloseTimeout), "close_timeout");
  EXPECT_EQ(cleanup_status_word(CleanupStatus::CloseFailed), "close_failed");
}

// An extension-direct capture lists each piece of evidence under "captures" and has no "payload"
// or "url" keys. Nested body keys are sorted as well, so "a" comes before "z".
TEST(ResultRecord, DirectCaptureHasCapturesAndNoPayloadOrUrl) {
  CarrierCapture c;
  c.strategy_id = "kmtc-extension-direct";
  c.recipe_id = "KMTC.lookup";
  c.status = 200;
  c.content_type = "application/json";
  c.elapsed_ms = 1234;
  // Fields are given by position: body, content type, endpoint id, method, slot and status, as the
  // expected output shows. The method is written in upper case.
  EvidenceCapture e{json{{"z", 1}, {"a", json::array({1, "x"})}}, "application/json", "track", RequestMethod::Post,
                    "list", 200};
  // The variant held in strategy decides the "strategy" word and which strategy-specific keys
  // appear.
  c.strategy = ExtensionDirectStrategy{{e}};
  EXPECT_EQ(text(LookupOutcome::capture(c)),
            R"({"capture":{"captures":[{"body":{"a":[1,"x"],"z":1},"contentType":"application/json",)"
            R"("endpointId":"track","method":"POST","slot":"list","status":200}],"contentType":"application/json",)"
            R"("elapsedMs":1234,"recipeId":"KMTC.lookup","status":200,"strategy":"extension_direct",)"
            R"("strategyId":"kmtc-extension-direct"},"ok":true})");
}

TEST(ResultRecord, SiteFlowAndDirectApiCaptures) {
  CarrierCapture site;
  site.status = 200;
  site.content_type = "text/html";
  site.elapsed_ms = 5;
  site.recipe_version = "1.2.0";
  // The std::nullopt field produces no key. Fields of the capture that were never set, such as
  // recipeId and strategyId, are left out.
  site.strategy = SiteFlowStrategy{{"capture.dom", "page.form"}, json{{"rows", json::array()}}, "https://x/y",
                                   std::nullopt, RequestMethod::Get, "detail"};
  EXPECT_EQ(text(LookupOutcome::capture(site)),
            R"({"capture":{"capabilities":["capture.dom","page.form"],"contentType":"text/html","elapsedMs":5,)"
            R"("method":"GET","payload":{"rows":[]},"recipeVersion":"1.2.0","slot":"detail","status":200,)"
            R"("strategy":"site_flow","url":"https://x/y"},"ok":true})");

  CarrierCapture api;
  api.status = 201;
  api.content_type = "application/json";
  api.elapsed_ms = 0;
  // A null payload is written as "payload":null rather than dropped, and an elapsed time of zero
  // is still written.
  api.strategy = DirectApiStrategy{nullptr, "https://api/x"};
  EXPECT_EQ(text(LookupOutcome::capture(api)),
            R"({"capture":{"contentType":"application/json","elapsedMs":0,"payload":null,"status":201,)"
            R"("strategy":"direct_api","url":"https://api/x"},"ok":true})");
}

// Only the diagnostic fields that were set appear. A false boolean is set and is therefore
// written.
TEST(ResultRecord, DirectFailureCarriesOnlyItsFields) {
  LookupFailureDiagnostics d;
  d.stage = "request";
  d.failure_point = "response_status";
  d.status = 503;
  d.byte_length = 10;
  d.body_prefix_bytes = 10;
  d.body_prefix_read_failed = false;
  EXPECT_EQ(text(LookupOutcome::failure(LookupErrorCode::TransportFailed, d)),
            R"({"diagnostics":{"bodyPrefixBytes":10,"bodyPrefixReadFailed":false,"byteLength":10,)"
            R"("failurePoint":"response_status","stage":"request","status":503},"ok":false,)"
            R"("reason":"transport_failed"})");
}

// Setting popup to a default PopupCounters always writes newWindowAdopted, newWindowRejected and
// newWindowRequests, even at zero or empty. Its optional members stay out until set. Each stage
// event writes its resume target as a stage word.
TEST(ResultRecord, SiteFailurePopupGroupAndStageEvents) {
  LookupFailureDiagnostics d;
  d.stage = "list";
  d.failure_point = "deadline";
  // No stage events and no popup group: neither "stageEvents" nor any popup key.
  EXPECT_EQ(text(LookupOutcome::failure(LookupErrorCode::Timeout, d)),
            R"({"diagnostics":{"failurePoint":"deadline","stage":"list"},"ok":false,"reason":"timeout"})");

  d.stage_events = {{"challenge_seen", 12, ChallengeResumeTarget::List},
                    {"resumed", 40, ChallengeResumeTarget::DetailNavigation}};
  // The third field is unset, so urlMismatch carries only "kind" and "expectedPath".
  d.url_mismatch = UrlMismatch{"path", "/a", std::nullopt};
  d.denied_origin = "https://evil";
  d.window_shown = true;
  d.popup = PopupCounters{};
  EXPECT_EQ(text(LookupOutcome::failure(LookupErrorCode::Timeout, d)),
            R"({"diagnostics":{"deniedOrigin":"https://evil","failurePoint":"deadline","newWindowAdopted":0,)"
            R"("newWindowRejected":{},"newWindowRequests":0,"stage":"list","stageEvents":[)"
            R"({"elapsedMs":12,"event":"challenge_seen","stage":"list"},)"
            R"({"elapsedMs":40,"event":"resumed","stage":"detail_navigation"}],)"
            R"("urlMismatch":{"expectedPath":"/a","kind":"path"},"windowShown":true},"ok":false,"reason":"timeout"})");

  // With the other groups cleared, only the popup counters and the base fields remain. Map-valued
  // counters such as dialogCalls are written with sorted keys.
  d.stage_events.clear();
  d.url_mismatch.reset();
  d.denied_origin.reset();
  d.window_shown.reset();
  d.popup->popup_open_calls = 2;
  d.popup->popup_open_null_returns = 1;
  d.popup->popup_open_origins = std::vector<std::string>{"https://a"};
  d.popup->dialog_calls = std::map<std::string, std::uint16_t>{{"confirm", 1}, {"alert", 3}};
  d.popup->popup_observer_intact = true;
  d.popup->dialog_observer_intact = false;
  d.popup->new_window_requests = 4;
  d.popup->new_window_adopted = 1;
  d.popup->new_window_rejected = {{"origin", 3}};
  EXPECT_EQ(text(LookupOutcome::failure(LookupErrorCode::InvalidResponse, d)),
            R"({"diagnostics":{"dialogCalls":{"alert":3,"confirm":1},"dialogObserverIntact":false,)"
            R"("failurePoint":"deadline","newWindowAdopted":1,"newWindowRejected":{"origin":3},)"
            R"("newWindowRequests":4,"popupObserverIntact":true,"popupOpenCalls":2,"popupOpenNullReturns":1,)"
            R"("popupOpenOrigins":["https://a"],"stage":"list"},"ok":false,"reason":"invalid_response"})");
}

// Cleanup is shared through a pointer, and its status word is read at serialisation time. A status
// written after the outcome was built therefore shows in the next serialisation, and it does not
// change error_code().
TEST(ResultRecord, CleanupWordIsReadWhenWritten) {
  auto cleanup = std::make_shared<SiteCleanup>();
  LookupFailureDiagnostics d;
  d.stage = "form_submit";
  d.failure_point = "page_failed";
  LookupOutcome outcome = LookupOutcome::failure(LookupErrorCode::InvalidResponse, d);
  outcome.cleanup = cleanup;
  EXPECT_EQ(text(outcome),
            R"({"cleanup":"pending","diagnostics":{"failurePoint":"page_failed","stage":"form_submit"},)"
            R"("ok":false,"reason":"invalid_response"})");
  {
    // The status is written under the cleanup mutex, the same lock the serialiser reads it under.
    std::lock_guard l(cleanup->mutex);
    cleanup->status = CleanupStatus::CloseTimeout;
  }
  EXPECT_EQ(lookup_outcome_to_json(outcome)["cleanup"], "close_timeout");
  EXPECT_EQ(outcome.error_code(), LookupErrorCode::InvalidResponse);
}

// Ordering is by raw bytes: "B" (0x42) sorts before "a" (0x61) and "b" (0x62), and the key
// starting with byte 0xC3 sorts last.
TEST(ResultRecord, KeysSortByBytesNotByCase) {
  // Upper-case letters sort before lower-case ones, and multi-byte keys after.
  json value{{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"a", 4}};
  EXPECT_EQ(to_compact_json(value), "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}");
}

}  // namespace
}  // namespace qv
