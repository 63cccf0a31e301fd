#pragma once
// A site flow in the slot of a fresh Flows, on the fake shell with its manual
// clock, with window "main" open and a diagnostics attempt for the flow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lookup/carrier_diagnostics.hpp"
#include "site_flow/carrier_window.hpp"
#include "site_flow/document_port.hpp"
#include "site_flow/site_cleanup.hpp"
#include "site_flow/site_flow_run.hpp"
#include "site_flow/window_ops.hpp"
#include "support/engine_test_hooks.hpp"
#include "support/fake_carrier_page.hpp"
#include "support/fake_shell.hpp"

namespace qv::site_flow::testing {

using namespace std::chrono_literals;
using nlohmann::json;

// The flows of these tests build their site-flow engines with the test hooks'
// unhurried call budget: no verdict may hang on the machine's speed.
inline engine::EngineOptions unhurried_engines() { return engine::test_hooks::unhurried(); }

// Polls `done` in real time until it holds; the bound is only reached when
// the code under test is broken, never by a slow machine.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline FlowSettings test_settings(const std::string& carrier = "MAERSK") {
  FlowSettings s;
  s.carrier = carrier;
  s.reference = "MAEU123";
  s.input_reference = " maeu123 ";
  s.start_url = *web::parse_url("https://www.carrier.test/track?ref=MAEU123");
  s.allowed_page_origins = {"https://www.carrier.test", "https://auth.carrier.test"};
  s.flow_budget = 35s;
  s.recipe = json{{"carrier", carrier}, {"id", "r1"}};
  s.strategy = json{{"id", "s1"}, {"page", json::object()}};
  s.query_type = "bl";
  s.form_ready_ms = 15000;
  s.engine = unhurried_engines();
  return s;
}

// The settings the flow prepares for a lookup of `reference` at `carrier`.
inline FlowSettings prepared_settings(CarrierCode carrier, QueryType type, const std::string& reference) {
  LookupRequest request;
  request.carrier = carrier;
  request.query_type = type;
  request.reference = reference;
  auto prepared = prepare_site_flow(request, unhurried_engines());
  EXPECT_TRUE(std::holds_alternative<FlowSettings>(prepared));
  return std::get<FlowSettings>(std::move(prepared));
}

// Carrier pages take their per-document script as a real page does.
inline void accept_carrier_scripts(shell::FakeShell& shell) {
  shell.set_default_script_handler([](const std::string& script) -> std::optional<std::string> {
    if (script.rfind("(function(nativeConfig) {", 0) == 0) return std::string("true");
    return std::nullopt;
  });
}

// A new shell with window "main" open (outer 0,0, 1000 x 700 on the fake's
// 1920 x 1080 monitor).
inline shell::FakeShell* new_shell_with_main() {
  auto* s = new shell::FakeShell();
  s->run_on_ui([s] {
    shell::WebviewOptions main;
    main.label = "main";
    main.position = shell::Position{0, 0};
    main.inner_size = shell::Size{1000, 700};
    std::string error;
    s->create_webview(main, &error);
  });
  return s;
}

// The shell with window "main" and its store, made once for the test program
// and kept to its end, as in the app (a flow's clean-up threads may still
// finish after its run answered).
inline shell::FakeShell& program_shell_with_main() {
  static auto* shell = new_shell_with_main();
  return *shell;
}

inline LookupDiagnostics& program_shell_diagnostics() {
  static auto* diagnostics = new LookupDiagnostics(program_shell_with_main().clock());
  return *diagnostics;
}

// A whole lookup through run_prepared_site_flow on a shell and a store that
// live as long as the test program, as in the app (a flow's clean-up threads
// may still finish after its run answered), with an attempt of its own.
class PreparedRunFixture : public ::testing::Test {
 protected:
  PreparedRunFixture(shell::FakeShell& shell, LookupDiagnostics& diagnostics, const std::string& request_prefix,
                     const std::string& carrier)
      : shell(shell), diagnostics(diagnostics) {
    static int next = 0;
    request_id = request_prefix + std::to_string(++next);
    diagnostics.begin_attempt(request_id, carrier, "1");
    std::lock_guard lock(progress->request_id_mutex);
    progress->request_id = request_id;
  }
  ~PreparedRunFixture() override { stop_ticker(); }

  // While a run lasts the manual clock moves 25 ms at a time, at most once a
  // real millisecond, and only when a thread is parked on it at its current
  // time: work between waits (engine calls, message handling) costs no clock
  // time, however slow the machine is.
  void start_ticker() {
    ticking = true;
    ticker = std::thread([this] {
      auto& clock = shell.manual_clock();
      while (ticking) {
        if (clock.await_waiter([](const shell::ManualClock::Waiter&) { return true; }, 20ms)) clock.advance(25ms);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void stop_ticker() {
    ticking = false;
    if (ticker.joinable()) ticker.join();
  }

  // Waits (real time, at most 5 s) until the flow slot is empty.
  bool slot_freed() {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(app.flows->mutex);
        if (!app.flows->slot) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // This attempt's events as "event/point".
  std::vector<std::string> event_words() {
    std::vector<std::string> out;
    const auto attempt_id = diagnostics.attempt_id_for(request_id);
    for (const auto& attempt : diagnostics.attempts()) {
      if (!attempt_id || attempt.value("attemptId", "") != *attempt_id) continue;
      for (const auto& e : attempt["events"]) {
        out.push_back(e["event"].get<std::string>() + "/" + e["point"].get<std::string>());
      }
    }
    return out;
  }

  shell::FakeShell& shell;
  LookupDiagnostics& diagnostics;
  std::string request_id;
  // Handles to the fixture's own shell and store: it outlives every thread it starts.
  SiteFlowApp app{std::shared_ptr<shell::Shell>(std::shared_ptr<void>(), &shell), std::make_shared<Flows>(),
                  std::shared_ptr<LookupDiagnostics>(std::shared_ptr<void>(), &diagnostics)};
  std::shared_ptr<LookupProgress> progress = new_lookup_progress();
  std::atomic<bool> ticking{false};
  std::thread ticker;
};

// The same on the program's shell with window "main", with the real poll pass
// and document port, and a scripted carrier page in the flow's window that
// speaks the port's messages.
class CarrierPageRunFixture : public PreparedRunFixture {
 protected:
  CarrierPageRunFixture(const std::string& request_prefix, const std::string& carrier)
      : PreparedRunFixture(program_shell_with_main(), program_shell_diagnostics(), request_prefix, carrier) {}

  // Runs the flow in window `window_label` on this thread while `page_script`
  // plays the page on another.
  LookupOutcome run_with_page(FlowSettings settings, const std::string& window_label,
                              const std::function<void()>& page_script) {
    label = window_label;
    page = new shell::FakeCarrierPage(shell, label, label);  // outlives late hook calls
    start_ticker();
    running = true;
    std::thread player([&] { page_script(); });
    LookupOutcome outcome = run_prepared_site_flow(app, std::move(settings), progress, poll_flow_documents);
    running = false;
    finished_at = shell.clock().steady_now();
    player.join();
    stop_ticker();
    return outcome;
  }

  // Real-time wait (at most 10 s) for `done`, or until the run ended.
  template <typename Pred>
  bool wait_for(Pred done) {
    for (int i = 0; i < 10000; ++i) {
      if (done()) return true;
      if (!running) return done();
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  template <typename F>
  auto with_flow(F f) -> decltype(f(std::declval<Flow&>())) {
    std::lock_guard lock(app.flows->mutex);
    Flow* flow = flow_for_label(*app.flows, label);
    if (!flow) return {};
    return f(*flow);
  }

  // The id of the window's current document once its script is in, else 0.
  std::uint64_t installed_document() {
    return with_flow([&](Flow& f) -> std::uint64_t {
      auto it = f.documents.find(label);
      return it != f.documents.end() && it->second.script_installed ? it->second.document_id.value_or(0) : 0;
    });
  }

  // Waits for the page's reply to message `sequence` (from `document` when
  // given); null when none came.
  json reply_to(std::uint64_t sequence, std::optional<std::uint64_t> document = std::nullopt) {
    json reply;
    wait_for([&] {
      for (const auto& r : page->replies()) {
        if (r.sequence == sequence && (!document || r.document == *document)) reply = r.value;
      }
      return !reply.is_null();
    });
    return reply;
  }

  // No window of the flow is left and the slot is free (real-time wait).
  void expect_clean_end() {
    EXPECT_TRUE(slot_freed());
    EXPECT_EQ(shell.labels(), std::vector<std::string>{"main"});
  }

  std::string label;
  shell::FakeCarrierPage* page = nullptr;
  std::atomic<bool> running{false};
  Clock::SteadyTime finished_at{};
};

class SiteFlowFixture : public ::testing::Test {
 protected:
  // The shell and the store outlive the test, as they outlive every flow in
  // the app: a flow's detached clean-up threads may still start after the
  // test has ended.
  shell::FakeShell& shell = *new shell::FakeShell();
  shell::ManualClock& clock = shell.manual_clock();
  LookupDiagnostics& diagnostics = *new LookupDiagnostics(clock);
  std::shared_ptr<Flows> flows = std::make_shared<Flows>();
  // Handles to the fixture's own shell and store: it outlives every thread it starts.
  SiteFlowApp app{std::shared_ptr<shell::Shell>(std::shared_ptr<void>(), &shell), flows,
                  std::shared_ptr<LookupDiagnostics>(std::shared_ptr<void>(), &diagnostics)};
  FlowRunContext context;
  std::shared_ptr<const FlowSettings> settings;
  std::string label;
  std::optional<FlowEventReceiver> events;

  void SetUp() override {
    shell.run_on_ui([&] {
      shell::WebviewOptions main;
      main.label = "main";
      main.position = shell::Position{100, 50};
      main.inner_size = shell::Size{1000, 700};
      std::string error;
      ASSERT_TRUE(shell.create_webview(main, &error)) << error;
    });
    context.app = app;
    accept_carrier_scripts(shell);
  }

  void TearDown() override {
    // Leave no operation thread of this test behind on the fake.
    EXPECT_TRUE(eventually([&] { return quiet(); }));
    shell.wait_idle();
  }

  // Cleanup threads of this test are done once every window they destroyed
  // was reported and the status settled.
  std::vector<std::shared_ptr<SiteCleanup>> cleanups;
  bool quiet() {
    for (auto& c : cleanups) {
      std::lock_guard lock(c->mutex);
      if (!c->finished && c->status != CleanupStatus::CloseFailed) return false;
    }
    return true;
  }

  // Takes the slot for a new flow and fills the run context.
  Flow& start_flow(FlowSettings s = test_settings()) {
    settings = std::make_shared<const FlowSettings>(s);
    label = take_flow_label(*flows, s.carrier);
    diagnostics.begin_attempt("req-1", s.carrier, "1");
    diagnostics.map_key(label, *diagnostics.attempt_id_for("req-1"));
    auto [tx, rx] = make_channel<FlowEvent>();
    events.emplace(std::move(rx));
    {
      std::lock_guard lock(flows->mutex);
      flows->slot = make_flow(label, tx, s, clock.steady_now(), diagnostics, clock);
    }
    context.label = label;
    context.deadline = flows->slot->deadline;
    return *flows->slot;
  }

  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    const json attempts = diagnostics.attempts();
    for (const json& e : attempts.back()["events"]) {
      out.push_back(e["event"].get<std::string>() + "/" + e["point"].get<std::string>());
    }
    return out;
  }

  bool recorded_contains(const std::string& word) {
    auto r = recorded();
    return std::find(r.begin(), r.end(), word) != r.end();
  }

  std::size_t pending_creations() {
    std::lock_guard lock(context.windows->mutex);
    return context.windows->pending_creations;
  }

  std::vector<std::string> registered() {
    std::lock_guard lock(context.windows->mutex);
    std::vector<std::string> out;
    for (const auto& w : context.windows->windows) out.push_back(w.label);
    return out;
  }

  bool slot_holds(const std::string& l) {
    std::lock_guard lock(flows->mutex);
    return flows->slot && flows->slot->label == l;
  }

  // Builds the flow's top-level window from the flow's thread.
  std::variant<std::string, LookupErrorCode> create_top_level() {
    return create_carrier_window(app, context.windows, label, label, settings, clock.steady_now(),
                                 TopLevelWindow{});
  }
};

}  // namespace qv::site_flow::testing
