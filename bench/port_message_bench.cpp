// Port message decoding: messages per second over the mix a carrier flow
// sends (mostly small control messages, some DOM captures of a few KiB, the
// odd WHL page of tens of KiB), from parsed values and from their text.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "site_flow/port_message.hpp"

namespace {

using nlohmann::json;

// Builds the thirteen messages one pass decodes: eleven small control messages, one "dom" capture
// of 40 rows and one "whl" page carrying a large HTML string.
std::vector<json> message_mix() {
  json rows = json::array();
  // Numbers 1000000 to 1000039 keep every container number at eleven characters, "ABCD1000000" to
  // "ABCD1000039", so each row is the same size.
  for (int i = 0; i < 40; ++i) {
    rows.push_back({{"containerNo", "ABCD" + std::to_string(1000000 + i)},
                    {"event", "Discharged at port"},
                    {"location", "BUSAN, KR"},
                    {"date", "2026-12-12 10:00"}});
  }
  json dom{{"kind", "dom"}, {"document", 3}, {"result", {{"ok", true}, {"slot", "list"}, {"rows", rows}}}};
  // 400 rows of 50 to 53 bytes (the row number has one to three digits) plus the table tags come
  // to 21,105 bytes of HTML.
  std::string html = "<table>";
  for (int i = 0; i < 400; ++i) html += "<tr><td>CNTR" + std::to_string(i) + "</td><td>event</td><td>place</td></tr>";
  html += "</table>";
  std::vector<json> mix = {
      json{{"kind", "ready"}, {"url", "https://www.carrier.test/track?ref=MAEU123456789"}},
      json{{"kind", "form_progress"}, {"document", 2}, {"point", "form_wait"}},
      json{{"kind", "form_progress"}, {"document", 2}, {"point", "click_wait"}},
      json{{"kind", "submit"}, {"document", 2}},
      json{{"kind", "form_progress"}, {"document", 2}, {"point", "after_click"}},
      json{{"kind", "challenge"}, {"document", 2}},
      json{{"kind", "challenge_cleared"}, {"document", 2}},
      json{{"kind", "resume_stage"}, {"document", 2}, {"stage", "form_submit"}},
      json{{"kind", "collector"}, {"document", 3}, {"point", "list_document"}},
      json{{"kind", "hlc"}, {"document", 3}, {"container", "ABCD1234567"}},
      json{{"kind", "failed"}, {"document", 3}, {"point", "form_deadline"}},
      dom,
      json{{"kind", "whl"}, {"document", 4}, {"stage", "list"}, {"html", html}, {"container", nullptr}},
  };
  return mix;
}

void BM_DecodeParsedValues(benchmark::State& state) {
  const std::vector<json> mix = message_mix();
  std::size_t decoded = 0;
  for (auto _ : state) {
    for (const json& m : mix) {
      auto message = qv::site_flow::deserialize_port_message(m);
      benchmark::DoNotOptimize(message);
      // A running total over all iterations: it equals iterations times thirteen only when every
      // message decodes, so a shortfall counts messages for which the decoder returned no value.
      decoded += message.has_value();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * mix.size()));
  state.counters["decoded"] = static_cast<double>(decoded);
}
BENCHMARK(BM_DecodeParsedValues);

void BM_ParseAndDecodeText(benchmark::State& state) {
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  // Each message is dumped once, before timing, so an iteration measures json::parse plus the
  // decode; bytes is one pass's text size, multiplied by the iteration count below.
  for (const json& m : message_mix()) {
    texts.push_back(m.dump());
    bytes += texts.back().size();
  }
  for (auto _ : state) {
    for (const std::string& t : texts) {
      auto message = qv::site_flow::deserialize_port_message(json::parse(t));
      benchmark::DoNotOptimize(message);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseAndDecodeText);

void BM_DecodeControlMessages(benchmark::State& state) {
  // One small control message decoded alone gives the cost of the commonest kind without the large
  // captures weighing on the average.
  const json m{{"kind", "form_progress"}, {"document", 2}, {"point", "click_wait"}};
  for (auto _ : state) {
    auto message = qv::site_flow::deserialize_port_message(m);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeControlMessages);

}  // namespace
