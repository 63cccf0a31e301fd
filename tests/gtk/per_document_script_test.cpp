// The carrier scripts in a real WebKit page (run under Xvfb): the
// initialization script and the per-document script install the flow and the
// port, the port answers the host's drain with the popup observation, and a
// hostile page can neither take the keys unnoticed nor swap Symbol.for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "page_bridge/document_port_script.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "site_flow/carrier_hooks.hpp"
#include "site_flow/carrier_window.hpp"
#include "support/gtk_test_shell.hpp"

using namespace qv::shell;
using namespace qv::page_bridge;
using namespace qv::site_flow;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using qv::test::on_ui;

const std::map<std::string, std::string> kPages = {
    {"/plain", "<!doctype html><html><body>plain</body></html>"},
    {"/takes-port", "<!doctype html><html><body><script>Object.defineProperty(window, "
                    "Symbol.for('3vek.native.document.port'), {value: {drain() { return 'stolen'; }}});</script>"
                    "</body></html>"},
    {"/takes-flow", "<!doctype html><html><body><script>window.__took = []; for (const name of "
                    "['3vek.native.carrier.flow', '3vek.native.document.port', '3vek.native.page.keys']) { try { "
                    "Object.defineProperty(window, Symbol.for(name), {value: 'carrier-kmtc-0'}); "
                    "window.__took.push(name); } catch (e) { window.__took.push(e.name); } }</script></body></html>"},
    {"/swaps-symbol", "<!doctype html><html><body><script>try { Symbol.for = () => 'x'; } catch (e) {} "
                      "try { window.Symbol = {for: () => 'x'}; } catch (e) {}</script></body></html>"},
};

// Bridges the UI-thread page-load hook to the driver thread: each finished load is stored as
// "label url" under the mutex and every waiter is woken.
struct Loads {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> finished;
  void add(const std::string& url) {
    std::lock_guard<std::mutex> g(m);
    finished.push_back(url);
    cv.notify_all();
  }
  // Entries are never removed, so a load that finished before the wait began still counts; false
  // means the entry did not appear within 60 s.
  bool wait(const std::string& url) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 60s, [&] { return std::find(finished.begin(), finished.end(), url) != finished.end(); });
  }
};

using qv::test::eval;

// The single allowed page origin is the caller's; the test passes the probe page's own
// location.origin, so the qvt pages count as the carrier's origin.
FlowSettings settings_for(const std::string& origin) {
  FlowSettings s;
  s.carrier = "KMTC";
  s.reference = "ABCU1234567";
  s.input_reference = "abcu 1234567";
  s.start_url = *qv::web::parse_url("https://www.carrier.test/track");
  s.allowed_page_origins = {origin};
  s.flow_budget = 35s;
  s.form_ready_ms = 20000;
  s.query_type = "cntr";
  s.recipe = json{{"carrier", "KMTC"}};
  s.strategy = json{{"id", "s1"}};
  return s;
}

}  // namespace

// Each hostile case below runs against the page-served bodies in kPages; the driver thread does
// all the checking while the shell's UI loop keeps running, so every webview call is posted to the
// UI thread through on_ui.
TEST(CarrierScripts, InstallInARealPage) {
  std::filesystem::path data = qv::test::gtk_test_data_dir("qv-scripts-test-");
  std::string error;
  auto shell_ptr = qv::test::make_test_gtk_shell(data, &error);
  ASSERT_TRUE(shell_ptr) << error;
  Shell& shell = *shell_ptr;
  Loads loads;
  // Paths not in kPages get a default SchemeResponse without the 200 status.
  shell.register_scheme("qvt", [](const SchemeRequest& r) {
    SchemeResponse resp;
    auto it = kPages.find(r.url.substr(std::string("qvt://site").size()));
    if (it == kPages.end()) return resp;
    resp.status = 200;
    resp.content_type = "text/html; charset=utf-8";
    resp.body = it->second;
    return resp;
  });
  // Every command call is refused.
  shell.set_command_handler([](const CommandCall&) { return false; }, [](CommandCall) {});

  std::thread driver;
  // The callback only starts the driver thread and returns true, so the loop keeps running until
  // the driver calls s.exit(0), whose code is checked after the join.
  int code = shell.run([&](Shell& s) {
    driver = std::thread([&] {
      const std::string request_id = "carrier-kmtc-0";
      // The page's own origin stands for the carrier's.
      WebviewOptions probe;
      probe.label = "probe";
      probe.url = "qvt://site/plain";
      probe.hooks.on_page_load = [&loads](const std::string& l, const std::string& url, PageLoadEvent e) {
        if (e == PageLoadEvent::Finished) loads.add(l + " " + url);
      };
      std::string err;
      // create_webview runs on the UI thread through on_ui; an ASSERT failing inside the driver
      // lambda ends only that lambda.
      ASSERT_TRUE(on_ui<bool>(s, [&] { return s.create_webview(probe, &err); })) << err;
      ASSERT_TRUE(loads.wait("probe qvt://site/plain"));
      // eval answers the JSON text of the result, so the origin string is parsed from JSON before
      // use.
      auto origin = eval(s, "probe", "location.origin");
      ASSERT_TRUE(origin);
      FlowSettings settings = settings_for(json::parse(*origin).get<std::string>());

      int n = 0;
      // Each call makes a fresh label (w1, w2, ...) and puts the carrier init script, built with
      // the given secret, at the start of the page's documents.
      auto open = [&](const std::string& path, const std::string& secret = "") {
        std::string label = "w" + std::to_string(++n);
        WebviewOptions o;
        o.label = label;
        o.url = "qvt://site" + path;
        o.init_script = carrier_init_script(settings, request_id, secret);
        o.hooks.on_page_load = probe.hooks.on_page_load;
        // The default response is returned for every popup; popups are not exercised here.
        o.hooks.on_new_window = [](const NewWindowRequest&) { return NewWindowResponse{}; };
        std::string e;
        EXPECT_TRUE(on_ui<bool>(s, [&] { return s.create_webview(o, &e); })) << e;
        EXPECT_TRUE(loads.wait(label + " qvt://site" + path));
        return label;
      };
      // Installs for document 1 with `key` as the port key and no previous key; the eval gives
      // "true" on install and std::nullopt when the script threw.
      auto install = [&](const std::string& label, const std::string& key) {
        return eval(s, label, per_document_script(native_config_text(settings, request_id, 1, 0, 0), key, ""));
      };

      // A plain page: the script installs, the port
      // answers the host's key only, and the drain carries the counts.
      std::string plain_page = open("/plain");
      EXPECT_EQ(install(plain_page, "ab01"), std::optional<std::string>("true"));
      // With an empty key the drain answers null: the port answers only the key it was installed
      // with.
      EXPECT_EQ(eval(s, plain_page, document_port_drain_script(1, "")), std::optional<std::string>("null"));
      auto drained = eval(s, plain_page, document_port_drain_script(1, "ab01"));
      ASSERT_TRUE(drained);
      json answer = json::parse(*drained);
      EXPECT_EQ(answer["document"], 1);
      EXPECT_EQ(answer["messages"], json::array());
      EXPECT_EQ(answer["observation"]["popupOpenCalls"], 0);
      EXPECT_EQ(answer["observation"]["popupOpenOrigins"], json::array());
      EXPECT_EQ(answer["observation"]["dialogCalls"], (json{{"alert", 0}, {"confirm", 0}, {"prompt", 0}}));
      EXPECT_EQ(answer["observation"]["popupObserverIntact"], true);
      // Run again in the same document: only the port moves on.
      EXPECT_EQ(eval(s, plain_page, per_document_script(native_config_text(settings, request_id, 2, 0, 0), "cd02", "ab01")),
                std::optional<std::string>("true"));
      EXPECT_EQ(json::parse(eval(s, plain_page, document_port_drain_script(2, "cd02")).value_or("null"))["document"], 2);

      // A page that takes the port key first: the install fails visibly.
      std::string taken = open("/takes-port");
      // The page defined the port key before the install, so the script throws and eval yields
      // std::nullopt.
      EXPECT_EQ(install(taken, "ab01"), std::nullopt);

      // With the window's reservation the page can take neither key first,
      // nor claim them without the secret: the install goes through and the
      // host drains the real port.
      for (const std::string path : {"/takes-port", "/takes-flow"}) {
        std::string reserved = open(path, "5ec2e7");
        // The page-keys function refuses a wrong secret and an empty one, answering false for
        // both.
        EXPECT_EQ(eval(s, reserved,
                       "[window[Symbol.for('3vek.native.page.keys')]('guess', 'port', {}), "
                       "window[Symbol.for('3vek.native.page.keys')]('', 'flow', 'x')]"),
                  std::optional<std::string>("[false,false]"));
        EXPECT_EQ(eval(s, reserved, per_document_script(native_config_text(settings, request_id, 1, 0, 0), "ab01",
                                                        "", "0ther")),
                  std::nullopt);  // another window's secret claims nothing
        EXPECT_EQ(eval(s, reserved, per_document_script(native_config_text(settings, request_id, 1, 0, 0), "ab01",
                                                        "", "5ec2e7")),
                  std::optional<std::string>("true"));
        EXPECT_EQ(json::parse(eval(s, reserved, document_port_drain_script(1, "ab01")).value_or("null"))["document"], 1);
        // The page tried to store the same string as request_id, so this check alone cannot tell
        // who set it; the __took check below shows every define by the page threw.
        EXPECT_EQ(eval(s, reserved, "window[Symbol.for('3vek.native.carrier.flow')]"),
                  std::optional<std::string>("\"" + request_id + "\""));
        if (path == "/takes-flow") {
          EXPECT_EQ(eval(s, reserved, "window.__took"),
                    std::optional<std::string>("[\"TypeError\",\"TypeError\",\"TypeError\"]"));
        }
        // Each reserved window is destroyed inside the loop, so only the windows listed at the end
        // remain.
        on_ui<bool>(s, [&] { return s.destroy(reserved); });
      }

      // A page cannot swap Symbol.for, so the host's calls reach the real port.
      std::string swapped = open("/swaps-symbol");
      // Two calls with the same name still give one and the same symbol, so the page's
      // reassignment did not take.
      EXPECT_EQ(eval(s, swapped, "Symbol.for('a') === Symbol.for('a') && typeof Symbol.for('a')"),
                std::optional<std::string>("\"symbol\""));
      EXPECT_EQ(install(swapped, "ab01"), std::optional<std::string>("true"));
      EXPECT_EQ(json::parse(eval(s, swapped, document_port_drain_script(1, "ab01")).value_or("null"))["document"], 1);

      // Destroys the remaining windows on the UI thread, then ends the loop so run returns and the
      // driver can be joined.
      for (const auto& l : {std::string("probe"), plain_page, taken, swapped}) on_ui<bool>(s, [&] { return s.destroy(l); });
      s.exit(0);
    });
    return true;
  });
  driver.join();
  EXPECT_EQ(code, 0);
  std::filesystem::remove_all(data);
}
