// lookup_carrier as a page calls it: through the fake shell's command channel,
// answered from the run time without holding the UI thread, and through the
// app's own permissions and router.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lookup/carrier_command.hpp"
#include "base/config.hpp"
#include "app/app_context.hpp"
#include "app/command_permissions.hpp"
#include "base/async_runtime.hpp"
#include "site_flow/flow_state.hpp"
#include "app/command_router.hpp"
#include "support/fake_shell.hpp"
#include "unit/lookup_support.hpp"

namespace qv {
namespace {

using nlohmann::json;
using qv::testing::ServiceFixture;
using namespace std::chrono_literals;

// The product page is the product origin with "/mini" appended, and it is the default caller URL
// of the fixture's invoke.
std::string product_page() { return std::string(config::product_origin()) + "/mini"; }

// Waiting is capped at 10 s. A command that never settles then fails the test with "no answer"
// instead of hanging it.
shell::CommandResult wait(std::future<shell::CommandResult> f) {
  if (f.wait_for(10s) != std::future_status::ready) return {false, "no answer"};
  return f.get();
}

struct ShellFixture : ServiceFixture {
  ShellFixture() {
    // The permit predicate is null, so every call reaches handle_lookup_carrier. The sub-frame and
    // wrong-origin refusals below therefore come from the lookup handler itself.
    shell.set_command_handler(nullptr, [this](shell::CommandCall call) {
      handle_lookup_carrier(service_handle(), std::move(call));
    });
  }
  // Held lookups are released and the run time drained before the fixture's members go away, so no
  // background work outlives them.
  ~ShellFixture() {
    held.release_all();
    runtime.wait_idle();
  }
  std::future<shell::CommandResult> invoke(const json& payload, const std::string& url = product_page(),
                                           bool main_frame = true) {
    return shell.invoke("main", "main", url, main_frame, "lookup_carrier", payload.dump());
  }
  shell::FakeShell shell;
};

TEST(LookupCommandThroughShell, RegisteredLookupPolledToItsResult) {
  ShellFixture f;
  json reg{{"requestId", "page-1"}, {"carrier", "cma"}, {"queryType", "bl"}, {"reference", "CMA123"}};
  auto accepted = wait(f.invoke(reg));
  ASSERT_TRUE(accepted.ok) << accepted.json;
  // Registering returns an attempt id and generation "1" at once. The lookup itself continues on
  // the run time.
  EXPECT_EQ(accepted.json, R"({"attemptId":"native-1700000000000-1","generation":"1","ok":true})");
  // Waiting for the run time to go idle lets the registered lookup finish before it is polled.
  f.runtime.wait_idle();
  json poll = reg;
  poll["action"] = "progress";
  poll["generation"] = "1";
  auto progress = wait(f.invoke(poll));
  EXPECT_TRUE(progress.ok);
  EXPECT_EQ(progress.json,
            R"({"ok":true,"result":{"ok":false,"reason":"challenge_required","stages":[]},"stages":[]})");
  auto diag = wait(f.invoke(json{{"action", "diagnostics"}}));
  json d = json::parse(diag.json);
  EXPECT_EQ(d["attempts"].size(), 1u);
  // The carrier given in lower case is stored in upper case.
  EXPECT_EQ(d["attempts"][0]["carrier"], "CMA");
}

TEST(LookupCommandThroughShell, LongLookupLeavesTheUiThreadFree) {
  ShellFixture f;
  f.held.hold(true);
  auto pending = f.invoke(json{{"carrier", "HLC"}, {"queryType", "bl"}, {"reference", "H1"}});
  // hold(true) keeps the lookup running. wait_running(1) confirms it has started before the UI
  // thread is tested.
  ASSERT_TRUE(f.held.wait_running(1));
  // The UI thread still runs other work while the lookup is held.
  bool ran = false;
  f.shell.run_on_ui([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
  // A second page call meanwhile is answered at once.
  auto busy = wait(f.invoke(json{{"carrier", "HLC"}, {"queryType", "bl"}, {"reference", " H1 "}}));
  EXPECT_EQ(busy.json, R"({"ok":false,"reason":"site_busy"})");
  f.held.release_all();
  // Once released, the held call settles with its own result.
  auto done = wait(std::move(pending));
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.json, R"({"ok":false,"reason":"challenge_required"})");
}

TEST(LookupCommandThroughShell, RefusalsRejectWithTheWord) {
  ShellFixture f;
  auto sub = wait(f.invoke(json{{"action", "diagnostics"}}, product_page(), /*main_frame=*/false));
  EXPECT_FALSE(sub.ok);
  // Refusals are rejected with a JSON string naming the reason.
  EXPECT_EQ(sub.json, "\"invalid_request\"");
  auto other = wait(f.invoke(json{{"action", "diagnostics"}}, "https://example.com/"));
  EXPECT_EQ(other.json, "\"invalid_request\"");
  auto unknown = wait(f.invoke(json{{"carrier", "ACME"}, {"queryType", "bl"}, {"reference", "1"}}));
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json, "\"unknown_carrier\"");
}

TEST(LookupCommandThroughRouter, AppWiringAnswersFromTheLookupService) {
  shell::FakeShell shell;
  // The app's own wiring over this shell, which outlives its threads.
  const AppContext context =
      make_app_context(std::shared_ptr<shell::Shell>(std::shared_ptr<void>(), &shell), std::make_shared<site_flow::Flows>());
  // Here the app's command_permitted acts as the permit, and route_command hands each call to the
  // update or lookup side.
  shell.set_command_handler(command_permitted, [&shell, &context](shell::CommandCall c) {
    route_command(shell, context.update, context.lookup, std::move(c));
  });
  auto call = [&](const std::string& url, bool main_frame, const json& payload) {
    return wait(shell.invoke("main", "main", url, main_frame, "lookup_carrier", payload.dump()));
  };
  auto diag = call(product_page(), true, json{{"action", "diagnostics"}});
  ASSERT_TRUE(diag.ok) << diag.json;
  EXPECT_EQ(json::parse(diag.json)["appVersion"], "0.2.38");
  // A carrier without a native route in the installed advertisement.
  auto none = call("http://localhost:3000/", true, json{{"carrier", "HMM"}, {"queryType", "bl"}, {"reference", "1"}});
  EXPECT_EQ(none.json, R"({"ok":false,"reason":"not_implemented"})");
  auto sub = call(product_page(), false, json{{"action", "diagnostics"}});
  EXPECT_FALSE(sub.ok);
  // Draining the run time before the shell and context go away keeps background work from touching
  // them after they are destroyed.
  context.runtime->wait_idle();
}

}  // namespace
}  // namespace qv
