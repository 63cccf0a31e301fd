// The flow registry and the shared progress record: eviction, matching,
// generations, stage rules and the pending-challenge binding.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lookup/lookup_service.hpp"
#include "support/fake_shell.hpp"

namespace qv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds the lower-case request object that every test flow carries; only the reference can be
// varied, so matching tests can change one field at a time.
json request(std::string reference = "X1") {
  return json{{"carrier", "hlc"}, {"queryType", "bl"}, {"reference", reference}};
}

// A flow with no finish time counts as still running; passing a time marks it finished at that
// instant, which is what eviction measures age from.
LookupFlow flow(std::string generation, std::optional<Clock::SteadyTime> finished = std::nullopt) {
  return LookupFlow{std::move(generation), finished, request(), std::nullopt, new_lookup_progress(), nullptr};
}

// Generations are written as plain decimal with no padding or separators, across the whole 64-bit
// range, so the largest value takes 20 digits.
TEST(FlowRegistry, GenerationText) {
  EXPECT_EQ(format_generation(1), "1");
  EXPECT_EQ(format_generation(1234567), "1234567");
  EXPECT_EQ(format_generation(UINT64_MAX), "18446744073709551615");
}

// Eviction keeps every running flow, cancelled or not. It removes the flow whose id is passed in,
// removes finished flows that were cancelled at once, and removes other finished flows once 300 s
// have passed since they finished. For example, "old" finished at t0 - 1 ms, so at t0 + 299999 ms
// it is 300000 ms old and goes, while "recent" is 1 ms younger and stays.
TEST(FlowRegistry, EvictionRules) {
  shell::ManualClock clock;
  auto t0 = clock.steady_now();
  LookupFlowMap flows;
  insert_lookup_flow(flows, "running", flow("1"));
  insert_lookup_flow(flows, "running-cancelled", flow("2"));
  flows.at("running-cancelled").progress->cancelled = true;
  insert_lookup_flow(flows, "same-id", flow("3", t0));
  insert_lookup_flow(flows, "finished-cancelled", flow("4", t0));
  flows.at("finished-cancelled").progress->cancelled = true;
  insert_lookup_flow(flows, "recent", flow("5", t0));
  insert_lookup_flow(flows, "old", flow("6", t0 - 1ms));

  // 299.999 s after the recent one finished: it stays; "old" has 300 whole seconds.
  evict_stale_lookups(flows, "same-id", t0 + 299999ms);
  EXPECT_TRUE(lookup_flow_exists(flows, "running"));
  EXPECT_TRUE(lookup_flow_exists(flows, "running-cancelled"));
  EXPECT_FALSE(lookup_flow_exists(flows, "same-id"));
  EXPECT_FALSE(lookup_flow_exists(flows, "finished-cancelled"));
  EXPECT_TRUE(lookup_flow_exists(flows, "recent"));
  EXPECT_FALSE(lookup_flow_exists(flows, "old"));

  // At t0 + 300 s "recent" reaches the 300 s age and is removed, leaving only the two running
  // flows.
  evict_stale_lookups(flows, "other", t0 + 300s);
  EXPECT_FALSE(lookup_flow_exists(flows, "recent"));
  EXPECT_EQ(flows.size(), 2u);
}

// Insert returns the flow it displaced, or nothing on a first insert. Remove hands back the
// removed flow and returns nothing when the id is absent, so the caller becomes the owner of
// whatever left the map.
TEST(FlowRegistry, InsertReplacesAndRemoveHandsOver) {
  LookupFlowMap flows;
  EXPECT_FALSE(insert_lookup_flow(flows, "a", flow("1")));
  auto previous = insert_lookup_flow(flows, "a", flow("2"));
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->generation, "1");
  EXPECT_EQ(find_lookup_flow(flows, "a")->generation, "2");
  auto removed = remove_lookup_flow(flows, "a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->generation, "2");
  EXPECT_FALSE(remove_lookup_flow(flows, "a"));
  EXPECT_EQ(find_lookup_flow(flows, "a"), nullptr);
}

// Requests are compared as JSON values, so key order does not matter. The generation must be
// present and equal as text, so "05" does not match "5". Carrier and reference are compared
// exactly, with no trimming or case folding, and a null flow never matches.
TEST(FlowRegistry, MatchingNeedsSameRequestAndGeneration) {
  LookupFlow f = flow("5");
  json reordered = json::parse(R"({"reference":"X1","queryType":"bl","carrier":"hlc"})");
  EXPECT_TRUE(flow_matches_request(&f, reordered, "5"));
  EXPECT_FALSE(flow_matches_request(&f, request(), std::nullopt));
  EXPECT_FALSE(flow_matches_request(&f, request(), "6"));
  EXPECT_FALSE(flow_matches_request(&f, request(), "05"));
  EXPECT_FALSE(flow_matches_request(&f, request(" X1"), "5"));
  json upper = request();
  upper["carrier"] = "HLC";
  EXPECT_FALSE(flow_matches_request(&f, upper, "5"));
  EXPECT_FALSE(flow_matches_request(nullptr, request(), "5"));
}

// Stages are appended once each, in the order first seen. After the record is cancelled, further
// additions are ignored, while the stages already recorded remain readable.
TEST(LookupProgressRecord, StagesOnceAndNoneAfterCancel) {
  auto p = new_lookup_progress();
  add_progress_stages(*p, {"first_page", "form_submit"});
  add_progress_stages(*p, {"form_submit", "list"});
  EXPECT_EQ(progress_stages(*p), (std::vector<std::string>{"first_page", "form_submit", "list"}));
  EXPECT_FALSE(progress_cancelled(*p));
  {
    // The flag is set under progress_mutex, the same lock the record's readers and writers take.
    std::lock_guard l(p->progress_mutex);
    p->cancelled = true;
  }
  add_progress_stages(*p, {"detail_navigation"});
  EXPECT_EQ(progress_stages(*p).size(), 3u);
  EXPECT_TRUE(progress_cancelled(*p));
}

// With no binding the answer is false. With a binding, the bound callback is called with the flow
// label on every query, so the result follows the callback rather than being cached.
TEST(LookupProgressRecord, PendingChallengeAsksTheBoundFlowWithoutHoldingTheBinding) {
  auto p = new_lookup_progress();
  EXPECT_FALSE(flow_has_pending_challenge(*p));  // a direct lookup: no binding

  std::string asked;
  bool binding_lock_free = false;
  bool answer = true;
  {
    std::lock_guard l(p->binding_mutex);
    p->binding = FlowBinding{"carrier-hlc-3", [&](const std::string& label) {
                               asked = label;
                               // A successful try_lock here shows that binding_mutex is released
                               // before the callback runs, so the callback may itself touch the
                               // binding.
                               binding_lock_free = p->binding_mutex.try_lock();
                               if (binding_lock_free) p->binding_mutex.unlock();
                               return answer;
                             }};
  }
  EXPECT_TRUE(flow_has_pending_challenge(*p));
  EXPECT_EQ(asked, "carrier-hlc-3");
  EXPECT_TRUE(binding_lock_free);
  answer = false;  // the bound flow ended or another took the slot
  EXPECT_FALSE(flow_has_pending_challenge(*p));
}

// Keys are compared and hashed as three separate strings, so shifting bytes across a field
// boundary changes both equality and hash. Each hasher instance has its own seed.
TEST(InflightKeys, ThreeSeparateTexts) {
  InflightKeyHash hash;
  InflightKey a{"HLC", "bl", "X1"};
  EXPECT_EQ(hash(a), hash(InflightKey{"HLC", "bl", "X1"}));
  // Moving bytes from one field to the next makes another key.
  EXPECT_FALSE(a == (InflightKey{"HLCb", "l", "X1"}));
  EXPECT_NE(hash(InflightKey{"HLCb", "l", "X1"}), hash(a));
  // Keys differ between maps, so hashes cannot be predicted from outside.
  InflightKeyHash other;
  // Two hasher instances give different hashes for the same key because each draws its own seed.
  EXPECT_NE(other(a), hash(a));
}

TEST(InflightKeys, SipHashReferenceVector) {
  // SipHash-1-3 of the empty message under the key 00 01 .. 0f.
  SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  // A published test value for the empty message checks siphash13 against the standard algorithm.
  EXPECT_EQ(siphash13(key, ""), 0xabac0158050fc4dcULL);
}

}  // namespace
}  // namespace qv
