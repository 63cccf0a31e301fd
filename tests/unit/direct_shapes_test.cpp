// The request shapes and the direct execution script, run in a recipe engine:
// the first request and the follow-ups of each carrier, the shape checks, the
// header merge, and the execution's transitions.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/assets.hpp"
#include "engine/recipe_engine.hpp"
#include "support/engine_test_hooks.hpp"
#include "unit/engine_test_env.hpp"

namespace {

using nlohmann::json;
using qv::engine::RecipeEngine;

// Names of the engine globals the tests call into: the request-shape builders and checks, the
// direct execution steps, and the portable runtime that picks a recipe's strategy.
constexpr std::string_view kShapes = "QUOLVAT_DIRECT_REQUEST_SHAPES";
constexpr std::string_view kExecution = "QUOLVAT_DIRECT_EXECUTION";
constexpr std::string_view kRuntime = "QUOLVAT_PORTABLE_RECIPE_RUNTIME";
// User-agent strings the merged headers must carry: YML's recipe sends kUa124 and CKL's sends
// kUa146, so each recipe names its own.
constexpr std::string_view kUa124 =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";
constexpr std::string_view kUa146 =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/146.0.0.0 Safari/537.36";

// Builds the expected origin of the host "api.<carrier>"; every expected URL below is this origin
// plus a path, and the "yml over http" case swaps its first five characters for "http", so the
// tests take it to begin with "https".
std::string api(std::string_view carrier) { return std::string(qv::origin_of("api." + std::string(carrier))); }

// The record an execution step returns when a lookup ends in failure; the word is either a fixed
// code such as "direct_origin_denied" or the text a request builder threw.
json err(const std::string& word) { return json{{"error", word}}; }
// A failure event fed to advance; fatal marks a failure that ends the lookup even when it comes
// from an optional follow-up.
json fail_event(const std::string& word, bool fatal) { return json{{"failure", word}, {"fatal", fatal}}; }

// Wall-clock milliseconds since the epoch, the unit of the time-stamped requests; read before and
// after building to bracket each stamp.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fixture that gives each test a fresh engine, with thin wrappers that shape the arguments of each
// engine method the tests call.
class DirectShapes : public ::testing::Test {
 protected:
  // ASSERT_TRUE ends SetUp when the engine cannot be built, so no test body runs with an empty
  // engine_.
  void SetUp() override {
    auto built = qv::engine::new_recipe_engine(qv::engine::test_hooks::unhurried());
    ASSERT_TRUE(built);
    engine_.emplace(std::move(*built));
  }

  // An empty result means the engine method gave no value, as when assertAllowedDirectRequest
  // throws; the wrappers below turn that into a failed expectation.
  std::optional<json> call(std::string_view global, std::string_view member, const std::vector<json>& args) {
    return qv::engine::call_engine_method(*engine_, global, member, args);
  }

  // update merges extra after queryType and workerReference are set, so extra adds fields such as
  // captcha and would overwrite those two if it named them. A null result means either that the
  // builder offered no request or that the call failed; only the second also fails the EXPECT.
  json request_for(std::string_view carrier, std::string_view query_type, std::string_view ref,
                   json extra = json::object()) {
    json request = {{"queryType", query_type}, {"workerReference", ref}};
    request.update(extra);
    auto out = call(kShapes, "requestFor", {json(carrier), request});
    EXPECT_TRUE(out) << carrier;
    return out ? *out : json();
  }

  // Passes the parsed first answer as primary, with the query type and reference of the first
  // request, and returns the array of follow-up request specs.
  json follow_ups(std::string_view carrier, const json& primary, std::string_view query_type, std::string_view ref) {
    auto out = call(kShapes, "followUpsFor",
                    {json(carrier), primary, json{{"queryType", query_type}, {"workerReference", ref}}});
    EXPECT_TRUE(out) << carrier;
    return out ? *out : json();
  }

  // A non-boolean answer counts as refused and also fails the expectation, so a check returning
  // another type fails the test even where false was expected.
  bool allowed(std::string_view carrier, const json& spec) {
    auto out = call(kShapes, "isAllowedDirectRequest", {json(carrier), spec});
    EXPECT_TRUE(out && out->is_boolean()) << carrier;
    return out && out->is_boolean() && out->get<bool>();
  }

  // Reads the recipe table from the engine global and takes the carrier's entry, which start and
  // the origin test then pass on or edit.
  json recipe(std::string_view carrier) {
    auto recipes = qv::engine::read_engine_global(*engine_, "QUOLVAT_PORTABLE_CARRIER_RECIPES");
    return (*recipes)[std::string(carrier)];
  }

  // Asks the runtime for the recipe's strategy serving the "extension-direct-fetch" capability;
  // its id goes into the request that start receives.
  json strategy(const json& recipe) {
    return *call(kRuntime, "strategyForCapability", {recipe, json("extension-direct-fetch")});
  }

  // The result is either a transition holding spec, contract and state, or an error record.
  json start(std::string_view carrier, std::string_view query_type, std::string_view ref) {
    json r = recipe(carrier);
    json s = strategy(r);
    json input = {{"recipe", r},
                  {"strategy", s},
                  {"request", {{"queryType", query_type}, {"workerReference", ref}, {"strategyId", s["id"]}}}};
    auto out = call(kExecution, "start", {input});
    EXPECT_TRUE(out);
    return out ? *out : json();
  }

  // Empty until SetUp emplaces the built engine; every wrapper dereferences it.
  std::optional<RecipeEngine> engine_;
};

// First requests whose text is fixed (no time stamp).
TEST_F(DirectShapes, FirstRequestsOfEachCarrier) {
  // One fixed first request per case: expected holds every field of the spec except headers, which
  // the start test checks after the merge.
  struct Case {
    std::string carrier, query_type, ref;
    json expected;
  };
  // The expected texts show how each builder normalises the reference: CKL drops "CKCO" for a bl
  // (INBNO "ABC1234567", INTYP "BNO") but keeps it for a booking (INTYP "BKN"); DYS upper-cases
  // and closes up "pcsl 0000abcd1234" to "PCSL0000ABCD1234"; NSL adds "NSSL"; EVG, KMTC and PCSL
  // drop "EGLV", "KMTC" and "PCLU"; SNKO prefixes 12 digits but leaves 16 as they are; YML trims "
  // ab 123 " to "AB123". TSL starts with the captcha alone.
  const std::vector<Case> cases = {
      {"CKL", "bl", "CKCOABC1234567",
       {{"url", api("CKL") + "/action/sup.WESSUP411.WESSUP411R02"},
        {"method", "POST"},
        {"endpointId", "ckl-container"},
        {"slot", "container-response"},
        {"body", R"({"reqMeta":{"PRGCOD":"WESSUP411","LOGINYN":"N"},"reqData":{"INBNO":"ABC1234567","INTYP":"BNO","LANG":"","CNO":""}})"}}},
      {"CKL", "booking", "CKCOABC1234567",
       {{"url", api("CKL") + "/action/sup.WESSUP411.WESSUP411R02"},
        {"method", "POST"},
        {"endpointId", "ckl-container"},
        {"slot", "container-response"},
        {"body", R"({"reqMeta":{"PRGCOD":"WESSUP411","LOGINYN":"N"},"reqData":{"INBNO":"CKCOABC1234567","INTYP":"BKN","LANG":"","CNO":""}})"}}},
      {"DYS", "bl", "pcsl 0000abcd1234",
       {{"url", api("DYS") + "/trk/trkE0710R01N"},
        {"method", "POST"},
        {"endpointId", "dys-search"},
        {"slot", "search-response"},
        {"body", R"({"dma_searchInfo":{"BUKRS":"2000","INPBNO":"PCSL0000ABCD1234","INPBKN":"","INPCNTRNO":"","INPSOC":"","LANGCD":"ko","PROFILESEQ":"","USRCCD":""}})"}}},
      {"NSL", "bl", "123456789012",
       {{"url", api("NSL") + "/trk/trkE0710R01N"},
        {"method", "POST"},
        {"endpointId", "nsl-search"},
        {"slot", "search-response"},
        {"body", R"({"dma_searchInfo":{"BUKRS":"1000","INPBNO":"NSSL123456789012","INPBKN":"","INPCNTRNO":"","INPSOC":"","LANGCD":"ko","PROFILESEQ":"","USRCCD":""}})"}}},
      {"EVG", "bl", "EGLV123456789012",
       {{"url", api("EVG") + "/servlet/TDB1_CargoTracking.do"},
        {"method", "POST"},
        {"endpointId", "evg-tracking"},
        {"slot", "tracking-response"},
        {"body", "TYPE=BL&BL=123456789012&CNTR=&bkno=&query_bkno=&query_rvs=&query_docno=&query_seq=&PRINT=&SEL=bl&NO=123456789012"}}},
      {"HAL", "bl", "HASL1234567890AB",
       {{"url", api("HAL") + "/BLDetail?blno=HASL1234567890AB"},
        {"method", "GET"},
        {"endpointId", "hal-detail"},
        {"slot", "detail-response"}}},
      {"KMTC", "bl", "KMTCPUS1234567",
       {{"url", api("KMTC") + "/trans/trans/cargo-tracking/"},
        {"method", "POST"},
        {"endpointId", "kmtc-search"},
        {"slot", "search-response"},
        {"body", R"({"blNo":"PUS1234567","dtKnd":"BL"})"}}},
      {"PCSL", "bl", "PCLU123456789",
       {{"url", api("PCSL") + "/pan/selectWeb212AR.pcl"},
        {"method", "POST"},
        {"endpointId", "pcsl-search"},
        {"slot", "search-response"},
        {"body", R"({"I_AS_ARGU1":"123456789","I_AS_KIND":"BL","I_AS_COUNTRY_CD":""})"}}},
      {"SITC", "bl", "SITGABCD123456",
       {{"url", api("SITC") + "/api/equery/cargoTrack/searchTrack?blNo=SITGABCD123456"},
        {"method", "GET"},
        {"endpointId", "sitc-search"},
        {"slot", "search-response"}}},
      {"SNKO", "bl", "123456789012",
       {{"url", api("SNKO") + "/BLDetail?blno=SNKO123456789012"},
        {"method", "GET"},
        {"endpointId", "snko-detail"},
        {"slot", "detail-response"}}},
      {"SNKO", "bl", "1234567890123456",
       {{"url", api("SNKO") + "/BLDetail?blno=1234567890123456"},
        {"method", "GET"},
        {"endpointId", "snko-detail"},
        {"slot", "detail-response"}}},
      {"TSL", "bl", "123456789012",
       {{"url", api("TSL") + "/v1/captcha"}, {"method", "GET"}, {"endpointId", "tsl-captcha"}, {"slot", "captcha-response"}}},
      {"YML", "booking", " ab 123 ",
       {{"url", api("YML") + "/api/CargoTracking/GetTracking?paramTrackNo=AB123&paramTrackPosition=SEARCH&paramRefNo="},
        {"method", "GET"},
        {"endpointId", "yml-tracking"},
        {"slot", "tracking-response"}}},
  };
  // Headers are erased from a copy only, so the allowed check still sees the full spec, headers
  // included.
  for (const auto& c : cases) {
    json spec = request_for(c.carrier, c.query_type, c.ref);
    json without_headers = spec;
    without_headers.erase("headers");
    EXPECT_EQ(without_headers, c.expected) << c.carrier << " " << c.ref;
    EXPECT_TRUE(allowed(c.carrier, spec)) << c.carrier << " " << c.ref;
  }
}

// A null answer here is the builder's own "no request" result, not a failed call, which
// request_for would also report as a failed expectation.
TEST_F(DirectShapes, NoFirstRequestWhereTheCarrierOffersNone) {
  EXPECT_EQ(request_for("DYS", "booking", "PCSL0000ABCD1234"), json(nullptr));
  EXPECT_EQ(request_for("NSL", "cntr", "ABCU1234567"), json(nullptr));
  EXPECT_EQ(request_for("SITC", "booking", "SITGABCD123456"), json(nullptr));
  EXPECT_EQ(request_for("TSL", "cntr", "123456789012"), json(nullptr));
  EXPECT_EQ(request_for("MSC", "bl", "123456789012"), json(nullptr));
  // A TSL captcha of the wrong form gives no request; the right form gives the lookup.
  EXPECT_EQ(request_for("TSL", "bl", "123456789012", {{"captcha", {{"code", "12a4"}, {"token", "x"}}}}),
            json(nullptr));
  // A token of 69 characters: 32 letters, an underscore, then 36 hexadecimal digits. The padded
  // code " 1234 " is trimmed to "1234" in the body, while "12a4" above, holding a letter, gives no
  // request.
  const std::string token = std::string(32, 'A') + "_" + std::string(36, 'f');
  json lookup = request_for("TSL", "bl", "123456789012", {{"captcha", {{"code", " 1234 "}, {"token", token}}}});
  EXPECT_EQ(lookup["url"], api("TSL") + "/v1/CargoTrackingByBLNumber");
  EXPECT_EQ(lookup["body"], R"({"BL_NUMBER":"123456789012","CAPTCHA_CODE":"1234","CAPTCHA_TOKEN":")" + token + "\"}");
  EXPECT_TRUE(allowed("TSL", lookup));  // upper-case hexadecimal digits in the token pass
}

// Three builders stamp the current time; each stamp must lie between the readings taken before and
// after all three calls.
TEST_F(DirectShapes, TimeStampedRequestsCarryOneStampOfNow) {
  const auto before = now_ms();
  json djsl = request_for("DJSL", "booking", "1234ABCD5678EFGH");
  json sml = request_for("SML", "bl", "SMLMABC123456789");
  json one = request_for("ONE", "booking", "ONEYABCD12345678");
  const auto after = now_ms();

  // Everything after the first '?'; without one, find gives npos and npos + 1 wraps to 0, so the
  // whole URL comes back.
  auto query_of = [](const json& spec) {
    std::string url = spec["url"];
    return url.substr(url.find('?') + 1);
  };
  // Prepending "&" lets the first key match like the others. The offset found in the longer string
  // equals the key's own offset in query, so the value starts at at + key.size() + 1: for
  // "nd=5&_=5" and key "_", at is 5 and the value starts at 7, the last '5'.
  auto param = [](const std::string& query, const std::string& key) {
    auto at = ("&" + query).find("&" + key + "=");
    EXPECT_NE(at, std::string::npos) << key;
    auto start = at + key.size() + 1;
    auto end = query.find('&', start);
    return query.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };

  const std::string dq = query_of(djsl);
  const auto nd = std::stoll(param(dq, "nd"));
  // DJSL sends the stamp twice, as nd and as "_", and both must hold the same value, which the
  // check case "djsl _ differs from nd" also demands.
  EXPECT_EQ(param(dq, "_"), param(dq, "nd"));
  EXPECT_GE(nd, before);
  EXPECT_LE(nd, after);
  // The whole query in its exact order: the booking reference gains the "DJSC" prefix in
  // search_name, and cust_cd is sent empty.
  EXPECT_EQ(dq, "_search=false&nd=" + std::to_string(nd) +
                    "&rows=10000&page=1&sidx=&sord=asc&f_cmd=121&search_type=B&search_name=DJSC1234ABCD5678EFGH"
                    "&cust_cd=&_=" + std::to_string(nd));
  EXPECT_TRUE(allowed("DJSL", djsl));
  // A container lookup starts with the same search, booking type, prefix added.
  json djsl_cntr = request_for("DJSL", "cntr", "ABCU1234567");
  const std::string cq = query_of(djsl_cntr);
  EXPECT_EQ(param(cq, "search_type"), "B");
  EXPECT_EQ(param(cq, "search_name"), "DJSCABCU1234567");
  EXPECT_TRUE(allowed("DJSL", djsl_cntr));

  const std::string sq = query_of(sml);
  const auto snd = std::stoll(param(sq, "nd"));
  EXPECT_GE(snd, before);
  EXPECT_LE(snd, after);
  // SML's keys come in alphabetical order, unlike DJSL's, and search_name drops the "SMLM" prefix
  // of the reference, leaving "ABC123456789".
  EXPECT_EQ(sq, "_search=false&f_cmd=121&nd=" + std::to_string(snd) +
                    "&page=1&rows=100&search_name=ABC123456789&search_type=B&sidx=&sord=asc");
  EXPECT_TRUE(allowed("SML", sml));

  // ONE carries its stamp in the JSON body instead of the URL; it is erased after the range check
  // so the rest can be compared whole.
  json body = json::parse(one["body"].get<std::string>());
  const auto stamp = body["timestamp"].get<std::int64_t>();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  body.erase("timestamp");
  EXPECT_EQ(body, json::parse(R"({"filters":{"search_text":"ONEYABCD12345678","search_type":"ALL"},"page":1,"page_length":10})"));
  EXPECT_TRUE(allowed("ONE", one));
}

// Each case pairs a hand-written spec with the verdict the carrier's check must give; most refused
// cases change one detail of an allowed neighbour, such as key order, a prefix, the method, a
// body, the host, the scheme or a fragment.
TEST_F(DirectShapes, ChecksRefuseEveryOtherShape) {
  // The base ends in '?'; the schedule and timeline cases cut it off to POST to the bare path.
  const std::string djsl = api("DJSL") + "/gnoss/CUP_HOM_3301GS.do?";
  // Fixed part of the DJSL search query with nd=5; it ends in '&' so each case appends its own
  // search_name and "_" value.
  const std::string djsl_q = "_search=false&nd=5&rows=10000&page=1&sidx=&sord=asc&f_cmd=121&search_type=B&cust_cd=&";
  const std::string kmtc = api("KMTC") + "/trans/trans/cargo-tracking/PUS1234567/detail?";
  const std::string sitc = api("SITC") + "/api/equery/cargoTrack/movementDetail?blNo=SITGABCD123456&containerNo=ABCU1234567";
  const std::string dys = api("DYS");
  // The DYS search record with INPSOC "N": refused as a first search, accepted inside a timeline
  // body beside dma_paramInfo.
  const std::string base_n =
      R"({"BUKRS":"2000","INPBNO":"PCSL0000ABCD1234","INPBKN":"","INPCNTRNO":"","INPSOC":"N","LANGCD":"ko","PROFILESEQ":"","USRCCD":""})";
  const std::string param =
      R"({"BUKRS":"2000","INPBKN":"BK1","INPBNO":"BL1","INPCNTRNO":"ABCU1234567","INPSOC":"N","LANGCD":"ko","USRNAT":"","USRCCD":""})";
  // EVG form without TYPE and SEL, which each case prepends, so only the pairing of TYPE=BL with
  // SEL decides the verdict.
  const std::string evg_form = "BL=123456789012&CNTR=&bkno=&query_bkno=&query_rvs=&query_docno=&query_seq=&PRINT=&NO=123456789012";
  struct Case {
    std::string name, carrier;
    json spec;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"djsl search", "DJSL", {{"method", "GET"}, {"url", djsl + djsl_q + "search_name=DJSC12&_=5"}}, true},
      {"djsl _ differs from nd", "DJSL", {{"method", "GET"}, {"url", djsl + djsl_q + "search_name=DJSC12&_=6"}}, false},
      {"djsl booking without DJSC", "DJSL", {{"method", "GET"}, {"url", djsl + djsl_q + "search_name=12&_=5"}}, false},
      {"djsl schedule", "DJSL", {{"method", "POST"}, {"url", djsl.substr(0, djsl.size() - 1)}, {"body", "f_cmd=124&bkg_no=DJSC12"}}, true},
      {"djsl timeline without cop", "DJSL", {{"method", "POST"}, {"url", djsl.substr(0, djsl.size() - 1)}, {"body", "f_cmd=125&cntr_no=C&bkg_no=DJSC12&cop_no="}}, false},
      {"kmtc detail", "KMTC", {{"method", "GET"}, {"url", kmtc + "bkgNo=B1&cntrNo=ABCU1&dtKnd=BL&strBkgNo=PUS1234567"}}, true},
      {"kmtc detail keys reordered", "KMTC", {{"method", "GET"}, {"url", kmtc + "cntrNo=ABCU1&bkgNo=B1&dtKnd=BL&strBkgNo=PUS1234567"}}, false},
      {"kmtc detail bl with prefix", "KMTC", {{"method", "GET"}, {"url", api("KMTC") + "/trans/trans/cargo-tracking/KMTCPUS1/detail?bkgNo=&cntrNo=C&dtKnd=BL&strBkgNo=PUS1"}}, false},
      {"evg TYPE BL with SEL bk", "EVG", {{"method", "POST"}, {"url", api("EVG") + "/servlet/TDB1_CargoTracking.do"}, {"body", "TYPE=BL&SEL=bk&" + evg_form}}, false},
      {"evg TYPE BL with SEL bl", "EVG", {{"method", "POST"}, {"url", api("EVG") + "/servlet/TDB1_CargoTracking.do"}, {"body", "TYPE=BL&SEL=bl&" + evg_form}}, true},
      {"sitc movement", "SITC", {{"method", "POST"}, {"url", sitc}}, true},
      {"sitc movement with a body", "SITC", {{"method", "POST"}, {"url", sitc}, {"body", "x"}}, false},
      {"sitc movement as GET", "SITC", {{"method", "GET"}, {"url", sitc}}, false},
      {"dys search with INPSOC N", "DYS", {{"method", "POST"}, {"url", dys + "/trk/trkE0710R01N"}, {"body", R"({"dma_searchInfo":)" + base_n + "}"}}, false},
      {"dys timeline with INPSOC N", "DYS", {{"method", "POST"}, {"url", dys + "/trk/trkE0710R03"}, {"body", R"({"dma_paramInfo":)" + param + R"(,"dma_searchInfo":)" + base_n + "}"}}, true},
      {"dys on another host", "DYS", {{"method", "POST"}, {"url", api("NSL") + "/trk/trkE0710R03"}, {"body", R"({"dma_paramInfo":)" + param + R"(,"dma_searchInfo":)" + base_n + "}"}}, false},
      {"yml with paramRefNo", "YML", {{"method", "GET"}, {"url", api("YML") + "/api/CargoTracking/GetTracking?paramTrackNo=AB123&paramTrackPosition=SEARCH&paramRefNo=X"}}, false},
      {"yml over http", "YML", {{"method", "GET"}, {"url", "http" + api("YML").substr(5) + "/api/CargoTracking/GetTracking?paramTrackNo=AB123&paramTrackPosition=SEARCH&paramRefNo="}}, false},
      {"yml with a hash", "YML", {{"method", "GET"}, {"url", api("YML") + "/api/CargoTracking/GetTracking?paramTrackNo=AB123&paramTrackPosition=SEARCH&paramRefNo=#x"}}, false},
      {"hal gate", "HAL", {{"method", "GET"}, {"url", api("HAL") + "/Home/chkExistsBooking?bkno=HASL1234567890AB"}}, true},
      {"hal container list", "HAL", {{"method", "GET"}, {"url", api("HAL") + "/Tracking/GetBLList?cntrno=ABCU1234567&year=2024"}}, true},
      {"hal container list, year of two digits", "HAL", {{"method", "GET"}, {"url", api("HAL") + "/Tracking/GetBLList?cntrno=ABCU1234567&year=24"}}, false},
      {"one validation", "ONE", {{"method", "POST"}, {"url", api("ONE") + "/api/v1/cargo-trackings/validate-booking"}, {"body", R"({"trackingCodes":["A"]})"}}, true},
      {"one validation, empty code", "ONE", {{"method", "POST"}, {"url", api("ONE") + "/api/v1/cargo-trackings/validate-booking"}, {"body", R"({"trackingCodes":[" "]})"}}, false},
      {"ckl bl with prefix", "CKL", {{"method", "POST"}, {"url", api("CKL") + "/action/sup.WESSUP411.WESSUP411R01"}, {"body", R"({"reqMeta":{"PRGCOD":"WESSUP411","LOGINYN":"N"},"reqData":{"INBNO":"CKCOABC1234567","INTYP":"BNO","LANG":"","CNO":""}})"}}, false},
      {"unknown carrier", "MSC", {{"method", "GET"}, {"url", api("YML") + "/"}}, false},
      {"tsl captcha with a query", "TSL", {{"method", "get"}, {"url", api("TSL") + "/v1/captcha?x=1"}}, false},
      {"tsl captcha, method in lower case", "TSL", {{"method", "get"}, {"url", api("TSL") + "/v1/captcha"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.carrier, c.spec), c.allowed) << c.name;

  // The assertion throws the one word for a refused shape and returns the request record otherwise.
  EXPECT_FALSE(call(kShapes, "assertAllowedDirectRequest", {json("YML"), cases[16].spec}));
  EXPECT_EQ(*call(kShapes, "assertAllowedDirectRequest", {json("SITC"), cases[10].spec}), cases[10].spec);
}

// Each primary answer is a hand-made body; the follow-ups come from its rows and the original
// reference.
TEST_F(DirectShapes, FollowUpsFromTheFirstAnswer) {
  // CKL: the schedule with the bl number of the first row, without its prefix.
  json ckl = follow_ups("CKL", json::parse(R"({"list":[{"FRTBNO":" ckcoabc1234567 "}]})"), "bl", "ABC1234567");
  ASSERT_EQ(ckl.size(), 1u);
  EXPECT_EQ(ckl[0]["endpointId"], "ckl-schedule");
  EXPECT_EQ(ckl[0]["body"], R"({"reqMeta":{"PRGCOD":"WESSUP411","LOGINYN":"N"},"reqData":{"INBNO":"ABC1234567","INTYP":"BNO","LANG":"","CNO":""}})");
  EXPECT_TRUE(allowed("CKL", ckl[0]));

  // rows() stops at the first listed key holding an array, even an empty one.
  EXPECT_EQ(follow_ups("CKL", json::parse(R"({"list":[],"data":[{"FRTBNO":"X1"}]})"), "bl", "A"), json::array());
  // A text answer has no rows; HAL still asks for the booking gate.
  EXPECT_EQ(follow_ups("SITC", json("containerNo: ABCU1234567"), "bl", "SITGABCD123456"), json::array());
  json hal = follow_ups("HAL", json("<html>"), "bl", "HASL1234567890AB");
  ASSERT_EQ(hal.size(), 1u);
  EXPECT_EQ(hal[0]["url"], api("HAL") + "/Home/chkExistsBooking?bkno=HASL1234567890AB");

  // The row's own key order decides between names.
  json djsl = follow_ups("DJSL", json::parse(R"({"rows":[{"BKG_NO":"A1","bkgNo":"B2"}]})"), "booking", "DJSC1");
  ASSERT_EQ(djsl.size(), 1u);
  // "A1" from BKG_NO, the row's first key, becomes "DJSCA1" in the schedule body.
  EXPECT_EQ(djsl[0]["body"], "f_cmd=124&bkg_no=DJSCA1");

  // KMTC: a row without cntrNo sends nothing more; with one, the detail URL.
  EXPECT_EQ(follow_ups("KMTC", json::parse(R"({"data":[{"blNo":"PUS1"}]})"), "bl", "PUS1"), json::array());
  json kmtc = follow_ups("KMTC", json::parse(R"({"data":[{"bkgNo":"B 1","cntrNo":"ABCU1","blNo":""}]})"), "bl", "PUS1");
  ASSERT_EQ(kmtc.size(), 1u);
  // The space in bkgNo "B 1" is sent as '+', and the blank blNo does not replace the reference
  // "PUS1" in the path or in strBkgNo.
  EXPECT_EQ(kmtc[0]["url"], api("KMTC") + "/trans/trans/cargo-tracking/PUS1/detail?bkgNo=B+1&cntrNo=ABCU1&dtKnd=BL&strBkgNo=PUS1");
  EXPECT_TRUE(allowed("KMTC", kmtc[0]));

  // ONE: the row whose booking number matches the reference, in lookup form.
  json one = follow_ups("ONE",
                        json::parse(R"({"data":[{"bookingNo":"XXXX11111111"},{"bookingNo":"oney abcd12345678","containerNo":"ABCU1234567"}]})"),
                        "booking", "ABCD12345678");
  // The first row's booking number differs and is passed over; "oney abcd12345678" matches
  // "ABCD12345678" in lookup form and yields a voyage list plus, since it names a container, a
  // cop-events request.
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0]["url"], api("ONE") + "/api/v1/edh/vessel/track-and-trace/voyage-list?booking_no=ABCD12345678");
  EXPECT_EQ(one[1]["url"], api("ONE") + "/api/v1/edh/containers/track-and-trace/cop-events?booking_no=ABCD12345678&container_no=ABCU1234567");

  // SML: schedule, then the timeline when the row has a container and a cop number.
  json sml = follow_ups("SML", json::parse(R"({"rows":[{"bkgNo":"BK1","cntrNo":"C1","copNo":"P1"}]})"), "bl", "X");
  ASSERT_EQ(sml.size(), 2u);
  // The timeline's query keys are in alphabetical order; sml[0] is the schedule.
  EXPECT_EQ(sml[1]["url"], api("SML") + "/smline/CUP_HOM_3301GS.do?bkg_no=BK1&cntr_no=C1&cop_no=P1&f_cmd=125");
  for (const auto& s : sml) EXPECT_TRUE(allowed("SML", s));

  // DYS: the timeline needs the bl, booking and container numbers of the row.
  json dys = follow_ups("DYS", json::parse(R"({"dlt_resultBlList":[{"OUTBNO":"BL1","OUTBKN":"BK1","OUTCNT":"abcu 1234567"}]})"), "bl",
                        "PCSL0000ABCD1234");
  ASSERT_EQ(dys.size(), 1u);
  EXPECT_TRUE(allowed("DYS", dys[0]));
  // The search info of the timeline body carries the lookup's reference, not the row's OUTBNO
  // "BL1".
  EXPECT_EQ(json::parse(dys[0]["body"].get<std::string>())["dma_searchInfo"]["INPBNO"], "PCSL0000ABCD1234");
}

// start gives the first transition: spec with its merged headers, the contract its answer must
// meet, and the state carried between steps.
TEST_F(DirectShapes, StartMergesTheHeaderSetsAndDeclaresTheContract) {
  json t = start("CKL", "bl", "CKCOABC1234567");
  ASSERT_TRUE(t.contains("spec")) << t.dump();
  // The full merged set for CKL: origin and referer derive from the carrier's origin, content-type
  // is present as this request has a body, and the user-agent is kUa146.
  const json expected_headers = {
      {"accept", "application/json"},
      {"accept-language", "ko-KR,ko;q=0.9,en-US;q=0.8,en;q=0.7"},
      {"cache-control", "no-cache"},
      {"content-type", "application/json; charset=UTF-8"},
      {"origin", api("CKL")},
      {"pragma", "no-cache"},
      {"referer", api("CKL") + "/"},
      {"submissionid", "mf_wfm_intro_tac_layout_contents_WESTRK001_body_sbm_WESSUP411R02"},
      {"user-agent", kUa146},
  };
  EXPECT_EQ(t["spec"]["headers"], expected_headers);
  EXPECT_EQ(t["contract"], json::parse(R"({"contentTypes":["application/json","text/json","text/plain"],"endpointId":"ckl-container","method":"POST","slot":"container-response"})"));
  // maxBytes is the limit acceptResponse enforces; a byteLength of 1000001 is refused there.
  EXPECT_EQ(t["state"]["maxBytes"], 1000000);
  EXPECT_EQ(t["state"]["primary"], true);
  // CKL's state declares two contracts at start, before any follow-up is built.
  EXPECT_EQ(t["state"]["contracts"].size(), 2u);

  // A body-less request without a content type gets none; YML's token is sent empty.
  json yml = start("YML", "booking", "AB123");
  EXPECT_FALSE(yml["spec"]["headers"].contains("content-type"));
  EXPECT_EQ(yml["spec"]["headers"]["x-xsrf-token"], "");
  EXPECT_EQ(yml["spec"]["headers"]["user-agent"], kUa124);

  // Errors of start: a builder's throw, a query type without a first request.
  EXPECT_EQ(start("DYS", "booking", "PCSL0000ABCD1234"), err("direct_flow_unavailable"));
  // A HAL reference of 15 characters, one short of the valid one, makes the builder throw; its
  // message becomes the error word unchanged.
  EXPECT_EQ(start("HAL", "bl", "HASL1234567890A"), err("Invalid Heung-A reference."));
  EXPECT_EQ(start("EVG", "cntr", "ABCU1234567"), err("EVG only supports booking and BL lookups in v0.1."));

  // A recipe whose allowed origins miss the first request's origin.
  json r = recipe("YML");
  // The allowed origin ends in "/", so it no longer equals the first request's origin and start
  // refuses with direct_origin_denied.
  r["security"]["allowedRequestOrigins"] = json::array({api("YML") + "/"});
  json s = strategy(r);
  json input = {{"recipe", r}, {"strategy", s}, {"request", {{"queryType", "bl"}, {"workerReference", "AB123"}, {"strategyId", s["id"]}}}};
  EXPECT_EQ(*call(kExecution, "start", {input}), err("direct_origin_denied"));
  // With both changes in place start answers direct_recipe_mismatch, so the credentials check is
  // met before the origin check.
  input["recipe"]["security"]["credentials"] = "site-owned";
  EXPECT_EQ(*call(kExecution, "start", {input}), err("direct_recipe_mismatch"));
}

TEST_F(DirectShapes, AcceptResponseJudgesStatusSizeAndContentType) {
  json t = start("CKL", "bl", "ABC1234567");
  ASSERT_TRUE(t.contains("spec"));
  // Feeds one response to acceptResponse against the CKL transition; byteLength is passed apart
  // from text and the size check reads it, so "{}" with a byteLength of 1000001 is too large.
  auto accept = [&](int status, const std::string& type, const std::string& text, std::size_t length) {
    return *call(kExecution, "acceptResponse",
                 {t, json{{"status", status}, {"contentType", type}, {"text", text}, {"byteLength", length}}});
  };
  // The capture expected on success: the parsed body, the normalised content type, and the
  // endpoint, method and slot of the CKL contract.
  auto capture = [&](const json& body, const std::string& type) {
    return json{{"capture",
                 {{"body", body}, {"contentType", type}, {"endpointId", "ckl-container"}, {"method", "POST"},
                  {"slot", "container-response"}, {"status", 200}}}};
  };
  EXPECT_EQ(accept(404, "application/json", "{}", 2), err("direct_http_404"));
  EXPECT_EQ(accept(200, "application/json", "{}", 1000001), err("direct_response_too_large"));
  EXPECT_EQ(accept(200, "", "{}", 2), err("direct_content_type_denied"));
  EXPECT_EQ(accept(200, "text/html", "{}", 2), err("direct_content_type_denied"));
  // The content type is trimmed, lower-cased and cut at ';' before the check, and only that bare
  // type is kept in the capture.
  EXPECT_EQ(accept(200, " Application/JSON ; Charset=UTF-8", R"({"a":1})", 7), capture(json{{"a", 1}}, "application/json"));
  EXPECT_EQ(accept(200, "text/plain", "[1]", 3), capture(json::array({1}), "text/plain"));
  // A body that does not parse as JSON is kept as its text rather than refused.
  EXPECT_EQ(accept(200, "application/json", "not json", 8), capture(json("not json"), "application/json"));

  // A page contract: HTML stays text even when it parses as JSON.
  json hal = start("HAL", "bl", "HASL1234567890AB");
  auto html = *call(kExecution, "acceptResponse",
                    {hal, json{{"status", 200}, {"contentType", "text/html"}, {"text", "[1]"}, {"byteLength", 3}}});
  EXPECT_EQ(html["capture"]["body"], "[1]");
}

TEST_F(DirectShapes, AdvanceEndsOnFailuresThatMatterAndBuildsTheEnvelope) {
  json t = start("CKL", "bl", "ABC1234567");
  auto advance = [&](const json& transition, const json& event) { return *call(kExecution, "advance", {transition, event}); };
  // A failed first request ends the lookup with its word, fatal or not.
  EXPECT_EQ(advance(t, fail_event("invalid_response", false)), err("invalid_response"));

  // A first answer whose list row carries the bl number, enough for CKL to ask for its schedule.
  json first = {{"body", {{"list", {{{"FRTBNO", "ABC1234567"}}}}}}, {"contentType", "application/json"},
                {"endpointId", "ckl-container"}, {"method", "POST"}, {"slot", "container-response"}, {"status", 200}};
  json t2 = advance(t, json{{"capture", first}});
  ASSERT_TRUE(t2.contains("spec")) << t2.dump();
  EXPECT_EQ(t2["spec"]["endpointId"], "ckl-schedule");
  // After the first capture, state.primary turns false and the schedule's contract is marked
  // optional, which lets its failure be skipped below.
  EXPECT_EQ(t2["state"]["primary"], false);
  EXPECT_EQ(t2["contract"]["optional"], true);

  // The optional schedule failing without being fatal is skipped; a time-out ends the lookup.
  json stripped = t2;
  // The stored capture's body is set to null, and first's below too, so the expected envelope
  // shows the captures are copied from the state as they stand.
  stripped["state"]["captures"][0]["body"] = nullptr;
  json done = advance(stripped, fail_event("invalid_response", false));
  first["body"] = nullptr;
  // The envelope wraps all captures with the recipe and strategy ids, status 200 and the evidence
  // content type.
  EXPECT_EQ(done, json({{"envelope",
                         {{"captures", json::array({first})},
                          {"contentType", "application/vnd.3vek.carrier-evidence+json"},
                          {"recipeId", "CKL.lookup"},
                          {"recipeVersion", "1.0.0"},
                          {"status", 200},
                          {"strategy", "extension_direct"},
                          {"strategyId", "ckl-extension-direct"}}}}));
  // The same optional step failing with a fatal time-out ends the lookup with that word instead.
  EXPECT_EQ(advance(stripped, fail_event("timeout", true)), err("timeout"));

  // KMTC: a required-capture check runs once nothing is pending.
  json k = start("KMTC", "bl", "PUS1234567");
  // One empty row gives KMTC no cntrNo and so no follow-up; with nothing pending the required
  // captures are checked and the envelope is built.
  json kdone = advance(k, json{{"capture", {{"body", {{"data", json::array({json::object()})}}}, {"contentType", "application/json"},
                                            {"endpointId", "kmtc-search"}, {"method", "POST"}, {"slot", "search-response"},
                                            {"status", 200}}}});
  EXPECT_TRUE(kdone.contains("envelope")) << kdone.dump();

  // requestContract: the first of two equal contracts, null when none matches.
  json state = {{"contracts", json::parse(R"([{"endpointId":"e","method":"GET","slot":"s","n":1},{"endpointId":"e","method":"GET","slot":"s","n":2}])")}};
  // Matching is on endpointId, method and slot; the extra field n shows which of two equal
  // contracts is returned.
  EXPECT_EQ((*call(kExecution, "requestContract", {state, json{{"endpointId", "e"}, {"method", "GET"}, {"slot", "s"}}}))["n"], 1);
  EXPECT_EQ(*call(kExecution, "requestContract", {state, json{{"endpointId", "e"}, {"method", "POST"}, {"slot", "s"}}}),
            json(nullptr));
}

}  // namespace
