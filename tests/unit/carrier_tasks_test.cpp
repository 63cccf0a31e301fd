// Lookup tasks: routing, the in-flight keys and their fate after each kind
// of outcome, the intake-closed flag, and storing a registered lookup's result.
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/recipe_engine.hpp"
#include "engine_test_env.hpp"
#include "lookup/advertisement.hpp"
#include "lookup_support.hpp"
#include "support/engine_test_hooks.hpp"

namespace qv {
namespace {

using nlohmann::json;
using qv::testing::request_json;
using qv::testing::ServiceFixture;

LookupRequest req(CarrierCode carrier, QueryType type, std::string reference) {
  return LookupRequest{carrier, type, std::move(reference)};
}

std::string reason(const LookupOutcome& o) {
  return lookup_outcome_to_json(o).value("reason", std::string("ok"));
}

// Runs a lookup on its own thread (a blocking-pool stand-in).
std::future<LookupOutcome> start(ServiceFixture& f, LookupRequest r) {
  return std::async(std::launch::async, [&f, r] { return perform_lookup(f.service, r, nullptr); });
}

std::size_t inflight_size(ServiceFixture& f) { return lock_inflight_sites(f.inflight).size(); }

// Only the carrier code and query type are looked up: one CMA bill-of-lading pair resolves to the
// "native-window" route, while other carriers, or the same carrier with another type, resolve to
// no route at all.
TEST(LookupRoutes, InstalledAdvertisementDecides) {
  // The table comes from the installed default advertisement, so this test pins exactly which
  // pairs that default routes and which it leaves unrouted.
  RouteLookup routes = default_route_lookup();
  EXPECT_EQ(routes("CMA", "bl"), "native-window");
  EXPECT_EQ(routes("GSL", "booking"), std::nullopt);
  EXPECT_EQ(routes("CKL", "bl"), std::nullopt);
  EXPECT_EQ(routes("MAERSK", "cntr"), std::nullopt);
  EXPECT_EQ(routes("HMM", "bl"), std::nullopt);
}

// A lookup with no native route returns not-handled before it ever claims its in-flight key, so a
// key already held by someone else neither blocks it nor is released by it.
TEST(LookupTasks, NoNativeRouteNeverTouchesTheKey) {
  ServiceFixture f;
  InflightKey busy{"HLC", "cntr", "X1"};
  // A claim with no cleanup record is enough to mark the key busy for every later claim of the
  // same carrier, type and reference.
  lock_inflight_sites(f.inflight).insert(busy, nullptr);
  auto out = perform_lookup(f.service, req(CarrierCode::HLC, QueryType::Cntr, "X1"), nullptr);
  EXPECT_TRUE(out.is_not_handled());
  // The not-handled outcome serialises to just two fields, with the reason "not_implemented" and
  // no diagnostics.
  EXPECT_EQ(to_compact_json(lookup_outcome_to_json(out)), R"({"ok":false,"reason":"not_implemented"})");
  // The pre-inserted key is still present, which proves the route-less path never released a key
  // it did not claim.
  EXPECT_TRUE(lock_inflight_sites(f.inflight).contains(busy));
  {
    // The guard is scoped so the in-flight lock is dropped before the next lookup tries to take
    // it; holding it across the call would deadlock.
    auto guard = lock_inflight_sites(f.inflight);
    guard.set_intake_closed(true);
  }
  // Even with intake closed, a route-less request still answers not-handled rather than site_busy,
  // because the missing route is decided before the intake flag is read.
  EXPECT_TRUE(perform_lookup(f.service, req(CarrierCode::MSC, QueryType::Bl, "X1"), nullptr).is_not_handled());
  // Neither executor was reached by either lookup, so both not-handled answers came from routing
  // alone.
  EXPECT_EQ(f.held.site_calls() + f.held.direct_calls(), 0);
}

TEST(LookupTasks, SameKeyIsBusyOtherKeysRunInParallel) {
  ServiceFixture f;
  // Holding makes the fixture's site executor block inside its call until it is released, so
  // several lookups can be kept in flight at once.
  f.held.hold(true);
  auto first = start(f, req(CarrierCode::HLC, QueryType::Bl, "X1"));
  // Waiting until one call is running guarantees the first lookup has already claimed its key
  // before the duplicate is tried.
  ASSERT_TRUE(f.held.wait_running(1));
  // An identical key answers site_busy at once, without blocking, and without reaching the held
  // executor.
  EXPECT_EQ(reason(perform_lookup(f.service, req(CarrierCode::HLC, QueryType::Bl, "X1"), nullptr)),
            "site_busy");
  auto other_type = start(f, req(CarrierCode::HLC, QueryType::Booking, "X1"));
  // The reference is compared case-sensitively, so "x1" is a different key from "X1"; a different
  // query type also gives a distinct key.
  auto other_case = start(f, req(CarrierCode::HLC, QueryType::Bl, "x1"));
  ASSERT_TRUE(f.held.wait_running(3));
  // Three distinct keys are now held; the refused duplicate added no key of its own.
  EXPECT_EQ(inflight_size(f), 3u);
  f.held.release_all();
  // The fixture's default site outcome is challenge_required, and each of the three lookups ends
  // with it once it is released.
  EXPECT_EQ(reason(first.get()), "challenge_required");
  EXPECT_EQ(reason(other_type.get()), "challenge_required");
  EXPECT_EQ(reason(other_case.get()), "challenge_required");
  // Every key is released once an outcome carries no pending cleanup.
  EXPECT_EQ(inflight_size(f), 0u);
}

TEST(LookupTasks, DirectRouteFallsBackToSiteFlowWhenNotHandled) {
  ServiceFixture f;
  // KMTC has a direct executor; when that executor answers not-handled, the lookup continues into
  // the site flow for the same request.
  f.held.direct_outcome = [](const LookupRequest&) { return LookupOutcome::not_handled(); };
  auto out = perform_lookup(f.service, req(CarrierCode::KMTC, QueryType::Bl, "K1"), nullptr);
  // The final answer is the site flow's outcome, reached after exactly one direct call and one
  // site call.
  EXPECT_EQ(reason(out), "challenge_required");
  EXPECT_EQ(f.held.direct_calls(), 1);
  EXPECT_EQ(f.held.site_calls(), 1);

  // Any outcome other than not-handled from the direct executor is final, so this timeout is
  // returned as it is.
  f.held.direct_outcome = [](const LookupRequest&) { return LookupOutcome::error(LookupErrorCode::Timeout); };
  out = perform_lookup(f.service, req(CarrierCode::KMTC, QueryType::Bl, "K1"), nullptr);
  EXPECT_EQ(reason(out), "timeout");
  // The site count is still 1 from the first lookup, so no fallback happened for the timeout.
  EXPECT_EQ(f.held.site_calls(), 1);
  EXPECT_EQ(inflight_size(f), 0u);
}

TEST(LookupTasks, KeyFateAfterEachOutcome) {
  ServiceFixture f;
  // The shared cleanup record is only marked finished further down, so until then it stands for
  // windows that are still being torn down.
  auto cleanup = std::make_shared<SiteCleanup>();
  auto run = [&](std::string ref) {
    return reason(perform_lookup(f.service, req(CarrierCode::HLC, QueryType::Bl, ref), nullptr));
  };
  // Keys hold the carrier code in upper case and the query type as its lower-case word.
  auto has = [&](std::string ref) { return lock_inflight_sites(f.inflight).contains({"HLC", "bl", ref}); };

  // Windows still being destroyed: busy until a later claim finds them gone.
  f.held.site_outcome = [&](const LookupRequest&, const std::shared_ptr<LookupProgress>&) {
    LookupOutcome o = LookupOutcome::error(LookupErrorCode::Timeout);
    o.cleanup = cleanup;
    return o;
  };
  // The outcome word passes through unchanged, even though a cleanup record is attached to it.
  EXPECT_EQ(run("A"), "timeout");
  // Because the attached cleanup has not finished, the key is kept rather than released.
  EXPECT_TRUE(has("A"));
  // The second claim finds the key held with unfinished cleanup and refuses it as busy, without
  // calling the site flow.
  EXPECT_EQ(run("A"), "site_busy");
  {
    // The record is updated under its own mutex, which is the lock the in-flight purge reads it
    // under.
    std::lock_guard l(cleanup->mutex);
    cleanup->finished = true;
    cleanup->status = CleanupStatus::Ok;
  }
  f.held.site_outcome = [](const LookupRequest&, const std::shared_ptr<LookupProgress>&) {
    return LookupOutcome::error(LookupErrorCode::InvalidResponse);
  };
  EXPECT_EQ(run("A"), "invalid_response");  // purged, ran, released
  EXPECT_FALSE(has("A"));

  // A failed window close keeps the key busy for good, with or without a
  // finished cleanup record, as an error or as a failure.
  f.held.site_outcome = [](const LookupRequest&, const std::shared_ptr<LookupProgress>&) {
    return LookupOutcome::error(LookupErrorCode::SiteWindowCloseFailed);
  };
  // Window-close failure with no cleanup record at all.
  EXPECT_EQ(run("B"), "site_window_close_failed");
  f.held.site_outcome = [&](const LookupRequest&, const std::shared_ptr<LookupProgress>&) {
    LookupFailureDiagnostics d;
    d.stage = "list";
    d.failure_point = "deadline";
    LookupOutcome o = LookupOutcome::failure(LookupErrorCode::SiteWindowCloseFailed, d);
    o.cleanup = cleanup;  // finished
    return o;
  };
  // The same close failure delivered as a failure with diagnostics and a finished cleanup record;
  // it still pins key C.
  EXPECT_EQ(run("C"), "site_window_close_failed");
  // Both B and C refuse further claims, whichever form their close failure took.
  EXPECT_EQ(run("B"), "site_busy");
  EXPECT_EQ(run("C"), "site_busy");
  {
    auto guard = lock_inflight_sites(f.inflight);
    // Purging drops only keys whose cleanup has finished and did not fail to close windows, so
    // neither B nor C is removed here.
    guard.purge_finished_sites();
    EXPECT_EQ(guard.size(), 2u);  // the installer finds lookups busy
  }
  // Four runs reached the site flow: A twice, B once and C once; the three site_busy answers ran
  // nothing.
  EXPECT_EQ(f.held.site_calls(), 4);
}

TEST(LookupTasks, IntakeClosedRefusesWithoutClaiming) {
  ServiceFixture f;
  // Closing intake through a temporary guard; the flag lives with the in-flight set, under its
  // lock.
  lock_inflight_sites(f.inflight).set_intake_closed(true);
  // With intake closed, a routed lookup is refused as site_busy before it claims a key.
  EXPECT_EQ(reason(perform_lookup(f.service, req(CarrierCode::HLC, QueryType::Bl, "X1"), nullptr)),
            "site_busy");
  // No key was left behind by the refused lookup.
  EXPECT_EQ(inflight_size(f), 0u);
  EXPECT_EQ(f.held.site_calls(), 0);
  // Reopening intake lets the very same request run through to the site flow's default outcome.
  lock_inflight_sites(f.inflight).set_intake_closed(false);
  EXPECT_EQ(reason(perform_lookup(f.service, req(CarrierCode::HLC, QueryType::Bl, "X1"), nullptr)),
            "challenge_required");
}

TEST(LookupTasks, MissingOrFailingExecutorsEndAsEngineUnavailable) {
  ServiceFixture f;
  // An empty executor set leaves the lookup with no direct executor, no site flow and no exception
  // hook.
  f.service.executors = LookupExecutors{};
  // A carrier with a direct route fails during selection and reports that stage together with a
  // "prepare" failure point.
  EXPECT_EQ(to_compact_json(lookup_outcome_to_json(
                perform_lookup(f.service, req(CarrierCode::KMTC, QueryType::Bl, "K1"), nullptr))),
            R"({"diagnostics":{"failurePoint":"prepare","stage":"selection"},"ok":false,)"
            R"("reason":"engine_unavailable"})");
  // A site-only carrier without its flow fails with the bare reason and no diagnostics.
  EXPECT_EQ(to_compact_json(lookup_outcome_to_json(
                perform_lookup(f.service, req(CarrierCode::HLC, QueryType::Bl, "X1"), nullptr))),
            R"({"ok":false,"reason":"engine_unavailable"})");
  // A site flow that throws is caught inside perform_lookup rather than propagating out of it.
  f.service.executors.site_flow = [](const LookupRequest&, const std::shared_ptr<LookupProgress>&)
      -> LookupOutcome { throw std::runtime_error("broken"); };
  std::vector<std::string> reported;
  // The hook receives one text made of the exception's type name, a colon and its message, as
  // checked two statements below.
  f.service.executors.unexpected_exception = [&](const std::string& what) { reported.push_back(what); };
  EXPECT_EQ(reason(perform_lookup(f.service, req(CarrierCode::HLC, QueryType::Bl, "X1"), nullptr)),
            "engine_unavailable");
  EXPECT_EQ(reported, std::vector<std::string>{"std::runtime_error: broken"});
  // The throwing path still releases the claimed key.
  EXPECT_EQ(inflight_size(f), 0u);
}

TEST(LookupTasks, AnEngineFailureThatEndsALookupIsReportedOnce) {
  ServiceFixture f;
  // A site flow whose engine call fails, as a missing packaged member would.
  f.service.executors.site_flow = [](const LookupRequest&, const std::shared_ptr<LookupProgress>&) {
    auto engine = engine::new_recipe_engine(engine::test_hooks::unhurried());
    if (!engine) return LookupOutcome::error(LookupErrorCode::Timeout);
    // The call fails and records a failure on this thread, which perform_lookup consults after the
    // flow returns.
    engine::call_engine_method(*engine, "QUOLVAT_PORTABLE_RECIPE_RUNTIME", "missingMember", {});
    return LookupOutcome::error(LookupErrorCode::EngineUnavailable);
  };
  ::testing::internal::CaptureStderr();
  auto out = perform_lookup(f.service, req(CarrierCode::HLC, QueryType::Bl, "SECRET1"), nullptr);
  // The line names the carrier, the query type, the final word and the engine's last failure
  // message, but never the reference.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "3vek: lookup HLC bl ended engine_unavailable: member missingMember is not a function\n");
  EXPECT_EQ(reason(out), "engine_unavailable");

  // The same failure with another outcome, and an outcome of the word with no
  // engine failure during the lookup, report nothing.
  f.service.executors.site_flow = [](const LookupRequest&, const std::shared_ptr<LookupProgress>&) {
    auto engine = engine::new_recipe_engine(engine::test_hooks::unhurried());
    if (engine) engine::call_engine_method(*engine, "QUOLVAT_PORTABLE_RECIPE_RUNTIME", "missingMember", {});
    // An engine failure happened, but the lookup ended with another word, so nothing is written.
    return LookupOutcome::error(LookupErrorCode::Timeout);
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reason(perform_lookup(f.service, req(CarrierCode::HLC, QueryType::Bl, "X2"), nullptr)), "timeout");
  f.service.executors.site_flow = [](const LookupRequest&, const std::shared_ptr<LookupProgress>&) {
    // The word matches, but no engine call failed during this lookup, so nothing is written
    // either.
    return LookupOutcome::error(LookupErrorCode::EngineUnavailable);
  };
  EXPECT_EQ(reason(perform_lookup(f.service, req(CarrierCode::HLC, QueryType::Bl, "X3"), nullptr)),
            "engine_unavailable");
  // One capture spans both lookups, so this single check covers both cases.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A site flow's page handling runs its engines on the UI thread: a failure
// met there comes with the outcome, and is written when the lookup ends
// "engine_unavailable" unless an engine of the lookup's own thread failed
// since it began (that one gave the answer).
TEST(LookupTasks, AnEngineFailureMetOnAnotherThreadComesWithTheOutcome) {
  ServiceFixture f;
  // The failure of an engine call on a thread of its own, as the UI thread's.
  std::string elsewhere;
  // The failure is recorded on a separate thread, so the lookup's own thread never sees it in its
  // per-thread record.
  std::thread([&] {
    auto engine = engine::new_recipe_engine(engine::test_hooks::unhurried());
    ASSERT_TRUE(engine.has_value());
    ASSERT_FALSE(engine::call_engine_method(*engine, "QUOLVAT_PORTABLE_RECIPE_RUNTIME", "noSuchMember", {}));
    // Per-thread failure state is read before the thread exits, which keeps the message it
    // recorded.
    elsewhere = engine::engine_failures_on_this_thread().last;
  }).join();
  ASSERT_EQ(elsewhere, "member noSuchMember is not a function");

  // Each row sets whether the outcome carries the foreign failure, whether the lookup's thread
  // fails as well, which word ends the lookup, and the exact text expected on the error stream.
  struct Case {
    const char* name;
    bool brought;       // the outcome brings the failure met elsewhere
    bool own_failure;   // an engine call of the lookup's thread fails too
    LookupErrorCode word;
    std::string written;
  };
  const std::string line = "3vek: lookup HLC bl ended engine_unavailable: ";
  const Case cases[] = {
      {"brought", true, false, LookupErrorCode::EngineUnavailable, line + "member noSuchMember is not a function\n"},
      {"own thread first", true, true, LookupErrorCode::EngineUnavailable,
       line + "member missingMember is not a function\n"},
      {"another word", true, false, LookupErrorCode::Timeout, ""},
      {"nothing brought", false, false, LookupErrorCode::EngineUnavailable, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The flow captures the loop's current case by reference, which is only valid because it runs
    // within the same iteration.
    f.service.executors.site_flow = [&](const LookupRequest&, const std::shared_ptr<LookupProgress>&) {
      if (c.own_failure) {
        auto engine = engine::new_recipe_engine(engine::test_hooks::unhurried());
        if (engine) engine::call_engine_method(*engine, "QUOLVAT_PORTABLE_RECIPE_RUNTIME", "missingMember", {});
      }
      LookupOutcome outcome = LookupOutcome::error(c.word);
      if (c.brought) outcome.engine_failure = elsewhere;
      return outcome;
    };
    ::testing::internal::CaptureStderr();
    const LookupOutcome out =
        perform_lookup(f.service, req(CarrierCode::HLC, QueryType::Bl, "R" + std::to_string(++n)), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.written) << c.name;
    // Reporting a failure never changes the outcome's word.
    EXPECT_EQ(out.error_code(), c.word) << c.name;
  }
}

TEST(LookupTasks, SingleLookupValidatesAgain) {
  ServiceFixture f;
  // Each payload yields either its request-error word or the compact JSON of its outcome, so both
  // result kinds compare as text.
  auto word = [&](LookupPayload p) {
    auto r = run_single_lookup(f.service, p);
    if (auto* e = std::get_if<LookupRequestError>(&r)) return std::string(lookup_request_error_word(*e));
    return to_compact_json(std::get<json>(r));
  };
  // A default payload stands for raw bytes rather than parsed JSON, and it fails validation as
  // invalid_request.
  EXPECT_EQ(word(LookupPayload{}), "invalid_request");  // raw bytes
  EXPECT_EQ(word(LookupPayload{request_json("nope", "bl", "X")}), "unknown_carrier");
  // A reference made only of spaces is rejected before any lookup runs.
  EXPECT_EQ(word(LookupPayload{request_json("hlc", "bl", "  ")}), "empty_reference");
  // Surrounding spaces are trimmed and the lookup then runs, ending with the fixture's challenge
  // outcome.
  EXPECT_EQ(word(LookupPayload{request_json("hlc", "bl", " X1 ")}), R"({"ok":false,"reason":"challenge_required"})");
  // A known carrier that has no route is a valid request whose outcome is not_implemented, not a
  // request error.
  EXPECT_EQ(word(LookupPayload{request_json("hmm", "bl", "X1")}), R"({"ok":false,"reason":"not_implemented"})");
}

// Adds registry helpers to the service fixture so that flow results can be registered and read
// back.
struct FlowStore : ServiceFixture {
  // Registers a flow the way the command does and answers its task.
  LookupFlowTask add(std::string id, std::string generation, json request) {
    // One progress object is shared by the registered flow and the returned task, so stages the
    // task records show up in the stored entry.
    auto progress = new_lookup_progress();
    // Holding the registry mutex keeps the diagnostics attempt and the flow entry appearing
    // together to other threads.
    std::lock_guard l(service.registry->mutex);
    diagnostics.begin_attempt(id, "HLC", generation);
    insert_lookup_flow(service.registry->flows, id,
                       LookupFlow{generation, std::nullopt, request, std::nullopt, progress, nullptr});
    // The task carries the generation it was registered with, which is what lets a run notice that
    // it has been superseded.
    return LookupFlowTask{id, generation, request, progress, service.registry};
  }
  std::optional<LookupFlow> get(const std::string& id) {
    std::lock_guard l(service.registry->mutex);
    auto* f = find_lookup_flow(service.registry->flows, id);
    if (!f) return std::nullopt;
    // The entry is copied while the lock is held, so callers can read it afterwards without the
    // lock.
    return *f;
  }
  // Returns the last event recorded for the attempt at that index, in registration order.
  json last_event(std::size_t attempt) { return diagnostics.attempts()[attempt]["events"].back(); }
};

TEST(LookupFlowTasks, StoresResultWithStagesAndCleanup) {
  FlowStore f;
  auto cleanup = std::make_shared<SiteCleanup>();
  f.held.site_outcome = [&](const LookupRequest&, const std::shared_ptr<LookupProgress>& p) {
    // Stages recorded on the progress object during the run are copied into the stored result.
    add_progress_stages(*p, {"first_page", "form_submit"});
    CarrierCapture c;
    c.status = 200;
    c.content_type = "application/json";
    c.strategy = SiteFlowStrategy{{}, json::object(), "https://x", {}, {}, {}};
    LookupOutcome o = LookupOutcome::capture(c);
    o.cleanup = cleanup;
    return o;
  };
  auto task = f.add("r1", "1", request_json("hlc", "bl", "X1"));
  // Advancing the test clock before the run makes finished_at distinguishable from the fixture's
  // starting time.
  f.clock.advance(std::chrono::seconds(3));
  // The clock does not move during the run, so the stored finish time must equal this reading
  // exactly.
  auto before = f.clock.steady_now();
  run_lookup_flow(f.service, task);
  auto stored = f.get("r1");
  ASSERT_TRUE(stored && stored->result);
  EXPECT_EQ((*stored->result)["ok"], true);
  // The cleanup record is still unfinished, so the result reports it as "pending".
  EXPECT_EQ((*stored->result)["cleanup"], "pending");
  EXPECT_EQ((*stored->result)["stages"], json::parse(R"(["first_page","form_submit"])"));
  // The stored entry keeps the very same cleanup record the outcome carried, not a copy.
  EXPECT_EQ(stored->cleanup, cleanup);
  EXPECT_EQ(stored->finished_at, before);
  EXPECT_EQ(f.last_event(0)["event"], "host_capture_stored");
  EXPECT_EQ(f.last_event(0)["point"], "capture_ready");
  // The windows are still being destroyed, so the key stays busy.
  EXPECT_TRUE(lock_inflight_sites(f.inflight).contains({"HLC", "bl", "X1"}));
}

TEST(LookupFlowTasks, BusyLookupStillStoresEmptyStagesAndFailedCapture) {
  FlowStore f;
  // A key claimed beforehand makes the flow's lookup answer site_busy.
  lock_inflight_sites(f.inflight).insert({"HLC", "bl", "X1"}, nullptr);
  // The carrier is accepted here in upper case.
  auto task = f.add("r1", "4", request_json("HLC", "bl", "X1"));
  run_lookup_flow(f.service, task);
  // A busy answer still stores a result, with an empty stages list.
  EXPECT_EQ(to_compact_json(*f.get("r1")->result), R"({"ok":false,"reason":"site_busy","stages":[]})");
  // The attempt ends at the capture_failed point rather than capture_ready.
  EXPECT_EQ(f.last_event(0)["point"], "capture_failed");
}

TEST(LookupFlowTasks, SupersededResultIsDropped) {
  FlowStore f;
  auto task = f.add("r1", "1", request_json("HLC", "bl", "X1"));
  // Re-registering the same id with generation "2" replaces the entry that the generation "1" task
  // still points at.
  f.add("r1", "2", request_json("HLC", "bl", "X1"));  // registered again meanwhile
  // The stale task runs, but it stores nothing, because the entry's generation no longer matches
  // its own.
  run_lookup_flow(f.service, task);
  EXPECT_FALSE(f.get("r1")->result);
  for (const auto& a : f.diagnostics.attempts()) {
    for (const auto& e : a["events"]) EXPECT_NE(e["event"], "host_capture_stored");
  }
  // A request that no longer validates cannot run; it stores engine_unavailable.
  auto bad = f.add("r2", "3", request_json("???", "bl", "X1"));
  run_lookup_flow(f.service, bad);
  // An unknown carrier fails validation inside the flow, and the stored result still gets an empty
  // stages list.
  EXPECT_EQ(to_compact_json(*f.get("r2")->result), R"({"ok":false,"reason":"engine_unavailable","stages":[]})");
}

}  // namespace
}  // namespace qv
