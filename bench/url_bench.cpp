// URL parsing and form codec throughput on typical product and carrier
// tracking URLs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "web/codecs.hpp"
#include "web/form.hpp"
#include "web/url.hpp"

namespace {

// The list mixes bare roots, query strings, fragments, a hash-routed path and two non-https
// schemes. Each benchmark steps through it in turn, so one timing averages over every form.
const std::vector<std::string> kAbsolute = {
    "https://app.quolvat.kr/",
    "https://app.quolvat.kr/shipments/track?carrier=KMTC&type=bl&ref=KMTCPUS1234567",
    "https://app.quolvat.kr/orders/2024/10/detail?id=8812&tab=containers#events",
    "https://www.ekmtc.com/index.html#/cargo-tracking?searchType=BL&searchNumber=PUSA12345678",
    "https://www.hmm21.com/e-service/general/trackNTrace/TrackNTrace.do?blNo=SELM12345600",
    "https://www.msc.com/en/track-a-shipment?agencyPath=msc&trackingNumber=MEDU1234567",
    "https://elines.coscoshipping.com/ebusiness/cargoTracking?trackingType=BOOKING&number=6301234567",
    "https://api.example-carrier.com/v2/tracking/containers/TGHU1234567/events?lang=ko&limit=50",
    "http://quolvat-update.localhost/",
    "quolvat-offline://localhost/",
};

// Each entry is a different form of relative reference: a bare path, a parent step, an absolute
// path with percent-escapes, a query-and-fragment-only reference, and a scheme-relative one that
// replaces the host.
const std::vector<std::string> kRelative = {
    "track?carrier=ZIM&ref=ZIMU1234567",
    "../containers/TGHU1234567",
    "/api/v1/lookup?ref=%EC%BB%A8%ED%85%8C%EC%9D%B4%EB%84%88",
    "?page=3#list",
    "//cdn.quolvat.kr/assets/app.js",
};

void BM_ParseAbsolute(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    // `i++ % size` cycles through the list; with ten entries, iteration 13 parses entry 3.
    auto u = qv::web::parse_url(kAbsolute[i++ % kAbsolute.size()]);
    // Keeps the unused result alive, so the optimiser cannot drop the parse being timed.
    benchmark::DoNotOptimize(u);
  }
  // One item per iteration, so the reported rate is URLs parsed per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseAbsolute);

void BM_ParseWithBase(benchmark::State& state) {
  // The base is parsed once, outside the loop, so only the resolution is timed. Dereferencing it
  // below requires this constant to parse.
  const auto base = qv::web::parse_url("https://app.quolvat.kr/shipments/list?page=2");
  std::size_t i = 0;
  for (auto _ : state) {
    auto u = qv::web::parse_url(kRelative[i++ % kRelative.size()], &*base);
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseWithBase);

void BM_ParseInternationalHost(benchmark::State& state) {
  for (auto _ : state) {
    // The host is given as raw non-ASCII bytes, so this times the parser on a host that needs more
    // than plain ASCII handling.
    auto u = qv::web::parse_url("https://\xED\x83\x9D\xEB\xB0\xB0.\xED\x95\x9C\xEA\xB5\xAD/track?no=1");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_ParseInternationalHost);

void BM_CodecParseUrl(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    // Here the base is passed as text rather than as an already parsed URL, unlike
    // BM_ParseWithBase.
    auto text = qv::web::codec_parse_url(kRelative[i++ % kRelative.size()], std::string_view("https://app.quolvat.kr/a/b"));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_CodecParseUrl);

void BM_FormParse(benchmark::State& state) {
  // The query holds percent-escaped bytes, a '+' that form decoding turns into a space, and an
  // empty final value in "x=".
  const std::string query = "carrier=KMTC&type=bl&ref=KMTCPUS1234567&lang=ko&q=%EC%BB%A8%ED%85%8C+%EC%9D%B4%EB%84%88&x=";
  for (auto _ : state) {
    auto pairs = qv::web::parse_form(query);
    benchmark::DoNotOptimize(pairs);
  }
}
BENCHMARK(BM_FormParse);

void BM_FormEncode(benchmark::State& state) {
  // The values contain a space and the characters ':', '/', '?' and '=', all of which form
  // serialisation must escape.
  const qv::web::FormPairs pairs = {{"carrier", "KMTC"},
                                    {"type", "bl"},
                                    {"ref", "KMTCPUS1234567"},
                                    {"q", "\xEC\xBB\xA8\xED\x85\x8C \xEC\x9D\xB4\xEB\x84\x88"},
                                    {"redirect", "https://app.quolvat.kr/x?y=1"}};
  for (auto _ : state) {
    auto text = qv::web::serialize_form(pairs);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FormEncode);

void BM_CodecEncodeForm(benchmark::State& state) {
  // The input is a JSON array of [name, value] pairs, so each iteration also reads that JSON
  // before encoding.
  const std::string json = R"([["carrier","KMTC"],["type","bl"],["ref","KMTCPUS1234567"],["lang","ko"]])";
  for (auto _ : state) {
    auto text = qv::web::codec_encode_form(json);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_CodecEncodeForm);

}  // namespace
