// The WebKitGTK backend against a real display (run under Xvfb): frame
// stamping of page commands (subframes, popups), navigation and load hooks,
// exact JSON from evaluate, schemes, geometry and closing.
#include "platform/gtk/gtk_shell.hpp"
#include "platform/opener_script.hpp"
#include "support/gtk_test_shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

using namespace qv::shell;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

using qv::test::on_ui;

const std::map<std::string, std::string> kPages = {
    {"qvt://app/top", R"(<html><head><script>
const report = (k, v) => window.__3vek.invoke('report', {k: k, v: v});
report('init-top', typeof window.__init);
</script></head><body>
<iframe src="qvt://other/frame"></iframe><iframe src="qvt://app/frame"></iframe>
<script>
window.__3vek.invoke('probe', {from: 'top'}).then(r => report('top-probe', r), e => report('top-probe-err', e));
fetch('qvt://app/data').then(r => r.text().then(t => report('fetch', r.headers.get('content-type') + ' ' + t)));
</script></body></html>)"},
    {"frame", R"(<html><body><script>
const tag = location.host;
const report = (k, v) => window.__3vek.invoke('report', {k: k + '-' + tag, v: v});
report('init-frame', typeof window.__init);
window.__3vek.invoke('probe', {from: tag}).then(r => report('frame-probe-ok', r), e => report('frame-probe-err', e));
</script></body></html>)"},
    {"qvt://app/opener", R"(<html><body><script>
window.open('qvt://app/popup', '_blank', 'width=400,height=300');
</script></body></html>)"},
    {"qvt://app/popup", R"(<html><body><script>
window.__3vek.invoke('report', {k: 'popup', v: [typeof window.__childInit, typeof window.__init]});
</script></body></html>)"},
    {"qvt://app/nav", R"(<html><body><iframe src="qvt://blocked/frame"></iframe><iframe src="qvt://other/frame"></iframe>
</body></html>)"},
    {"qvt://blocked/page", "<html><body>blocked</body></html>"},
    {"qvt://app/plain", "<html><body>plain</body></html>"},
    {"qvt://other/plain", "<html><body>other</body></html>"},
    // Calls from a document that is being left, and one that lies about its
    // URL: each is stamped with the calling document's own address.
    {"qvt://app/leaving", R"(<html><body><script>
Object.defineProperty(Document.prototype, 'URL', {get() { return 'qvt://forged/'; }});
addEventListener('pagehide', () => window.__3vek.invoke('report', {k: 'pagehide', v: 1}));
window.__3vek.invoke('report', {k: 'leaving-loaded', v: 1});
</script></body></html>)"},
    // A document keeps the invoke function of its frame's first document and
    // calls it once the frame holds another one.
    {"qvt://app/stale", R"(<html><body><iframe id="f" src="qvt://app/stale-a"></iframe><script>
const report = (k, v) => window.__3vek.invoke('report', {k: k, v: v});
const f = document.getElementById('f');
let kept = null;
f.onload = () => {
  if (!kept) { kept = f.contentWindow.__3vek.invoke; f.src = 'qvt://app/stale-b'; return; }
  kept('report', {k: 'stale', v: 1}).then(() => report('stale-call', 'answered'), (e) => report('stale-call', e));
};
</script></body></html>)"},
    {"qvt://app/stale-a", "<html><body>a</body></html>"},
    {"qvt://app/stale-b", "<html><body>b</body></html>"},
    {"qvt://app/links", R"(<html><body><a id="blank" target="_blank" href="https://example.invalid/x">x</a>
</body></html>)"},
};

struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;

  void add(std::string e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  bool has(const std::string& e) {
    std::lock_guard<std::mutex> g(m);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  bool wait(const std::string& e, std::chrono::milliseconds t = 10s) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, t, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  std::vector<std::string> matching(const std::string& prefix) {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> out;
    for (auto& e : events) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
};

std::optional<std::string> eval(Shell& s, const std::string& label, const std::string& script) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> result;
  bool posted = on_ui<bool>(s, [&] {
    return s.evaluate(label, script, [&](std::optional<std::string> r) {
      std::lock_guard<std::mutex> g(m);
      result = std::move(r);
      done = true;
      cv.notify_all();
    });
  });
  EXPECT_TRUE(posted);
  std::unique_lock<std::mutex> l(m);
  EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return done; })) << script;
  return result;
}

WebviewHooks recording_hooks(Recorder& rec, Shell& shell, bool* prevent_close) {
  WebviewHooks h;
  h.on_navigation = [&rec](const std::string& label, const std::string& url, bool main) {
    rec.add("nav " + label + " " + url + (main ? " top" : " sub"));
    return url.find("://blocked/") == std::string::npos;
  };
  h.on_page_load = [&rec](const std::string& label, const std::string& url, PageLoadEvent e) {
    rec.add("load " + label + (e == PageLoadEvent::Started ? " started " : " finished ") + url);
  };
  h.on_url_changed = [&rec](const std::string& label, const std::string& url) { rec.add("url " + label + " " + url); };
  h.on_window_event = [&rec, prevent_close](WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested) {
      rec.add("close-requested " + e.label);
      e.prevent_close = prevent_close && *prevent_close;
    } else if (e.kind == WindowEventKind::Destroyed) {
      rec.add("destroyed " + e.label);
    }
  };
  h.on_new_window = [&rec, &shell](const NewWindowRequest& r) {
    rec.add("new-window " + r.opener_label + " " + r.url);
    WebviewOptions child;
    child.label = r.opener_label + "-child";
    child.visible = true;
    child.init_script = "window.__childInit = 1;";
    child.popup_of = r.popup_id;
    child.hooks.on_page_load = [&rec](const std::string& label, const std::string& url, PageLoadEvent e) {
      rec.add("load " + label + (e == PageLoadEvent::Started ? " started " : " finished ") + url);
    };
    child.hooks.on_window_event = [&rec](WindowEvent& e) {
      if (e.kind == WindowEventKind::Destroyed) rec.add("destroyed " + e.label);
    };
    NewWindowResponse resp;
    std::string err;
    if (shell.create_webview(child, &err)) {
      resp.decision = NewWindowDecision::UseCreated;
      resp.child_label = child.label;
    }
    return resp;
  };
  return h;
}

}  // namespace

TEST(GtkShell, PagesWindowsAndCommands) {
  std::filesystem::path data = qv::test::gtk_test_data_dir("qv-gtk-test-");
  std::string error;
  auto shell_ptr = qv::test::make_test_gtk_shell(data, &error);
  ASSERT_TRUE(shell_ptr) << error;
  Shell& shell = *shell_ptr;
  Recorder rec;

  shell.register_scheme("qvt", [](const SchemeRequest& r) {
    SchemeResponse resp;
    auto host_end = r.url.find('/', 6);
    std::string path = host_end == std::string::npos ? "" : r.url.substr(host_end);
    if (path == "/data") {
      resp.status = 200;
      resp.content_type = "application/json";
      resp.body = "{\"d\":1}";
      return resp;
    }
    auto it = kPages.find(path == "/frame" ? "frame" : r.url);
    if (it == kPages.end()) return resp;
    resp.status = 200;
    resp.content_type = "text/html; charset=utf-8";
    resp.body = it->second;
    return resp;
  });
  shell.set_command_handler(
      [&rec](const CommandCall& c) {
        if (c.command == "report") return true;
        rec.add("permit " + c.command + " " + c.frame_url + (c.is_main_frame ? " top" : " sub"));
        return c.is_main_frame;
      },
      [&rec](CommandCall c) {
        if (c.command == "report") {
          auto p = json::parse(c.payload_json);
          rec.add("report " + c.webview_label + " " + c.frame_url + (c.is_main_frame ? " top " : " sub ") +
                  p["k"].get<std::string>() + "=" + p["v"].dump());
          c.responder->resolve("null");
          return;
        }
        c.responder->resolve(R"({"z":1,"a":2})");
        c.responder->reject("\"second answer ignored\"");
      });

  shell.add_page_script(opener_link_script());
  bool prevent_close = true;
  std::thread driver;
  int code = shell.run([&](Shell& s) {
    driver = std::thread([&] {
      // --- Window "main" on a page with two iframes --------------------------------
      WebviewOptions o;
      o.label = "main";
      o.url = "qvt://app/top";
      o.title = "3VEK";
      o.inner_size = {600, 500};
      o.min_size = Size{360, 400};
      o.init_script = "window.__init = 1;";
      o.user_agent = "TestAgent/1.0 3VEK-Desktop/0.2.38";
      o.hooks = recording_hooks(rec, s, &prevent_close);
      std::string err;
      ASSERT_TRUE(on_ui<bool>(s, [&] { return s.create_webview(o, &err); })) << err;

      EXPECT_TRUE(rec.wait("report main qvt://app/top top top-probe={\"z\":1,\"a\":2}"));
      EXPECT_TRUE(rec.wait("report main qvt://app/top top init-top=\"number\""));
      EXPECT_TRUE(rec.wait("report main qvt://other/frame sub frame-probe-err-other=\"command not allowed\""));
      EXPECT_TRUE(rec.wait("report main qvt://app/frame sub frame-probe-err-app=\"command not allowed\""));
      EXPECT_TRUE(rec.wait("report main qvt://other/frame sub init-frame-other=\"undefined\""));
      EXPECT_TRUE(rec.wait("report main qvt://app/frame sub init-frame-app=\"undefined\""));
      EXPECT_TRUE(rec.wait("report main qvt://app/top top fetch=\"application/json {\\\"d\\\":1}\""));
      EXPECT_TRUE(rec.has("permit probe qvt://other/frame sub"));
      // A window call from another thread ends the process instead of
      // touching GTK or answering "not found".
      EXPECT_DEATH(s.has_webview("main"), "has_webview called off the UI thread");
      EXPECT_DEATH(s.navigate("main", "qvt://app/plain"), "navigate called off the UI thread");
      EXPECT_TRUE(rec.has("nav main qvt://app/top top"));
      EXPECT_TRUE(rec.has("nav main qvt://other/frame sub"));
      EXPECT_TRUE(rec.wait("load main finished qvt://app/top"));
      EXPECT_EQ(rec.matching("load main"),
                (std::vector<std::string>{"load main started qvt://app/top", "load main finished qvt://app/top"}));

      // --- Evaluate: exact JSON of the completion value ----------------------------
      EXPECT_EQ(eval(s, "main", "({b: 1, a: [1, 'x'], c: {z: 1, y: 2}})"),
                std::optional<std::string>(R"({"b":1,"a":[1,"x"],"c":{"z":1,"y":2}})"));
      EXPECT_EQ(eval(s, "main", "var q = 2; q * 21"), std::optional<std::string>("42"));
      EXPECT_EQ(eval(s, "main", "navigator.userAgent"), std::optional<std::string>("\"TestAgent/1.0 3VEK-Desktop/0.2.38\""));
      EXPECT_EQ(eval(s, "main", "undefined"), std::nullopt);
      EXPECT_EQ(eval(s, "main", "throw new Error('x')"), std::nullopt);
      EXPECT_EQ(eval(s, "main", "'\\u2028\\u00e9'"), std::optional<std::string>("\"\u2028\u00e9\""));
      EXPECT_FALSE(on_ui<bool>(s, [&] { return s.evaluate("nope", "1", [](auto) {}); }));

      // --- URL changes without a load ----------------------------------------------
      eval(s, "main", "history.pushState({}, '', '/pushed'); 0");
      EXPECT_TRUE(rec.wait("url main qvt://app/pushed"));

      // --- A call made while the document is left keeps that document's URL -----
      on_ui<bool>(s, [&] { return s.navigate("main", "qvt://app/leaving"); });
      EXPECT_TRUE(rec.wait("report main qvt://app/leaving top leaving-loaded=1"));
      on_ui<bool>(s, [&] { return s.navigate("main", "qvt://other/plain"); });
      EXPECT_TRUE(rec.wait("report main qvt://app/leaving top pagehide=1"));
      EXPECT_TRUE(rec.wait("load main finished qvt://other/plain"));
      EXPECT_EQ(rec.matching("report main qvt://other/plain"), std::vector<std::string>{});
      EXPECT_EQ(rec.matching("report main qvt://forged"), std::vector<std::string>{});
      // ... and a document the frame has replaced can no longer call.
      on_ui<bool>(s, [&] { return s.navigate("main", "qvt://app/stale"); });
      EXPECT_TRUE(rec.wait("report main qvt://app/stale top stale-call=\"frame gone\""));
      EXPECT_EQ(rec.matching("report main qvt://app/stale-"), std::vector<std::string>{});

      // --- Subframe refusal and top-frame refusal ---------------------------------
      on_ui<bool>(s, [&] { return s.navigate("main", "qvt://app/nav"); });
      EXPECT_TRUE(rec.wait("load main finished qvt://app/nav"));
      EXPECT_TRUE(rec.wait("report main qvt://other/frame sub init-frame-other=\"undefined\""));
      EXPECT_TRUE(rec.wait("nav main qvt://blocked/frame sub"));
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(rec.matching("report main qvt://blocked/").empty());
      on_ui<bool>(s, [&] { return s.navigate("main", "qvt://blocked/page"); });
      EXPECT_TRUE(rec.wait("nav main qvt://blocked/page top"));
      eval(s, "main", "location.href = 'mailto:someone@example.com'; 0");
      EXPECT_TRUE(rec.wait("nav main mailto:someone@example.com top"));
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(rec.matching("load main started qvt://blocked").empty());
      EXPECT_EQ(on_ui<std::string>(s, [&] { return s.current_url("main").value_or(""); }), "qvt://app/nav");

      // --- A popup's commands come from the popup --------------------------------
      on_ui<bool>(s, [&] { return s.navigate("main", "qvt://app/opener"); });
      EXPECT_TRUE(rec.wait("new-window main qvt://app/popup"));
      EXPECT_TRUE(rec.wait("report main-child qvt://app/popup top popup=[\"undefined\",\"number\"]"));
      EXPECT_TRUE(rec.wait("load main-child finished qvt://app/popup"));
      EXPECT_EQ(on_ui<Size>(s, [&] { return s.inner_size("main-child").value_or(Size{}); }), (Size{400, 300}));

      // --- The opener script turns a _blank link click into its own command ----------
      on_ui<bool>(s, [&] { return s.navigate("main", "qvt://app/links"); });
      EXPECT_TRUE(rec.wait("load main finished qvt://app/links"));
      eval(s, "main", "document.getElementById('blank').click(); 0");
      EXPECT_TRUE(rec.wait("permit plugin:opener|open_url qvt://app/links top"));
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(rec.matching("new-window main https://example.invalid").empty());

      // --- Geometry ---------------------------------------------------------------
      WebviewOptions g;
      g.label = "geo";
      g.title = "hidden";
      g.visible = false;
      g.inner_size = {500, 400};
      g.min_size = Size{300, 200};
      g.position = Position{10, 20};
      g.url = "qvt://app/plain";
      g.hooks = recording_hooks(rec, s, nullptr);
      ASSERT_TRUE(on_ui<bool>(s, [&] { return s.create_webview(g, &err); })) << err;
      EXPECT_TRUE(rec.wait("report main-child qvt://app/popup top popup=[\"undefined\",\"number\"]"));
      on_ui<bool>(s, [&] {
        EXPECT_EQ(s.is_visible("geo"), false);
        EXPECT_EQ(s.inner_size("geo"), (Size{500, 400}));
        EXPECT_EQ(s.outer_position("geo"), (Position{10, 20}));
        EXPECT_EQ(s.outer_size("geo"), s.inner_size("geo"));  // no frame before it is mapped
        EXPECT_EQ(s.scale_factor("geo"), 1.0);
        auto m = s.current_monitor("geo");
        EXPECT_TRUE(m && m->size == (Size{1280, 1024}));
        EXPECT_TRUE(s.set_title("geo", "조회"));
        EXPECT_EQ(s.title("geo"), "조회");
        EXPECT_TRUE(s.show("geo"));
        EXPECT_TRUE(s.set_size("geo", Size{100, 100}));
        EXPECT_TRUE(s.set_position("geo", Position{700, 30}));
        return true;
      });
      std::this_thread::sleep_for(500ms);
      on_ui<bool>(s, [&] {
        EXPECT_EQ(s.is_visible("geo"), true);
        auto in = s.inner_size("geo").value_or(Size{});
        EXPECT_GE(in.width, 300);
        EXPECT_GE(in.height, 200);
        auto out = s.outer_size("geo").value_or(Size{});
        EXPECT_GE(out.width, in.width);
        EXPECT_GE(out.height, in.height);
        EXPECT_EQ(s.outer_position("geo"), (Position{700, 30}));
        auto labels = s.webview_labels();
        EXPECT_EQ(labels, (std::vector<std::string>{"geo", "main", "main-child"}));
        return true;
      });
      EXPECT_TRUE(rec.wait("load geo finished qvt://app/plain"));

      // --- Closing: prevented, then destroyed; the last window ends the loop -------
      // A page may close only a window whose history it started.
      WebviewOptions c;
      c.label = "solo";
      c.url = "qvt://app/plain";
      c.hooks = recording_hooks(rec, s, &prevent_close);
      ASSERT_TRUE(on_ui<bool>(s, [&] { return s.create_webview(c, &err); })) << err;
      EXPECT_TRUE(rec.wait("load solo finished qvt://app/plain"));
      eval(s, "solo", "window.close(); 0");
      EXPECT_TRUE(rec.wait("close-requested solo"));
      EXPECT_TRUE(on_ui<bool>(s, [&] { return s.has_webview("solo"); }));
      prevent_close = false;
      eval(s, "solo", "window.close(); 0");
      EXPECT_TRUE(rec.wait("destroyed solo"));
      on_ui<bool>(s, [&] { return s.destroy("geo") && s.destroy("main-child"); });
      EXPECT_TRUE(rec.wait("destroyed geo"));
      EXPECT_TRUE(rec.wait("destroyed main-child"));
      EXPECT_FALSE(on_ui<bool>(s, [&] { return s.destroy("geo"); }));
      on_ui<bool>(s, [&] { return s.destroy("main"); });
      EXPECT_TRUE(rec.wait("destroyed main"));
      s.exit(99);  // only takes effect when the last window did not end the loop
    });
    return true;
  });
  driver.join();
  EXPECT_EQ(code, 0);
  if (::testing::Test::HasFailure()) {
    for (const auto& e : rec.events) std::fprintf(stderr, "  event: %s\n", e.c_str());
  }
  EXPECT_FALSE(shell.post([] {}));
  std::filesystem::remove_all(data);
}
