// The direct lookup over the packaged scripts with a scripted transport in
// place of HTTPS: the transitions, the kept bodies and the envelope, the
// preparation failures, the budget, and the hand-over to the site flow. The
// executor's own checks before any connection are tested on the real
// transport against a port where nothing listens.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/assets.hpp"
#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"
#include "lookup/direct/direct_lookup.hpp"
#include "support/loopback_port.hpp"
#include "unit/engine_test_env.hpp"
#include "unit/lookup_support.hpp"

namespace {

using nlohmann::json;
using namespace qv;
using SteadyClock = std::chrono::steady_clock;

// Origin of the test host that origin_of gives for the carrier's api. name.
std::string api(std::string_view carrier) { return std::string(origin_of("api." + std::string(carrier))); }

LookupRequest lookup(CarrierCode carrier, QueryType type, std::string reference) {
  return LookupRequest{carrier, type, std::move(reference)};
}

// text is decoded before body is moved from, since after the move body no longer holds the bytes.
DirectResponse response(int status, std::string content_type, std::string body) {
  DirectResponse r;
  r.status = static_cast<std::uint16_t>(status);
  r.content_type = std::move(content_type);
  r.text = decode_direct_body(body);
  r.body = std::move(body);
  return r;
}

// Answers each request by its endpoint id and records what it was asked.
struct ScriptedTransport {
  // Scripted answers keyed by endpoint id; sent keeps each spec in the order it was asked for.
  std::map<std::string, DirectSendResult> answers;
  std::vector<RequestSpec> sent;

  // The returned function captures this, so the ScriptedTransport must outlive every lookup that
  // uses it. An endpoint with no answer fails as TransportFailed. A response answer fills the
  // diagnostics status and read_response point, as a real read would, while an error answer leaves
  // them as they were.
  DirectTransport transport() {
    return [this](const RequestSpec& spec, std::uint64_t, SteadyClock::duration, LookupFailureDiagnostics& d) {
      sent.push_back(spec);
      auto it = answers.find(spec.endpoint_id);
      if (it == answers.end()) return DirectSendResult(LookupErrorCode::TransportFailed);
      if (auto* r = std::get_if<DirectResponse>(&it->second)) {
        d.status = r->status;
        d.failure_point = "read_response";
      }
      return it->second;
    };
  }
};

json outcome_json(const LookupOutcome& outcome) { return lookup_outcome_to_json(outcome); }

// The outcome without its elapsedMs, which is checked on its own.
json without_elapsed(json j) {
  // elapsedMs depends on timing, so it is removed here and checked on its own; a failure outcome
  // has no capture and is returned unchanged.
  if (j.contains("capture")) j["capture"].erase("elapsedMs");
  return j;
}

// Builds the expected failure outcome; extra keys are merged into the diagnostics and replace keys
// of the same name.
json failure(std::string_view word, std::string_view stage, std::string_view point, json extra = json::object()) {
  json diagnostics = {{"stage", stage}, {"failurePoint", point}};
  diagnostics.update(extra);
  return json{{"ok", false}, {"reason", word}, {"diagnostics", diagnostics}};
}

// Lookups whose recipe engines have the test hooks' unhurried call budget: no
// verdict here may hang on the machine's speed.
DirectLookupOptions unhurried_options() {
  // Only the engine factory is set; every other option keeps its default.
  DirectLookupOptions options;
  options.new_engine = [] { return engine::new_recipe_engine(engine::test_hooks::unhurried()); };
  return options;
}

const char* kContainerBody = R"({"list":[{"FRTBNO":"CKCOABC1234567","CNTR":"ABCU1234567"}]})";

// Both requests of the strategy answer, and the envelope keeps each capture with its endpoint,
// method and slot. The content type loses its parameters, so application/json; charset=UTF-8
// becomes application/json. The text/plain body is parsed as JSON after its byte-order mark is
// dropped. The reference is upper-cased and loses its first four letters before it goes into the
// first body: ckcoabc1234567 becomes INBNO ABC1234567.
TEST(DirectLookup, CklCapturesBothResponsesIntoTheEnvelope) {
  ScriptedTransport t;
  t.answers.emplace("ckl-container", response(200, "application/json; charset=UTF-8", kContainerBody));
  t.answers.emplace("ckl-schedule", response(200, "text/plain", "\xEF\xBB\xBF{\"rows\":[1]}"));
  DirectLookupOptions options = unhurried_options();
  options.send = t.transport();
  const auto before = SteadyClock::now();
  // started marks the start of the budget, and elapsedMs is measured from it.
  options.started = before;
  auto outcome = run_direct_lookup(lookup(CarrierCode::CKL, QueryType::Bl, "ckcoabc1234567"), options);
  // Measured after the run, so a correct elapsedMs can never exceed it.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - before).count();

  json out = outcome_json(outcome);
  const json expected = {
      {"ok", true},
      {"capture",
       {{"captures",
         {{{"body", json::parse(kContainerBody)}, {"contentType", "application/json"}, {"endpointId", "ckl-container"},
           {"method", "POST"}, {"slot", "container-response"}, {"status", 200}},
          {{"body", {{"rows", {1}}}}, {"contentType", "text/plain"}, {"endpointId", "ckl-schedule"},
           {"method", "POST"}, {"slot", "schedule-response"}, {"status", 200}}}},
        {"contentType", "application/vnd.3vek.carrier-evidence+json"},
        {"recipeId", "CKL.lookup"},
        {"recipeVersion", "1.0.0"},
        {"status", 200},
        {"strategy", "extension_direct"},
        {"strategyId", "ckl-extension-direct"}}}};
  EXPECT_EQ(without_elapsed(out), expected) << out.dump();
  ASSERT_TRUE(out["capture"]["elapsedMs"].is_number_unsigned());
  EXPECT_LE(out["capture"]["elapsedMs"].get<std::int64_t>(), waited);

  ASSERT_EQ(t.sent.size(), 2u);
  EXPECT_EQ(t.sent[0].url, api("CKL") + "/action/sup.WESSUP411.WESSUP411R02");
  EXPECT_EQ(t.sent[0].body, R"({"reqMeta":{"PRGCOD":"WESSUP411","LOGINYN":"N"},"reqData":{"INBNO":"ABC1234567","INTYP":"BNO","LANG":"","CNO":""}})");
  EXPECT_EQ(t.sent[1].endpoint_id, "ckl-schedule");
  // headers->at throws if the follow-up request lacks the header, so a missing header fails the
  // test too.
  EXPECT_EQ(t.sent[1].headers->at("submissionid"), "mf_wfm_intro_tac_layout_contents_WESTRK001_body_sbm_WESSUP411R01");
}

// The follow-up request is optional: its InvalidResponse leaves the container capture as the only
// one. A Timeout, by contrast, ends the whole lookup as a failure at the transport.
TEST(DirectLookup, AFailedOptionalFollowUpLeavesTheFirstCapture) {
  ScriptedTransport t;
  t.answers.emplace("ckl-container", response(200, "application/json", kContainerBody));
  t.answers.emplace("ckl-schedule", LookupErrorCode::InvalidResponse);
  DirectLookupOptions options = unhurried_options();
  options.send = t.transport();
  json out = outcome_json(run_direct_lookup(lookup(CarrierCode::CKL, QueryType::Bl, "ABC1234567"), options));
  ASSERT_EQ(out["ok"], true) << out.dump();
  ASSERT_EQ(out["capture"]["captures"].size(), 1u);
  EXPECT_EQ(out["capture"]["captures"][0]["body"], json::parse(kContainerBody));

  // A time-out is fatal even for an optional request.
  t.answers["ckl-schedule"] = LookupErrorCode::Timeout;
  // Only the recorded sends are cleared; the container answer stays in place.
  t.sent.clear();
  out = outcome_json(run_direct_lookup(lookup(CarrierCode::CKL, QueryType::Bl, "ABC1234567"), options));
  EXPECT_EQ(out, failure("timeout", "acquisition", "transport"));
}

// Each case fails on the container request, so exactly one send is made. A transport error is
// blamed on the transport. Three responses are refused when the response is accepted: a text/html
// content type, an empty one, and a body of 999999 spaces plus one byte, 1000000 bytes in all.
// Those refusals carry the status and the byte length in the diagnostics.
TEST(DirectLookup, FailuresOfTheFirstRequestAndOfTheResponseRules) {
  struct Case {
    std::string name;
    DirectSendResult answer;
    json expected;
  };
  const std::vector<Case> cases = {
      {"404", LookupErrorCode::InvalidResponse, failure("invalid_response", "acquisition", "transport")},
      {"html", response(200, "text/html", "{}"),
       failure("invalid_response", "acquisition", "accept_response", {{"status", 200}, {"byteLength", 2}})},
      {"no content type", response(200, "", "{}"),
       failure("invalid_response", "acquisition", "accept_response", {{"status", 200}, {"byteLength", 2}})},
      {"script's size rule", response(200, "application/json", std::string(999'999, ' ') + "\xFF"),
       failure("response_too_large", "acquisition", "accept_response", {{"status", 200}, {"byteLength", 1'000'000}})},
  };
  for (const auto& c : cases) {
    ScriptedTransport t;
    t.answers.emplace("ckl-container", c.answer);
    DirectLookupOptions options = unhurried_options();
    options.send = t.transport();
    json out = outcome_json(run_direct_lookup(lookup(CarrierCode::CKL, QueryType::Bl, "ABC1234567"), options));
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_EQ(t.sent.size(), 1u) << c.name;
  }
}

// Refusals during preparation, before the transport is touched. A container query is not among
// that carrier's selections, and a two-digit reference is refused by the recipe.
TEST(DirectLookup, PreparationEndsBeforeAnyRequest) {
  struct Case {
    std::string name;
    LookupRequest request;
    json expected;
  };
  const std::vector<Case> cases = {
      {"cntr is never selected", lookup(CarrierCode::KMTC, QueryType::Cntr, "ABCU1234567"),
       failure("selection_unsupported", "selection", "prepare")},
      {"reference the recipe refuses", lookup(CarrierCode::CKL, QueryType::Bl, "12"),
       failure("invalid_reference", "selection", "prepare")},
  };
  for (const auto& c : cases) {
    ScriptedTransport t;
    DirectLookupOptions options = unhurried_options();
    options.send = t.transport();
    EXPECT_EQ(outcome_json(run_direct_lookup(c.request, options)), c.expected) << c.name;
    EXPECT_TRUE(t.sent.empty()) << c.name;
  }

  // A carrier without a direct strategy is not handled, and nothing is sent.
  ScriptedTransport t;
  DirectLookupOptions options = unhurried_options();
  options.send = t.transport();
  // Not handled is a separate result from a failure outcome; the service test below relies on it
  // to reach the site flow.
  EXPECT_TRUE(run_direct_lookup(lookup(CarrierCode::MSC, QueryType::Bl, "MEDU1234567"), options).is_not_handled());
  EXPECT_TRUE(run_direct_lookup(lookup(CarrierCode::HLC, QueryType::Bl, "HLCU12345678"), options).is_not_handled());
  EXPECT_TRUE(t.sent.empty());
}

// Engines whose recipes table is a changed copy of the packaged one.
std::function<std::optional<engine::RecipeEngine>()> engine_with_recipe_change(std::string change) {
  // Loads the packaged recipes, request shapes and runtime, then a patch that runs last. The patch
  // deep-copies the recipes global through a JSON round trip into r, applies change to r and puts
  // the copy back. Its text sits in a function-local static shared by every factory made here, and
  // each call writes its own change into it just before building.
  return [change]() {
    static std::string patch;
    patch = "(function(){ const r = JSON.parse(JSON.stringify(globalThis.QUOLVAT_PORTABLE_CARRIER_RECIPES)); " +
            change + "; globalThis.QUOLVAT_PORTABLE_CARRIER_RECIPES = r; })();";
    return engine::test_hooks::new_engine_with_scripts(
        {asset_text("recipes/carrier_recipes.js"), asset_text("direct/request_shapes.js"),
         asset_text("recipes/recipe_runtime.js"), patch});
  };
}

// The host enforces these security rules on the recipe, and each breach ends as request_denied in
// preparation with nothing sent. The breaches are credentials other than omit, a redirects word in
// another case, and an allowed origin with a trailing slash that the first request's origin does
// not match. The last is a capture list emptied so the script reports an error word.
TEST(DirectLookup, RecipeSecurityRefusesTheLookup) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"credentials site-owned", "r.CKL.security.credentials = 'site-owned'"},
      {"redirects with a capital", "r.CKL.security.redirects = 'Deny'"},
      {"first request's origin not listed", "r.CKL.security.allowedRequestOrigins = ['" + api("CKL") + "/']"},
      {"a script error word", "r.CKL.strategies[0].steps[0].captures = []"},
  };
  for (const auto& [name, change] : cases) {
    ScriptedTransport t;
    // No unhurried engine here: new_engine is the patched factory.
    DirectLookupOptions options;
    options.send = t.transport();
    options.new_engine = engine_with_recipe_change(change);
    json out = outcome_json(run_direct_lookup(lookup(CarrierCode::CKL, QueryType::Bl, "ABC1234567"), options));
    EXPECT_EQ(out, failure("request_denied", "selection", "prepare")) << name;
    EXPECT_TRUE(t.sent.empty()) << name;
  }
  // A recipe the host cannot read.
  DirectLookupOptions options;
  // Without maxResponseBytes the recipe cannot be read, and a factory that yields no engine fails
  // the same way, as engine_unavailable.
  options.new_engine = engine_with_recipe_change("delete r.CKL.security.maxResponseBytes");
  EXPECT_EQ(outcome_json(run_direct_lookup(lookup(CarrierCode::CKL, QueryType::Bl, "ABC1234567"), options)),
            failure("engine_unavailable", "selection", "prepare"));
  options.new_engine = [] { return std::optional<engine::RecipeEngine>(); };
  EXPECT_EQ(outcome_json(run_direct_lookup(lookup(CarrierCode::CKL, QueryType::Bl, "ABC1234567"), options)),
            failure("engine_unavailable", "selection", "prepare"));
}

// A start 30 s in the past leaves no budget, so the lookup fails at the request contract before
// the first send.
TEST(DirectLookup, ASpentBudgetSendsNothing) {
  ScriptedTransport t;
  DirectLookupOptions options = unhurried_options();
  options.send = t.transport();
  options.started = SteadyClock::now() - std::chrono::seconds(30);
  EXPECT_EQ(outcome_json(run_direct_lookup(lookup(CarrierCode::CKL, QueryType::Bl, "ABC1234567"), options)),
            failure("timeout", "acquisition", "request_contract"));
  EXPECT_TRUE(t.sent.empty());
}

// The executor on the real transport: every refusal below comes before any
// connection (nothing listens on the port, which would be "transport_failed").
TEST(DirectRequest, RefusalsBeforeAnyConnection) {
  auto engine = engine::new_recipe_engine(engine::test_hooks::unhurried());
  ASSERT_TRUE(engine);
  const int port = qv::test::closed_loopback_port();
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  LookupRequest request = lookup(CarrierCode::YML, QueryType::Booking, "AB123");
  // The contract state declares one GET request, by endpoint id and slot, that may only take
  // application/json.
  const json contract_state = {
      {"contracts", {{{"contentTypes", {"application/json"}}, {"endpointId", "yml-tracking"}, {"method", "GET"},
                      {"slot", "tracking-response"}}}}};
  const json transition = {{"state", contract_state}};

  // Each run makes a fresh session with credentials omit, redirects deny, the given allowed
  // origins and a 1000000-byte limit.
  auto run = [&](RequestSpec spec, std::vector<std::string> allowed, LookupFailureDiagnostics& d) {
    DirectSession session{*engine, request, Security{"omit", "deny", std::move(allowed), 1'000'000},
                          SteadyClock::now(), {}};
    return execute_direct_request(session, spec, transition, d);
  };
  auto spec_for = [](std::string url) {
    RequestSpec spec;
    spec.url = std::move(url);
    spec.endpoint_id = "yml-tracking";
    spec.slot = "tracking-response";
    return spec;
  };
  // The tracking URL for the request's reference, used where only another part of the request is
  // to be refused.
  const std::string yml = api("YML") + "/api/CargoTracking/GetTracking?paramTrackNo=AB123&paramTrackPosition=SEARCH&paramRefNo=";

  struct Case {
    std::string name;
    RequestSpec spec;
    std::vector<std::string> allowed;
  };
  // Same URL, but with a slot the contract does not declare.
  RequestSpec undeclared = spec_for(yml);
  undeclared.slot = "other";
  RequestSpec user = spec_for("https://u:p@" + api("YML").substr(8) + "/api/CargoTracking/GetTracking");
  // Origin matching is exact, so the origin followed by a slash does not list the URL's origin.
  // The last case does list the loopback origin, so only the request shape can refuse it.
  const std::vector<Case> cases = {
      {"origin not listed", spec_for(yml), {api("YML") + "/"}},
      {"undeclared request", undeclared, {api("YML")}},
      {"user information", user, {api("YML")}},
      {"shape refused", spec_for(origin + "/api/CargoTracking/GetTracking"), {origin}},
  };
  for (const auto& c : cases) {
    LookupFailureDiagnostics d;
    auto result = run(c.spec, c.allowed, d);
    ASSERT_TRUE(std::holds_alternative<LookupErrorCode>(result)) << c.name;
    EXPECT_EQ(std::get<LookupErrorCode>(result), LookupErrorCode::RequestDenied) << c.name;
    EXPECT_EQ(d.stage, "acquisition") << c.name;
    EXPECT_EQ(d.failure_point, "request_contract") << c.name;
  }

  // The transport's own refusals.
  auto send = [&](std::string url, std::map<std::string, std::string> headers) {
    RequestSpec spec = spec_for(std::move(url));
    spec.headers = std::move(headers);
    LookupFailureDiagnostics d;
    auto result = send_direct_request(spec, 1'000'000, std::chrono::seconds(5), d);
    // None of these calls should get a response, so one maps to SiteBusy, which no expectation
    // below uses, and that case fails.
    return std::holds_alternative<LookupErrorCode>(result) ? std::get<LookupErrorCode>(result)
                                                           : LookupErrorCode::SiteBusy;
  };
  // The plain https request to the closed port fails to connect, so each RequestDenied below is
  // decided before any connection.
  EXPECT_EQ(send(origin + "/", {}), LookupErrorCode::TransportFailed);  // the port is really closed
  // These are refused: http, a cookie header in any letter case, Proxy-Authorization, an
  // underscore in a header name, a newline or control byte in a value, and user information in the
  // URL.
  EXPECT_EQ(send("http://127.0.0.1:" + std::to_string(port) + "/", {}), LookupErrorCode::RequestDenied);
  EXPECT_EQ(send(origin + "/", {{"COOKIE", "a=b"}}), LookupErrorCode::RequestDenied);
  EXPECT_EQ(send(origin + "/", {{"Proxy-Authorization", "x"}}), LookupErrorCode::RequestDenied);
  EXPECT_EQ(send(origin + "/", {{"x_name", "v"}}), LookupErrorCode::RequestDenied);
  EXPECT_EQ(send(origin + "/", {{"x-name", "a\nb"}}), LookupErrorCode::RequestDenied);
  EXPECT_EQ(send(origin + "/", {{"x-name", std::string("a\x01") + "b"}}), LookupErrorCode::RequestDenied);
  // An empty header value passes the checks and reaches the closed port.
  EXPECT_EQ(send(origin + "/", {{"x-name", ""}}), LookupErrorCode::TransportFailed);
  EXPECT_EQ(send("https://user@127.0.0.1:" + std::to_string(port) + "/", {}), LookupErrorCode::RequestDenied);
}

// Both carriers are routed native-direct. The first has no direct strategy, so perform_lookup
// hands it to the site flow, whose ChallengeRequired comes back. The second's refused reference
// ends in the direct lookup, and the site flow is not called again.
TEST(DirectLookupService, NotHandledHandsOverToTheSiteFlow) {
  qv::testing::ServiceFixture f(qv::testing::table_routes({{"MSC/bl", "native-direct"}, {"CKL/bl", "native-direct"}}));
  int site_flows = 0;
  f.service.executors = default_lookup_executors();
  // The default direct executor, with unhurried engines.
  f.service.executors.direct = [](const LookupRequest& request) {
    return run_direct_lookup(request, unhurried_options());
  };
  f.service.executors.site_flow = [&](const LookupRequest&, const std::shared_ptr<LookupProgress>&) {
    ++site_flows;
    return LookupOutcome::error(LookupErrorCode::ChallengeRequired);
  };
  auto outcome = perform_lookup(f.service, lookup(CarrierCode::MSC, QueryType::Bl, "MEDU1234567"), nullptr);
  EXPECT_EQ(outcome.error_code(), LookupErrorCode::ChallengeRequired);
  EXPECT_EQ(site_flows, 1);
  // A direct strategy runs directly: a reference the recipe refuses ends there.
  outcome = perform_lookup(f.service, lookup(CarrierCode::CKL, QueryType::Bl, "12"), nullptr);
  EXPECT_EQ(outcome_json(outcome), failure("invalid_reference", "selection", "prepare"));
  EXPECT_EQ(site_flows, 1);
}

// Error words map case-sensitively. Any word starting with direct_http_ is InvalidResponse, even
// with nothing after the underscore. direct_http alone, a capitalized word and any unknown word
// fall to RequestDenied.
TEST(DirectRecords, ErrorWordsAndSelections) {
  const std::vector<std::pair<std::string, LookupErrorCode>> words = {
      {"direct_flow_unavailable", LookupErrorCode::SelectionUnsupported},
      {"direct_response_too_large", LookupErrorCode::ResponseTooLarge},
      {"direct_content_type_denied", LookupErrorCode::InvalidResponse},
      {"direct_required_capture_missing", LookupErrorCode::InvalidResponse},
      {"direct_http_", LookupErrorCode::InvalidResponse},
      {"direct_http_404", LookupErrorCode::InvalidResponse},
      {"direct_http", LookupErrorCode::RequestDenied},
      {"Direct_flow_unavailable", LookupErrorCode::RequestDenied},
      {"timeout", LookupErrorCode::Timeout},
      {"site_busy", LookupErrorCode::SiteBusy},
      {"Timeout", LookupErrorCode::RequestDenied},
      {"direct_origin_denied", LookupErrorCode::RequestDenied},
      {"Invalid Heung-A reference.", LookupErrorCode::RequestDenied},
  };
  for (const auto& [word, code] : words) EXPECT_EQ(direct_error_code(word), code) << word;

  // A selection matches only an object entry with the exact carrier code, the strategy id and a
  // queryTypes array holding the query type. captureOnly excludes an entry only when it is true.
  // Non-object entries are skipped, and a null list matches nothing.
  const LookupRequest ckl = lookup(CarrierCode::CKL, QueryType::Bl, "X");
  auto supported = [&](const char* text) {
    json selections = json::parse(text);
    return selection_supported(&selections, ckl, "s", json("bl"));
  };
  EXPECT_TRUE(supported(R"([{"carrier":"CKL","strategyId":"s","queryTypes":["bl"]}])"));
  EXPECT_TRUE(supported(R"([{"carrier":"CKL","strategyId":"s","captureOnly":"yes","queryTypes":["bl"]}])"));
  EXPECT_TRUE(supported(R"([{"carrier":"CKL","strategyId":"s","captureOnly":false,"queryTypes":["bl"]}])"));
  EXPECT_FALSE(supported(R"([{"carrier":"CKL","strategyId":"s","captureOnly":true,"queryTypes":["bl"]}])"));
  EXPECT_FALSE(supported(R"([{"carrier":"ckl","strategyId":"s","queryTypes":["bl"]}])"));
  EXPECT_FALSE(supported(R"([{"carrier":"CKL","strategyId":"t","queryTypes":["bl"]}])"));
  EXPECT_FALSE(supported(R"([{"carrier":"CKL","strategyId":"s","queryTypes":"bl"}])"));
  EXPECT_TRUE(supported(R"([1,{"carrier":"CKL","strategyId":"s","queryTypes":["booking","bl"]}])"));
  EXPECT_FALSE(selection_supported(nullptr, ckl, "s", json("bl")));
}

// The array form of a request spec is positional and a five-item array is refused. Header values
// must be strings and the method must be upper-case. A capture's status must be a whole number no
// larger than 65535, and its body key must exist, even as null. A negative maxResponseBytes is
// refused, and a recipe's security may also be read from arrays.
TEST(DirectRecords, ReadersTakeObjectsAndExactArrays) {
  auto spec = parse_request_spec(json::parse(R"(["https://a/","POST",{"b":"2","a":"1"},null,"e","s"])"));
  ASSERT_TRUE(spec);
  EXPECT_EQ(request_spec_to_json(*spec),
            json::parse(R"({"url":"https://a/","method":"POST","headers":{"a":"1","b":"2"},"endpointId":"e","slot":"s"})"));
  EXPECT_FALSE(parse_request_spec(json::parse(R"(["https://a/","POST",null,null,"e"])")));
  EXPECT_FALSE(parse_request_spec(json::parse(R"({"url":"https://a/","method":"get","endpointId":"e","slot":"s"})")));
  EXPECT_FALSE(parse_request_spec(json::parse(R"({"url":"https://a/","method":"GET","headers":{"a":1},"endpointId":"e","slot":"s"})")));
  EXPECT_TRUE(parse_request_spec(json::parse(R"({"url":"u","method":{"GET":null},"endpointId":"e","slot":"s","x":1})")));
  EXPECT_FALSE(parse_request_spec(json("text")));

  EXPECT_TRUE(parse_evidence_capture(json::parse(R"({"body":null,"contentType":"","endpointId":"e","method":"GET","slot":"s","status":65535})")));
  EXPECT_FALSE(parse_evidence_capture(json::parse(R"({"body":null,"contentType":"","endpointId":"e","method":"GET","slot":"s","status":65536})")));
  EXPECT_FALSE(parse_evidence_capture(json::parse(R"({"body":null,"contentType":"","endpointId":"e","method":"GET","slot":"s","status":200.5})")));
  EXPECT_FALSE(parse_evidence_capture(json::parse(R"({"contentType":"","endpointId":"e","method":"GET","slot":"s","status":200})")));

  EXPECT_FALSE(parse_security(json::parse(R"({"credentials":"omit","redirects":"deny","allowedRequestOrigins":[],"maxResponseBytes":-1})")));
  auto recipe = parse_recipe(json::parse(R"([["omit","deny",["https://a"],5000000]])"));
  ASSERT_TRUE(recipe);
  EXPECT_EQ(recipe->security.max_response_bytes, 5'000'000u);

  // Each capture is formatted into this envelope with its strategy word and the keys that strategy
  // needs; the formatted texts here fit the 512-byte buffer.
  const char* envelope = R"({"contentType":"t","status":200,"elapsedMs":3,"strategy":"%s",%s})";
  auto capture = [&](const char* kind, const char* rest) {
    char text[512];
    std::snprintf(text, sizeof text, envelope, kind, rest);
    return parse_carrier_capture(json::parse(text));
  };
  // The strategy word must match exactly in lower case, the site_flow method must be upper-case,
  // and a non-string recipeId is refused. extension_direct accepts an empty captures list.
  EXPECT_TRUE(capture("extension_direct", R"("captures":[])"));
  EXPECT_TRUE(capture("direct_api", R"("payload":null,"url":"u","captures":7)"));
  EXPECT_TRUE(capture("site_flow", R"("capabilities":["c"],"payload":{},"url":"u","method":"POST")"));
  EXPECT_FALSE(capture("site_flow", R"("capabilities":["c"],"payload":{},"url":"u","method":"post")"));
  EXPECT_FALSE(capture("Extension_direct", R"("captures":[])"));
  EXPECT_FALSE(capture("extension_direct", R"("recipeId":7,"captures":[])"));
}

}  // namespace
