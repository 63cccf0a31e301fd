// Malformed and hostile payloads against lookup_carrier: wrong types, huge
// strings, deep nesting, invalid UTF-8, unknown actions, request ids reused
// with other requests, from one caller and from several at once. Every call
// must get one of the command's answers, and the registry and the diagnostics
// file must stay within their limits and intact.
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "lookup_support.hpp"

namespace qv {
namespace {

using nlohmann::json;
using qv::testing::read_text;
using qv::testing::ServiceFixture;

// Builds fuzz payloads and callers from one seeded std::mt19937, so each seed always yields the
// same sequence. Accepted registrations are fed back through remember, and next() later replays
// them as progress or cancel calls so the registered-flow paths are reached.
class PayloadGen {
 public:
  explicit PayloadGen(unsigned seed) : rng_(seed) {}

  // A registration the command accepted, to be polled and cancelled later.
  void remember(const std::string& payload, const std::string& generation) {
    json p = json::parse(payload);
    // The generation the command answered is stored in the payload, so a later replay names the
    // flow exactly as a real poll would.
    p["generation"] = generation;
    registered_.push_back(p);
  }

  std::string next() {
    // Once a registration exists, 35 of 100 calls replay one: 75 of 100 of those as progress, the
    // rest as cancel. Each replay has a 10 in 100 chance of a leading blank on the reference and
    // of losing its generation, which varies how closely the poll matches what was registered.
    if (!registered_.empty() && chance(35)) {
      json p = registered_[pick(registered_.size())];
      p["action"] = chance(75) ? "progress" : "cancel";
      if (chance(10)) p["reference"] = " " + p["reference"].get<std::string>();
      if (chance(10)) p.erase("generation");
      return p.dump();
    }
    // One in eight payloads is a byte-mutated structured payload, one in eight is deeply nested,
    // one in eight is an arbitrary JSON value, and the other five are structured payloads. The
    // replace error handler makes dump substitute invalid UTF-8 in strings instead of throwing, so
    // random bytes from text() still produce output.
    switch (pick(8)) {
      case 0:
        return mutate(structured().dump(-1, ' ', false, json::error_handler_t::replace));
      case 1:
        return deep();
      case 2:
        return random_value(3).dump(-1, ' ', false, json::error_handler_t::replace);
      default:
        return structured().dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }

  // Returns the frame URL and the main-frame flag. One in twelve is a subframe of the product
  // page, one in twelve a foreign origin, one in twelve the local development origin (which the
  // command accepts) and the rest the product page's top frame.
  std::pair<std::string, bool> caller() {
    std::string product = std::string(config::product_origin()) + "/mini";
    switch (pick(12)) {
      case 0:
        return {product, false};
      case 1:
        return {"https://evil.example/", true};
      case 2:
        return {"http://localhost:3000/", true};
      default:
        return {product, true};
    }
  }

 private:
  // Draws uniformly from 0 to n-1. Every caller passes a non-zero n: registered_ is checked for
  // emptiness, the usual lists are non-empty and mutate stops on an empty string.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // pick(100) gives 0 to 99, so chance(35) is true for 35 of the 100 values.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  // Covers empty text, blanks only, text of 100000 or more characters (far past the 257 characters
  // the command refuses), a fixed multibyte sequence, up to 19 random bytes that are often invalid
  // UTF-8, and short references "X0" to "X4".
  std::string text() {
    switch (pick(10)) {
      case 0:
        return "";
      case 1:
        return std::string(1 + pick(300), ' ');
      case 2:
        return std::string(100000 + pick(1000), 'A');
      case 3:
        return "\xEA\xB0\x80\xE3\x80\x80";
      case 4: {
        std::string s;
        for (std::size_t i = 0, n = pick(20); i < n; ++i) s += static_cast<char>(pick(256));
        return s;
      }
      default:
        return "X" + std::to_string(pick(5));
    }
  }

  json random_value(int depth) {
    // At depth zero or below only the five scalar cases can be drawn, which ends the recursion.
    // Containers hold zero to three members.
    switch (depth <= 0 ? pick(5) : pick(7)) {
      case 0:
        return nullptr;
      case 1:
        return chance(50);
      case 2:
        return static_cast<std::int64_t>(pick(1000)) - 500;
      case 3:
        return 1.5;
      case 4:
        return json(text());
      case 5: {
        json a = json::array();
        for (std::size_t i = 0, n = pick(4); i < n; ++i) a.push_back(random_value(depth - 1));
        return a;
      }
      default: {
        json o = json::object();
        // Keys come from only five names, so a repeated key overwrites its earlier value and
        // objects often have fewer members than were drawn.
        for (std::size_t i = 0, n = pick(4); i < n; ++i) o["k" + std::to_string(pick(5))] = random_value(depth - 1);
        return o;
      }
    }
  }

  json field(const std::vector<json>& usual) {
    // 85 of 100 fields take a known value, valid or deliberately invalid; the rest take a random
    // value of depth 2.
    if (chance(85)) return usual[pick(usual.size())];
    return random_value(2);
  }

  json structured() {
    // The ids include ones the command refuses: an underscore, an empty id, and 81 characters, one
    // past the 80 it accepts.
    static const std::vector<json> ids = {"a", "b", "c", "d", "e", "f", "g", "h", "a_b", "", std::string(81, 'z')};
    static const std::vector<json> carriers = {"HLC", " hlc ", "CMA", "KMTC", "HMM", "XXX", "", "h\xC3\xA7"};
    static const std::vector<json> types = {"bl", "booking", "cntr", "BL", json{{"bl", nullptr}}};
    // "progress" is listed twice, so it is drawn twice as often as each other action.
    static const std::vector<json> actions = {nullptr, "progress", "cancel", "progress", "other"};
    json p = json::object();
    // Each key is present independently. A payload without requestId takes the one-shot path, one
    // with it the flow path.
    if (chance(70)) p["requestId"] = field(ids);
    if (chance(97)) p["carrier"] = field(carriers);
    if (chance(97)) p["queryType"] = field(types);
    if (chance(97)) p["reference"] = chance(80) ? json("X" + std::to_string(pick(3))) : json(text());
    if (chance(25)) p["action"] = field(actions);
    // 85 of 100 generations are decimal strings from 1 to 60, the form the command answers with.
    // The rest are random values of depth 1.
    if (chance(25)) p["generation"] = chance(85) ? json(std::to_string(1 + pick(60))) : random_value(1);
    if (chance(3)) p["extra"] = random_value(2);
    // Returned bare, because any extra key turns a diagnostics payload into a refused one-shot
    // payload.
    if (chance(3)) return json{{"action", "diagnostics"}};
    return p;
  }

  std::string mutate(std::string s) {
    // Makes one to four single-character edits (overwrite, erase or insert) and stops early if the
    // string becomes empty.
    for (std::size_t i = 0, n = 1 + pick(4); i < n && !s.empty(); ++i) {
      std::size_t at = pick(s.size());
      switch (pick(3)) {
        case 0:
          s[at] = static_cast<char>(pick(256));
          break;
        case 1:
          s.erase(at, 1);
          break;
        default:
          s.insert(at, 1, "{}[]\",:\\\xC3\xFF"[pick(11)]);
      }
    }
    return s;
  }

  std::string deep() {
    // Nesting depth is 1 to 200000 levels. It is either bare arrays or arrays wrapped around an
    // otherwise valid carrier field, so the parser meets deep input inside a real payload too.
    std::size_t depth = 1 + pick(200000);
    if (chance(50)) return std::string(depth, '[') + std::string(depth, ']');
    return R"({"requestId":"a","carrier":)" + std::string(depth, '[') + "\"HLC\"" + std::string(depth, ']') +
           R"(,"queryType":"bl","reference":"X"})";
  }

  std::mt19937 rng_;
  // Only appended to. Replays pick from every registration seen so far, including flows that were
  // since handed over or evicted.
  std::vector<json> registered_;
};

// Executors answering every kind of outcome quickly, cleanups included.
void fast_outcomes(ServiceFixture& f) {
  // Both executors share one counter through the shared_ptr, and each outcome takes the next n
  // atomically. The error code cycles through n % 13. Every fifth outcome carries a cleanup:
  // finished with status Ok when n is even (n=0, 10) and Pending when n is odd (n=5, 15).
  auto counter = std::make_shared<std::atomic<int>>(0);
  auto outcome = [counter]() {
    int n = (*counter)++;
    LookupOutcome o = LookupOutcome::error(static_cast<LookupErrorCode>(n % 13));
    if (n % 5 == 0) {
      o.cleanup = std::make_shared<SiteCleanup>();
      std::lock_guard l(o.cleanup->mutex);
      o.cleanup->finished = n % 2 == 0;
      o.cleanup->status = n % 2 == 0 ? CleanupStatus::Ok : CleanupStatus::Pending;
    }
    return o;
  };
  f.service.executors.site_flow = [outcome](const LookupRequest&,
                                            const std::shared_ptr<LookupProgress>& p) {
    // Adds a stage whenever a progress object is given, so progress answers can carry non-empty
    // stages.
    if (p) add_progress_stages(*p, {"first_page"});
    return outcome();
  };
  f.service.executors.direct = [outcome](const LookupRequest&) { return outcome(); };
}

// The texts are JSON-encoded, quotes included, because they are compared with json_text().
const std::set<std::string> kRejections = {"\"invalid_request\"", "\"unknown_carrier\"", "\"empty_reference\"",
                                           "\"reference_too_long\""};

// m guards seen and last_generation. answer() reads the fixture's registry under the registry's
// own mutex.
struct Checker {
  explicit Checker(ServiceFixture& fixture) : f(fixture) {}
  ServiceFixture& f;
  std::mutex m;
  std::uint64_t last_generation = 0;
  std::map<std::string, int> seen;  // answers by kind, to show the run reached every path

  void count(const std::string& kind) {
    std::lock_guard l(m);
    ++seen[kind];
  }

  void answer(const std::string& url, bool main_frame, const LookupCommandAnswer& a) {
    std::string text = a.json_text();
    // A subframe or the foreign origin must be refused. The local development origin counts as
    // allowed.
    bool allowed = main_frame && url.rfind("https://evil", 0) != 0;
    if (!allowed) {
      EXPECT_EQ(text, "\"invalid_request\"");
      return;
    }
    if (a.rejected) {
      EXPECT_TRUE(kRejections.count(text)) << text;
      count(text);
      return;
    }
    json v = json::parse(text, nullptr, false);
    ASSERT_TRUE(v.is_object()) << text;
    // Only the diagnostics answer has appVersion. Every other resolved answer must carry a boolean
    // ok.
    if (v.contains("appVersion")) return count("diagnostics");
    ASSERT_TRUE(v.contains("ok") && v["ok"].is_boolean()) << text;
    if (v.contains("generation")) count("registered");
    if (v.contains("result")) count("result handed over");
    if (v.contains("stages")) count("progress");
    if (v.value("reason", "") == "site_busy") count("site_busy");
    // Exactly {"ok":false} is the answer when a poll or cancel finds no matching flow.
    if (v == json{{"ok", false}}) count("no flow");
    if (v["ok"] == true && v.contains("generation")) {
      // Generations are answered as decimal strings, so they are converted before the order check.
      std::uint64_t g = std::stoull(v["generation"].get<std::string>());
      std::lock_guard l(m);
      EXPECT_GT(g, last_generation);  // registrations of one caller come in order
      last_generation = g;
    }
    std::lock_guard rl(f.service.registry->mutex);
    EXPECT_LE(f.service.registry->flows.size(), kMaxRegisteredFlows);
  }

  void stores_intact() {
    // Waits for background lookups first, so all of their diagnostics writes have landed before
    // the file is compared with memory.
    f.runtime.wait_idle();
    json attempts = f.diagnostics.attempts();
    EXPECT_EQ(f.file_attempts(), attempts);
    EXPECT_EQ(f.diagnostics.persistence(), "saved");
    EXPECT_LE(attempts.size(), kMaxDiagnosticsAttempts);
    for (const auto& a : attempts) {
      EXPECT_TRUE(is_diagnostics_word(a["carrier"].get<std::string>()));
      EXPECT_LE(a["events"].size(), kMaxAttemptEvents);
      for (const auto& e : a["events"]) {
        EXPECT_TRUE(is_diagnostics_word(e["event"].get<std::string>()));
        EXPECT_TRUE(is_diagnostics_word(e["point"].get<std::string>()));
      }
    }
    std::lock_guard l(f.service.registry->mutex);
    EXPECT_LE(f.service.registry->flows.size(), kMaxRegisteredFlows);
    // Every registered flow must have a valid id and a stored request that parses again as a
    // LookupRequest.
    for (const auto& [id, flow] : f.service.registry->flows) {
      EXPECT_TRUE(valid_request_id(id));
      EXPECT_TRUE(std::holds_alternative<LookupRequest>(parse_lookup_request(flow.request)));
    }
  }
};

LookupCommandAnswer run(ServiceFixture& f, const std::string& payload, const std::string& url, bool main_frame) {
  shell::CommandCall c;
  c.command = "lookup_carrier";
  c.payload_json = payload;
  c.frame_url = url;
  c.is_main_frame = main_frame;
  // The callback keeps the promise alive through a shared_ptr, whichever thread answers and
  // whenever it does.
  auto promise = std::make_shared<std::promise<LookupCommandAnswer>>();
  auto future = promise->get_future();
  lookup_carrier(f.service_handle(), c, [promise](LookupCommandAnswer a) { promise->set_value(std::move(a)); });
  // The payload is cut to 200 characters in the message because generated payloads can exceed
  // 100000.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << payload.substr(0, 200);
  return future.get();
}

TEST(LookupCommandFuzz, OneCaller) {
  ServiceFixture f;
  fast_outcomes(f);
  Checker check{f};
  // A fixed seed makes every run send the same 3000 calls.
  PayloadGen gen(20240611);
  for (int i = 0; i < 3000; ++i) {
    std::string payload = gen.next();
    auto [url, main_frame] = gen.caller();
    LookupCommandAnswer a = run(f, payload, url, main_frame);
    check.answer(url, main_frame, a);
    if (!a.rejected && a.value.value("ok", false) && a.value.contains("generation")) {
      gen.remember(payload, a.value["generation"].get<std::string>());
    }
    // The clock advances 100 s at i = 0, 250, 500 and so on, so after three advances finished
    // flows are 300 s old and can be evicted.
    if (i % 250 == 0) f.clock.advance(std::chrono::seconds(100));
    // The stores are checked at i = 499, 999 and so on, and once more after the loop.
    if (i % 500 == 499) check.stores_intact();
  }
  check.stores_intact();
  // Every answer kind must appear at least once, which shows the generator reached each path.
  for (const char* kind : {"\"invalid_request\"", "\"unknown_carrier\"", "\"empty_reference\"",
                           "\"reference_too_long\"", "diagnostics", "registered", "result handed over", "progress",
                           "site_busy", "no flow"}) {
    EXPECT_GT(check.seen[kind], 0) << kind;
  }
}

TEST(LookupCommandFuzz, SeveralCallersAtOnce) {
  ServiceFixture f;
  fast_outcomes(f);
  Checker check{f};
  std::vector<std::thread> callers;
  for (unsigned t = 0; t < 4; ++t) {
    // Each thread has its own generator with seeds 7 to 10. answer() is not used here because its
    // generation-order check holds only for one caller's sequence.
    callers.emplace_back([&, t] {
      PayloadGen gen(7 + t);
      for (int i = 0; i < 600; ++i) {
        std::string payload = gen.next();
        auto [url, main_frame] = gen.caller();
        LookupCommandAnswer a = run(f, payload, url, main_frame);
        std::string text = a.json_text();
        if (a.rejected) {
          EXPECT_TRUE(kRejections.count(text)) << text;
        }
      }
    });
  }
  // All callers are joined before the stores are inspected, so no lookup is still being submitted.
  for (auto& c : callers) c.join();
  check.stores_intact();
}

}  // namespace
}  // namespace qv
