// Carrier windows under a real display (run under Xvfb): what a page in a
// never-shown window gets (load, timers, layout, visibility, animation
// frames), the init script's origin restriction, and a window.close() that is
// only a request.
#include "platform/gtk/gtk_shell.hpp"
#include "support/gtk_test_shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

using namespace qv::shell;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using qv::test::on_ui;

// Reports, after one second: visibility, viewport, an element's box and its
// own visibility check, how often a 10 ms interval and animation frames ran.
const char* kProbePage = R"(<html><head><style>#box{width:200px;height:50px;background:#c00}</style></head>
<body><div id="box">box</div><script>
let ticks = 0, frames = 0;
const t0 = performance.now();
setInterval(() => { ticks++; }, 10);
function frame() { frames++; requestAnimationFrame(frame); }
requestAnimationFrame(frame);
window.addEventListener('load', () => {
  setTimeout(() => {
    const box = document.getElementById('box');
    const r = box.getBoundingClientRect();
    window.__3vek.invoke('report', {
      injected: typeof window.__injected,
      visibility: document.visibilityState,
      hidden: document.hidden,
      viewport: [innerWidth, innerHeight],
      box: [r.width, r.height],
      boxVisible: typeof box.checkVisibility === 'function' ? box.checkVisibility() : null,
      fromPoint: document.elementFromPoint(10, 10) === box,
      ticks, frames, ms: Math.round(performance.now() - t0),
    });
  }, 1000);
});
</script></body></html>)";

struct Reports {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, json> by_label;
  std::vector<std::string> events;
  bool wait(const std::string& label, std::chrono::seconds t = 60s) {
    std::unique_lock l(m);
    return cv.wait_for(l, t, [&] { return by_label.count(label) > 0; });
  }
  bool wait_event(const std::string& e, std::chrono::seconds t = 60s) {
    std::unique_lock l(m);
    return cv.wait_for(l, t, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  void event(std::string e) {
    std::lock_guard g(m);
    events.push_back(std::move(e));
    cv.notify_all();
  }
};

}  // namespace

TEST(CarrierWindowsOnGtk, HiddenWindowsLoadRunTimersAndLayOut) {
  std::filesystem::path data = qv::test::gtk_test_data_dir("qv-hidden-test-");
  std::string error;
  auto shell_ptr = qv::test::make_test_gtk_shell(data, &error);
  ASSERT_TRUE(shell_ptr) << error;
  Shell& shell = *shell_ptr;
  Reports reports;

  shell.register_scheme("qvt", [](const SchemeRequest& r) {
    SchemeResponse resp;
    resp.status = 200;
    resp.content_type = "text/html; charset=utf-8";
    resp.body = r.url.find("/probe") != std::string::npos ? kProbePage : "<html><body>plain</body></html>";
    return resp;
  });
  shell.set_command_handler([](const CommandCall&) { return true; },
                            [&reports](CommandCall c) {
                              {
                                std::lock_guard g(reports.m);
                                reports.by_label[c.webview_label] = json::parse(c.payload_json);
                              }
                              reports.cv.notify_all();
                              c.responder->resolve("null");
                            });

  std::thread driver;
  int code = shell.run([&](Shell& s) {
    driver = std::thread([&] {
      auto open = [&](const std::string& label, const std::string& url, bool visible,
                      std::vector<std::string> origins, bool render_hidden = true) {
        WebviewOptions o;
        o.label = label;
        o.url = url;
        o.visible = visible;
        o.focus = false;
        o.inner_size = {1100, 760};
        o.init_script = "window.__injected = 1;";
        o.init_script_origins = std::move(origins);
        o.render_hidden = render_hidden;
        o.hooks.on_window_event = [&reports](WindowEvent& e) {
          if (e.kind == WindowEventKind::CloseRequested) {
            reports.event("close-requested " + e.label);
            e.prevent_close = true;
          } else if (e.kind == WindowEventKind::Destroyed) {
            reports.event("destroyed " + e.label);
          }
        };
        std::string err;
        ASSERT_TRUE(on_ui<bool>(s, [&] { return s.create_webview(o, &err); })) << err;
      };
      open("shown", "qvt://app/probe", true, {});
      open("hidden", "qvt://app/probe", false, {"qvt://app"});
      open("elsewhere", "qvt://other/probe", false, {"qvt://app"});
      open("unmapped", "qvt://app/probe", false, {}, false);

      ASSERT_TRUE(reports.wait("unmapped"));
      ASSERT_TRUE(reports.wait("shown"));
      ASSERT_TRUE(reports.wait("hidden"));
      ASSERT_TRUE(reports.wait("elsewhere"));
      json shown, hidden, elsewhere, unmapped;
      {
        std::lock_guard g(reports.m);
        unmapped = reports.by_label["unmapped"];
        shown = reports.by_label["shown"];
        hidden = reports.by_label["hidden"];
        elsewhere = reports.by_label["elsewhere"];
      }
      std::fprintf(stderr, "shown:     %s\nhidden:    %s\nelsewhere: %s\nunmapped:  %s\n", shown.dump().c_str(),
                   hidden.dump().c_str(), elsewhere.dump().c_str(), unmapped.dump().c_str());

      // Why carrier windows are never left unmapped: such a page loads and its
      // scripts run, but it is laid out at 0 x 0, sees itself hidden, gets no
      // animation frames and its timers are throttled.
      EXPECT_EQ(unmapped["injected"], "number");
      EXPECT_EQ(unmapped["viewport"], json::array({0, 0}));
      EXPECT_EQ(unmapped["visibility"], "hidden");
      EXPECT_EQ(unmapped["frames"], 0);
      EXPECT_LT(unmapped["ticks"].get<int>(), 50);

      // The init script reaches only pages of the listed origins.
      EXPECT_EQ(hidden["injected"], "number");
      EXPECT_EQ(elsewhere["injected"], "undefined");
      EXPECT_EQ(shown["injected"], "number");

      // A never-shown window is a full page for the site: laid out at its
      // size, visible to its own checks, timers and animation frames running.
      EXPECT_FALSE(on_ui<bool>(s, [&] { return s.is_visible("hidden").value_or(true); }));
      EXPECT_EQ(hidden["viewport"], json::array({1100, 760}));
      EXPECT_EQ(hidden["box"], json::array({200, 50}));
      EXPECT_EQ(hidden["visibility"], "visible");
      EXPECT_EQ(hidden["hidden"], false);
      EXPECT_EQ(hidden["boxVisible"], true);
      EXPECT_EQ(hidden["fromPoint"], true);
      // A 10 ms interval over about a second: not throttled to 1 Hz.
      EXPECT_GE(hidden["ticks"].get<int>(), 50);
      EXPECT_GE(hidden["frames"].get<int>(), 20);

      // window.close() from the page asks; the handler keeps the window.
      std::mutex m;
      std::condition_variable cv;
      bool evaluated = false;
      on_ui<bool>(s, [&] {
        return s.evaluate("hidden", "window.close(); 0", [&](std::optional<std::string>) {
          std::lock_guard g(m);
          evaluated = true;
          cv.notify_all();
        });
      });
      {
        std::unique_lock l(m);
        cv.wait_for(l, 60s, [&] { return evaluated; });
      }
      EXPECT_TRUE(reports.wait_event("close-requested hidden"));
      EXPECT_TRUE(on_ui<bool>(s, [&] { return s.has_webview("hidden"); }));

      // Placed while out of sight, shown where it was placed, hidden again.
      on_ui<bool>(s, [&] {
        EXPECT_TRUE(s.set_position("hidden", Position{300, 40}));
        EXPECT_EQ(s.is_visible("hidden"), false);
        EXPECT_EQ(s.outer_position("hidden"), (Position{300, 40}));
        EXPECT_TRUE(s.show("hidden"));
        return true;
      });
      // Shown where it was placed once the X server has mapped it.
      const auto shown_until = std::chrono::steady_clock::now() + 2min;
      while (!on_ui<bool>(s, [&] {
        return s.is_visible("hidden") == true && s.outer_position("hidden") == Position{300, 40};
      }) && std::chrono::steady_clock::now() < shown_until) {
        std::this_thread::sleep_for(10ms);
      }
      on_ui<bool>(s, [&] {
        EXPECT_EQ(s.is_visible("hidden"), true);
        EXPECT_EQ(s.outer_position("hidden"), (Position{300, 40}));
        EXPECT_TRUE(s.hide("hidden"));
        EXPECT_EQ(s.is_visible("hidden"), false);
        EXPECT_EQ(s.outer_position("hidden"), (Position{300, 40}));
        return true;
      });
      // Still rendering after the hide.
      auto frames = [&] {
        std::mutex fm;
        std::condition_variable fcv;
        std::optional<std::string> out;
        bool got = false;
        on_ui<bool>(s, [&] {
          return s.evaluate("hidden", "frames", [&](std::optional<std::string> r) {
            std::lock_guard g(fm);
            out = r;
            got = true;
            fcv.notify_all();
          });
        });
        std::unique_lock l(fm);
        fcv.wait_for(l, 60s, [&] { return got; });
        return out ? std::stoi(*out) : -1;
      };
      // Ten more animation frames come, however long a busy machine takes.
      const int before = frames();
      const auto frames_until = std::chrono::steady_clock::now() + 2min;
      int now = before;
      while (now - before < 10 && std::chrono::steady_clock::now() < frames_until) {
        std::this_thread::sleep_for(10ms);
        now = frames();
      }
      EXPECT_GE(now - before, 10);

      for (const char* label : {"elsewhere", "hidden", "shown", "unmapped"}) {
        on_ui<bool>(s, [&] { return s.destroy(label); });
        EXPECT_TRUE(reports.wait_event(std::string("destroyed ") + label));
      }
    });
    return true;
  });
  driver.join();
  EXPECT_EQ(code, 0);
  std::filesystem::remove_all(data);
}
