// Capture judging over the packaged recipes and site-flow scripts: the
// response path (MAERSK, RCL, GSL), the DOM path (CMA's declared stage), and
// WHL's refusals.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/assets.hpp"
#include "engine/recipe_engine.hpp"
#include "site_flow/capture_judging.hpp"
#include "support/engine_test_hooks.hpp"
#include "unit/engine_test_env.hpp"

namespace {

using nlohmann::json;
using qv::CarrierCapture;
using qv::LookupErrorCode;
using qv::SiteFlowStrategy;
using qv::site_flow::CaptureJudgement;
using qv::site_flow::CaptureRules;
using qv::site_flow::validate_site_flow_captures;
using namespace std::chrono_literals;

// Wraps the view returned for a packaged origin key in an owned string, so tests can append paths
// with operator+ and compare against URLs the judged record echoes.
std::string origin(std::string_view key) { return std::string(qv::origin_of(key)); }

// Built once on first call, since the function-local static is initialised only once; every test
// then reads the same recipe JSON.
const json& packaged_recipes() {
  static const json recipes = [] {
    auto engine = qv::engine::new_site_flow_engine(qv::engine::test_hooks::unhurried());
    EXPECT_TRUE(engine.has_value());
    // If the global is absent, value_or leaves a null json, and the later at() lookups in
    // rules_for throw a type error instead of judging with empty rules.
    return qv::engine::read_engine_global(*engine, "QUOLVAT_PORTABLE_CARRIER_RECIPES").value_or(json());
  }();
  return recipes;
}

// The rules a flow of `carrier` judges with, from the packaged recipe and the
// validators of its page-executor binding; judged in unhurried engines.
CaptureRules rules_for(const std::string& carrier, const std::string& query_type, const std::string& reference,
                       std::vector<std::string> validators) {
  // Mirrors how a flow assembles its rules: recipe and strategy come from the packaged JSON, and
  // the validator names, query type and reference come from the caller.
  CaptureRules rules;
  rules.engine = qv::engine::test_hooks::unhurried();
  rules.carrier = carrier;
  rules.recipe = packaged_recipes().at(carrier);
  // Takes the first strategy whose capability is the site-flow capture. If none matches,
  // rules.strategy stays null and the at("page") below throws.
  for (const auto& strategy : rules.recipe.at("strategies")) {
    if (strategy.at("capability") == "extension-site-flow-capture") {
      rules.strategy = strategy;
      break;
    }
  }
  const json& page = rules.strategy.at("page");
  // Only a page that declares detailStage sets it. Pages without one keep the default, so a detail
  // capture has no declared stage to match.
  if (page.contains("detailStage")) rules.detail_stage = page.at("detailStage");
  rules.validators = std::move(validators);
  rules.query_type = query_type;
  rules.reference = reference;
  // Copies the allowed page origins in recipe order. get<std::string> throws if any entry is not a
  // string, so a malformed recipe fails loudly here.
  for (const auto& item : rules.recipe.at("security").at("allowedPageOrigins")) {
    rules.allowed_page_origins.push_back(item.get<std::string>());
  }
  return rules;
}

// Each list is the validator names that carrier's page-executor binding declares. rules_for stores
// them unchanged in rules.validators.
const std::vector<std::string> kMaerskValidators = {"QUOLVAT_CARRIER_RUNTIME.matchesMaerskCaptureReference",
                                                    "QUOLVAT_PORTABLE_RECIPE_RUNTIME.validateResponseCapture"};
const std::vector<std::string> kRclValidators = {"QUOLVAT_RCL_CAPTURE.validatedResult",
                                                 "QUOLVAT_PORTABLE_RECIPE_RUNTIME.validateResponseCapture"};
const std::vector<std::string> kGslValidators = {"QUOLVAT_GSL_CAPTURE.validatedResult",
                                                 "QUOLVAT_PORTABLE_RECIPE_RUNTIME.validateResponseCapture"};
const std::vector<std::string> kCmaValidators = {"Plan::capture_dom",
                                                 "QUOLVAT_PORTABLE_RECIPE_RUNTIME.validateTargetDomCapture"};

// Every fixture carries this one capability, and the accepted record echoes it back as-is, as the
// expected records below show.
const json kCapabilities = json::array({"sanitized-portable-recipe-target-dom-v1"});

// The judged capture as the result record writes it, or the error word.
json outcome(const CaptureJudgement& judged) {
  // Turns a refusal into its error word, so a case can compare the judgement with a plain string
  // such as "request_denied" or with a whole record.
  if (const auto* error = std::get_if<LookupErrorCode>(&judged)) {
    return std::string(qv::lookup_error_word(*error));
  }
  return qv::carrier_capture_to_json(std::get<CarrierCapture>(judged));
}

// status is a json rather than an int, so a case can pass the string "200" to reach the type
// check. The defaults give an acceptable JSON GET whose payload names reference 123456789.
json maersk_answer(const std::string& url, json status = 200, std::string content_type = "application/json") {
  return {{"capabilities", kCapabilities}, {"contentType", content_type}, {"method", "GET"},
          {"payload", {{"shipment", "123456789"}, {"containers", json::array({"MSKU1234567"})}}},
          {"status", status}, {"url", url}};
}

TEST(CaptureJudging, MaerskResponsePath) {
  const CaptureRules rules = rules_for("MAERSK", "bl", "123456789", kMaerskValidators);
  const std::string api = origin("api.MAERSK") + "/synergy/tracking/";
  // The elapsed time is 1500 ms plus 999999 ns, just under 1501 ms. The record below shows
  // elapsedMs 1500, so the fraction of a millisecond is dropped rather than rounded up.
  const json accepted = outcome(validate_site_flow_captures(maersk_answer(api + "123456789?operator=MAEU"), rules,
                                                            1500ms + 999999ns));
  // The expected record joins the fields taken from the recipe (strategyId, recipeId,
  // recipeVersion, endpointId, slot) with the fields echoed from the capture.
  EXPECT_EQ(accepted, (json{{"strategy", "site_flow"},
                            {"strategyId", "maersk-extension-site-flow"},
                            {"recipeId", "MAERSK.lookup"},
                            {"recipeVersion", "1.0.1"},
                            {"status", 200},
                            {"contentType", "application/json"},
                            {"elapsedMs", 1500},
                            {"capabilities", kCapabilities},
                            {"payload", {{"shipment", "123456789"}, {"containers", {"MSKU1234567"}}}},
                            {"url", api + "123456789?operator=MAEU"},
                            {"endpointId", "maersk-synergy-tracking"},
                            {"slot", "tracking-response"}}))
      << accepted.dump();

  // Each case changes one thing in an otherwise acceptable answer. URL mismatches are answered
  // "request_denied"; a bad status or content type is answered "invalid_response".
  struct Case {
    const char* name;
    json capture;
    const char* want;
  } cases[] = {
      // The binding names two validators: the reference check still applies.
      {"another reference", maersk_answer(api + "999999999?operator=MAEU"), "request_denied"},
      {"an extra query parameter", maersk_answer(api + "123456789?operator=MAEU&x=1"), "request_denied"},
      {"another operator", maersk_answer(api + "123456789?operator=SAFM"), "request_denied"},
      {"a path below the reference", maersk_answer(api + "123456789/x?operator=MAEU"), "request_denied"},
      {"the site's origin", maersk_answer(origin("site.MAERSK") + "/synergy/tracking/123456789?operator=MAEU"),
       "request_denied"},
      {"status 304", maersk_answer(api + "123456789?operator=MAEU", 304), "invalid_response"},
      {"status as text", maersk_answer(api + "123456789?operator=MAEU", "200"), "invalid_response"},
      {"an HTML answer", maersk_answer(api + "123456789?operator=MAEU", 200, "text/html"), "invalid_response"},
      {"no capture at all", json(), "request_denied"},
  };
  // Judged with zero elapsed time, because only the error word is compared. The case name is
  // streamed so a failing row can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_site_flow_captures(c.capture, rules, 0ms)), c.want) << c.name;
  }
  // 299 passes the status test and is answered as the evidence's status.
  const json edge = outcome(validate_site_flow_captures(maersk_answer(api + "123456789?operator=MAEU", 299), rules, 0ms));
  // The accepted record reports 299 unchanged, not normalised to 200.
  EXPECT_EQ(edge.value("status", 0), 299) << edge.dump();
}

// Both status and payload are json, so the table below can build a null payload and non-200
// statuses. Method and URL are fixed at that carrier's POST endpoint.
json rcl_answer(json status, json payload) {
  return {{"capabilities", kCapabilities}, {"contentType", "application/json"}, {"method", "POST"},
          {"payload", std::move(payload)}, {"status", std::move(status)},
          {"url", origin("site.RCL") + "/CargoTracking/cargoApi/cargoTracking"}};
}

TEST(CaptureJudging, RclAndGslRecordsOfTheirScripts) {
  const CaptureRules rcl = rules_for("RCL", "bl", "RCLB12345678", kRclValidators);
  const json rows = {{"bookingNo", "RCLB12345678"},
                     {"containerList", {{{"blNo", "RCLB12345678"}, {"containerNo", "ABCU1234567"}}}}};
  const json accepted = outcome(validate_site_flow_captures(rcl_answer(200, rows), rcl, 10ms));
  // The input rows have no movementDetails, yet the accepted payload shows each container row with
  // an empty movementDetails array. Judging fills that field in when it is absent.
  EXPECT_EQ(accepted.value("payload", json()),
            (json{{"bookingNo", "RCLB12345678"},
                  {"containerList",
                   {{{"blNo", "RCLB12345678"}, {"containerNo", "ABCU1234567"}, {"movementDetails", json::array()}}}}}))
      << accepted.dump();
  EXPECT_EQ(accepted.value("endpointId", ""), "rcl-cargo-tracking");
  EXPECT_EQ(accepted.value("url", ""), origin("site.RCL") + "/CargoTracking/cargoApi/cargoTracking");

  // A container row whose blNo differs from the requested reference. Everything else in it is
  // acceptable.
  const json other = {{"containerList", {{{"blNo", "RCLB99999999"}, {"containerNo", "ABCU1234567"}}}}};
  struct Case {
    const char* name;
    json capture;
    const char* want;
    // Whether is_refused_api_record should treat the raw answer as the script's refusal record.
    // This is checked separately from the judgement.
    bool refused_record;
  } cases[] = {
      {"the reference limit", rcl_answer(429, nullptr), "invalid_response", true},
      {"a 304", rcl_answer(304, rows), "invalid_response", true},
      {"a 500", rcl_answer(500, rows), "invalid_response", true},
      {"another reference", rcl_answer(200, other), "invalid_response", false},
      {"the answer that was asked for", rcl_answer(200, rows), "", false},
  };
  for (const auto& c : cases) {
    // The EXPECTs below stream no case name, so the trace labels each failure with the case that
    // produced it.
    SCOPED_TRACE(c.name);
    // An empty want marks a case that is checked only against is_refused_api_record. Its accepted
    // judgement was already compared in full above.
    if (c.want[0] != '\0') {
      EXPECT_EQ(outcome(validate_site_flow_captures(c.capture, rcl, 0ms)), c.want);
    }
    // In these cases the refusal flag follows the status: 429, 304 and 500 are refused records
    // whatever the payload. A 200 with another reference is not a refused record, even though
    // judging rejects it.
    EXPECT_EQ(qv::site_flow::is_refused_api_record(c.capture, rcl), c.refused_record);
  }

  const CaptureRules gsl = rules_for("GSL", "bl", "GSLUABC1234567", kGslValidators);
  const json gsl_answer = {{"capabilities", kCapabilities},
                           {"contentType", "application/json"},
                           {"method", "POST"},
                           {"payload", {{"status", "ok"}, {"data", {{"message", {{"containerid", "GSLUABC1234567"}}}}}}},
                           {"status", 200},
                           {"url", origin("site.GSL") + "/api/cms"}};
  const json gsl_ok = outcome(validate_site_flow_captures(gsl_answer, gsl, 0ms));
  // This carrier's accepted answer lands in the "tracking-json" slot rather than a response slot,
  // as the recipe names it.
  EXPECT_EQ(gsl_ok.value("slot", ""), "tracking-json") << gsl_ok.dump();
  // Fields the answer lacks come back as null or empty objects, so the payload always has the same
  // shape however sparse the site's answer is.
  EXPECT_EQ(gsl_ok.value("payload", json()),
            (json{{"status", "ok"},
                  {"data",
                   {{"status", nullptr},
                    {"message",
                     {{"containerid", "GSLUABC1234567"},
                      {"container_flag", nullptr},
                      {"response", json::object()},
                      {"pol", json::object()},
                      {"pod", json::object()}}}}}}));
  json wrong = gsl_answer;
  // Only the containerid changes. The answer turning invalid shows that the reference check reads
  // this field.
  wrong["payload"]["data"]["message"]["containerid"] = "GSLUABC7654321";
  EXPECT_EQ(outcome(validate_site_flow_captures(wrong, gsl, 0ms)), "invalid_response");
}

// The selector of the list stage. The detail selector below extends it with a nested card section.
const std::string kCmaResults = "main#shipmenttracking section#multiresultssection";

// A target-dom capture carries no method key and an empty sanitisation list, matching what the DOM
// path accepts.
json cma_dom(std::string selector, std::string payload) {
  return {{"capabilities", kCapabilities},
          {"contentType", "text/html"},
          {"kind", "target-dom"},
          {"payload", std::move(payload)},
          {"sanitization", {{"retained", json::array()}}},
          {"selector", std::move(selector)},
          {"status", 200},
          {"url", origin("site.CMA") + "/ebusiness/tracking/search"}};
}

TEST(CaptureJudging, CmaDomPath) {
  const CaptureRules rules = rules_for("CMA", "bl", "CMDU1234567890", kCmaValidators);
  const json list = cma_dom(kCmaResults, "<section id=\"multiresultssection\">CMDU1234567890</section>");
  // The DOM path takes an object keyed by stage ("list", optionally "detail"). The 2 s elapsed
  // time becomes elapsedMs 2000.
  const json accepted = outcome(validate_site_flow_captures({{"list", list}}, rules, 2s));
  EXPECT_EQ(accepted, (json{{"strategy", "site_flow"},
                            {"strategyId", "cma-extension-site-flow"},
                            {"recipeId", "CMA.lookup"},
                            {"recipeVersion", "1.0.0"},
                            {"status", 200},
                            {"contentType", "text/html"},
                            {"elapsedMs", 2000},
                            {"capabilities", kCapabilities},
                            {"payload", "<section id=\"multiresultssection\">CMDU1234567890</section>"},
                            {"url", origin("site.CMA") + "/ebusiness/tracking/search"},
                            {"endpointId", "cma-tracking-result-dom"},
                            {"slot", "tracking-result"}}))
      << accepted.dump();

  // The miss slot answers for a list-only capture.
  const json miss = cma_dom("main#shipmenttracking form div.alert-error#trackingAlertError[role=\"alert\"]",
                            "<div>No result</div>");
  // The same list key with the not-found selector selects the "tracking-not-found" slot, so the
  // slot follows the selector rather than the key.
  EXPECT_EQ(outcome(validate_site_flow_captures({{"list", miss}}, rules, 0ms)).value("slot", ""),
            "tracking-not-found");

  // A detail with its inline record: both pages and the declared fields.
  json detail = cma_dom(kCmaResults + " article.result-card section.result-card--details:not(.is-hidden)",
                        "<section>moves</section>");
  // Secret and the nested Cookie are not declared fields. The expected detailData keeps only
  // ContainerReference and, in each PastMoves entry, its Date field.
  detail["record"] = {{"ContainerReference", "CMAU1234567"}, {"Secret", "x"},
                      {"PastMoves", {{{"Date", "2026-01-01"}, {"Cookie", "c"}}}}};
  // With both stages present, the record becomes JSON. listHtml and detailHtml carry the two
  // pages, and detailData carries the filtered inline record.
  const json with_detail = outcome(validate_site_flow_captures({{"list", list}, {"detail", detail}}, rules, 0ms));
  EXPECT_EQ(with_detail.value("contentType", ""), "application/json") << with_detail.dump();
  EXPECT_EQ(with_detail.value("slot", ""), "tracking-detail");
  EXPECT_EQ(with_detail.value("payload", json()),
            (json{{"listHtml", "<section id=\"multiresultssection\">CMDU1234567890</section>"},
                  {"detailHtml", "<section>moves</section>"},
                  {"detailData", {{"ContainerReference", "CMAU1234567"}, {"PastMoves", {{{"Date", "2026-01-01"}}}}}}}));

  // Copies the accepted list capture, overrides one key, and wraps it as a list-only capture, so
  // each case differs from an accepted capture in exactly one field.
  auto changed = [&](const char* key, json value) {
    json copy = list;
    copy[key] = std::move(value);
    return json{{"list", copy}};
  };
  // Two 600,000-character pages make 1.2 million characters in one capture. That is enough to be
  // answered "response_too_large" rather than "invalid_response".
  const std::string big(600'000, 'x');
  struct Case {
    const char* name;
    json capture;
    const char* want;
  } cases[] = {
      {"status 201", changed("status", 201), "invalid_response"},
      {"status as text", changed("status", "200"), "invalid_response"},
      {"status with a fraction", changed("status", 200.0), "invalid_response"},
      {"a method", changed("method", "GET"), "invalid_response"},
      {"a page under http", changed("url", "http://www.cma-cgm.com/ebusiness/tracking/search"), "invalid_response"},
      {"a page with user information", changed("url", "https://u@www.cma-cgm.com/ebusiness/tracking/search"),
       "invalid_response"},
      {"another site's page", changed("url", origin("site.ANL") + "/ebusiness/tracking/search"), "invalid_response"},
      {"a path below the search page", changed("url", origin("site.CMA") + "/ebusiness/tracking/search/x"),
       "invalid_response"},
      {"an empty page", changed("payload", ""), "invalid_response"},
      {"the detail slot as the list", json{{"list", detail}}, "invalid_response"},
      {"an unknown key", json{{"list", list}, {"extra", 1}}, "invalid_response"},
      {"no list", json{{"detail", detail}}, "invalid_response"},
      {"a history for CMA", json{{"list", list}, {"histories", {{{"containerNo", "ABCU1234567"}, {"result", list}}}}},
       "invalid_response"},
      {"not an object", json::array({list}), "invalid_response"},
      {"two large pages", json{{"list", cma_dom(kCmaResults, big)}, {"detail", cma_dom(detail["selector"], big)}},
       "response_too_large"},
  };
  // Every row is expected to be refused, so elapsed time plays no part.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_site_flow_captures(c.capture, rules, 0ms)), c.want) << c.name;
  }
  // A null method counts as no method: it is accepted, while the string "GET" in the table above
  // is refused.
  json with_method_null = list;
  with_method_null["method"] = nullptr;
  EXPECT_EQ(outcome(validate_site_flow_captures({{"list", with_method_null}}, rules, 0ms)).value("slot", ""),
            "tracking-result");
}

TEST(CaptureJudging, WhlRefusals) {
  // This carrier's captures go through validate_whl_captures, which takes the rules before the
  // capture, unlike validate_site_flow_captures.
  const CaptureRules rules = rules_for("WHL", "bl", "123G456789", {"Plan::capture_whl"});
  // One character longer than a 250,000-character page. Paired with the empty movementHtml case,
  // it bounds the page size from both sides.
  const std::string page(250'001, 'x');
  // Each capture breaks one rule: an extra key, an empty page, an oversized page, a misnamed key,
  // or an array instead of an object.
  for (const json& capture : {
           json{{"listHtml", "a"}, {"detailHtml", "b"}, {"movementHtml", "c"}, {"extra", "d"}},
           json{{"listHtml", "a"}, {"detailHtml", "b"}, {"movementHtml", ""}},
           json{{"listHtml", "a"}, {"detailHtml", "b"}, {"movementHtml", page}},
           json{{"listHtml", "a"}, {"detailHtml", "b"}, {"movement", "c"}},
           json::array({"a", "b", "c"}),
       }) {
    EXPECT_EQ(outcome(qv::site_flow::validate_whl_captures(rules, capture, 0ms)), "invalid_response")
        << capture.dump().substr(0, 80);
  }
}

// The accepted text is four capital letters and seven digits. Each rejected text changes one
// property: letter case, letter count, digit count, a non-digit, or emptiness.
TEST(CaptureJudging, ContainerNumbers) {
  EXPECT_TRUE(qv::site_flow::is_container_number_text("ABCU1234567"));
  for (const char* bad : {"abcu1234567", "ABC1234567", "ABCU12345678", "ABCU123456X", ""}) {
    EXPECT_FALSE(qv::site_flow::is_container_number_text(bad)) << bad;
  }
}

}  // namespace
