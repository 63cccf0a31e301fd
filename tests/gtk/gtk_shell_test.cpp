// The WebKitGTK backend against a real display (run under Xvfb): frame
// stamping of page commands (subframes, popups), navigation and load hooks,
// exact JSON from evaluate, schemes, geometry and closing.
//
// One shell serves every case, as in the app: its loop runs on the main
// thread and the cases run one after another on a thread of their own. A
// hidden window "keeper" keeps the loop alive between cases; the last case
// closes it and sees the loop end.
#include "platform/gtk/gtk_shell.hpp"
#include "platform/opener_script.hpp"
#include "support/gtk_test_shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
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
    // The window's listener runs after the document's (the opener script's).
    {"qvt://app/links", R"(<html><body><a id="blank" target="_blank" href="https://example.invalid/x">x</a>
<script>
addEventListener('click', e => window.__3vek.invoke('report', {k: 'click-prevented', v: e.defaultPrevented}));
</script></body></html>)"},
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
  bool wait(const std::string& e, std::chrono::milliseconds t = 60s) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, t, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  void clear() {
    std::lock_guard<std::mutex> g(m);
    events.clear();
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(m);
    return events;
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
  EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return done; })) << script;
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

// --- The shared shell ---------------------------------------------------------------

Shell* g_shell = nullptr;
Recorder g_rec;
bool g_prevent_close = true;       // read on the UI thread when a close is asked
std::shared_future<int> g_run_code;  // ready once the loop has ended

// The options window "main" had in the app's first version of this test: a
// page with two iframes, an init script and its own user agent.
WebviewOptions main_options(const std::string& label, const std::string& url = "qvt://app/top") {
  WebviewOptions o;
  o.label = label;
  o.url = url;
  o.title = "3VEK";
  o.inner_size = {600, 500};
  o.min_size = Size{360, 400};
  o.init_script = "window.__init = 1;";
  o.user_agent = "TestAgent/1.0 3VEK-Desktop/0.2.38";
  o.hooks = recording_hooks(g_rec, *g_shell, &g_prevent_close);
  return o;
}

class GtkShellTest : public ::testing::Test {
 protected:
  Shell& s = *g_shell;
  Recorder& rec = g_rec;

  void SetUp() override {
    rec.clear();
    g_prevent_close = true;
  }

  // Every window a case made goes with it (its popups among them).
  void TearDown() override {
    if (g_run_code.wait_for(0s) == std::future_status::ready) return;  // the loop has ended
    auto labels = on_ui<std::vector<std::string>>(s, [&] { return s.webview_labels(); });
    for (const auto& label : labels) {
      if (label == "keeper") continue;
      on_ui<bool>(s, [&] { return s.destroy(label); });
      EXPECT_TRUE(rec.wait("destroyed " + label)) << label;
    }
    if (HasFailure()) {
      for (const auto& e : rec.all()) std::fprintf(stderr, "  event: %s\n", e.c_str());
    }
  }

  bool open(WebviewOptions o) {
    std::string err;
    bool made = on_ui<bool>(s, [&] { return s.create_webview(o, &err); });
    EXPECT_TRUE(made) << err;
    return made;
  }

  bool navigate(const std::string& label, const std::string& url) {
    return on_ui<bool>(s, [&] { return s.navigate(label, url); });
  }

  // Asks the UI thread until `done` holds there; the bound is only reached
  // when the shell is broken.
  bool eventually_on_ui(const std::function<bool()>& done, std::chrono::milliseconds limit = 2min) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!on_ui<bool>(s, done)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

using LoadFailures = qv::test::LoadFailures<Recorder>;

}  // namespace

// --- A page with two iframes: init scripts, command stamping, loads -----------------
TEST_F(GtkShellTest, CommandsAreStampedWithTheFrameThatMadeThem) {
  ASSERT_TRUE(open(main_options("main")));
  EXPECT_TRUE(rec.wait("report main qvt://app/top top top-probe={\"z\":1,\"a\":2}"));
  EXPECT_TRUE(rec.wait("report main qvt://app/top top init-top=\"number\""));
  EXPECT_TRUE(rec.wait("report main qvt://other/frame sub frame-probe-err-other=\"command not allowed\""));
  EXPECT_TRUE(rec.wait("report main qvt://app/frame sub frame-probe-err-app=\"command not allowed\""));
  EXPECT_TRUE(rec.wait("report main qvt://other/frame sub init-frame-other=\"undefined\""));
  EXPECT_TRUE(rec.wait("report main qvt://app/frame sub init-frame-app=\"undefined\""));
  EXPECT_TRUE(rec.wait("report main qvt://app/top top fetch=\"application/json {\\\"d\\\":1}\""));
  EXPECT_TRUE(rec.has("permit probe qvt://other/frame sub"));
  // A window call from another thread ends the process instead of touching
  // GTK or answering "not found".
  EXPECT_DEATH(s.has_webview("main"), "has_webview called off the UI thread");
  EXPECT_DEATH(s.navigate("main", "qvt://app/plain"), "navigate called off the UI thread");
  EXPECT_TRUE(rec.has("nav main qvt://app/top top"));
  EXPECT_TRUE(rec.has("nav main qvt://other/frame sub"));
  EXPECT_TRUE(rec.wait("load main finished qvt://app/top"));
  EXPECT_EQ(rec.matching("load main"),
            (std::vector<std::string>{"load main started qvt://app/top", "load main finished qvt://app/top"}));
}

// --- Evaluate: exact JSON of the completion value --------------------------------
TEST_F(GtkShellTest, EvaluateAnswersTheExactJsonOfTheCompletionValue) {
  ASSERT_TRUE(open(main_options("eval", "qvt://app/plain")));
  ASSERT_TRUE(rec.wait("load eval finished qvt://app/plain"));
  EXPECT_EQ(eval(s, "eval", "({b: 1, a: [1, 'x'], c: {z: 1, y: 2}})"),
            std::optional<std::string>(R"({"b":1,"a":[1,"x"],"c":{"z":1,"y":2}})"));
  EXPECT_EQ(eval(s, "eval", "var q = 2; q * 21"), std::optional<std::string>("42"));
  EXPECT_EQ(eval(s, "eval", "navigator.userAgent"), std::optional<std::string>("\"TestAgent/1.0 3VEK-Desktop/0.2.38\""));
  EXPECT_EQ(eval(s, "eval", "undefined"), std::nullopt);
  EXPECT_EQ(eval(s, "eval", "throw new Error('x')"), std::nullopt);
  EXPECT_EQ(eval(s, "eval", "'\\u2028\\u00e9'"), std::optional<std::string>("\"\u2028\u00e9\""));
  EXPECT_FALSE(on_ui<bool>(s, [&] { return s.evaluate("nope", "1", [](auto) {}); }));
}

// --- URL changes without a load ----------------------------------------------
TEST_F(GtkShellTest, HistoryChangesReportTheNewUrl) {
  ASSERT_TRUE(open(main_options("hist", "qvt://app/plain")));
  ASSERT_TRUE(rec.wait("load hist finished qvt://app/plain"));
  eval(s, "hist", "history.pushState({}, '', '/pushed'); 0");
  EXPECT_TRUE(rec.wait("url hist qvt://app/pushed"));
}

// --- A call made while the document is left keeps that document's URL -----
TEST_F(GtkShellTest, CallsOfALeavingDocumentKeepItsUrl) {
  ASSERT_TRUE(open(main_options("leave", "qvt://app/leaving")));
  EXPECT_TRUE(rec.wait("report leave qvt://app/leaving top leaving-loaded=1"));
  navigate("leave", "qvt://other/plain");
  EXPECT_TRUE(rec.wait("report leave qvt://app/leaving top pagehide=1"));
  EXPECT_TRUE(rec.wait("load leave finished qvt://other/plain"));
  EXPECT_EQ(rec.matching("report leave qvt://other/plain"), std::vector<std::string>{});
  EXPECT_EQ(rec.matching("report leave qvt://forged"), std::vector<std::string>{});
  // ... and a document the frame has replaced can no longer call.
  navigate("leave", "qvt://app/stale");
  EXPECT_TRUE(rec.wait("report leave qvt://app/stale top stale-call=\"frame gone\""));
  EXPECT_EQ(rec.matching("report leave qvt://app/stale-"), std::vector<std::string>{});
}

// --- Subframe refusal and top-frame refusal ---------------------------------
TEST_F(GtkShellTest, RefusedNavigationsNeverShow) {
  LoadFailures failures(rec);
  ASSERT_TRUE(open(main_options("nav", "qvt://app/nav")));
  EXPECT_TRUE(rec.wait("nav nav qvt://blocked/frame sub"));
  // The top document has loaded only once each of its frames has: a refused
  // frame that showed after all would have run its script (and reported)
  // before this.
  EXPECT_TRUE(rec.wait("load nav finished qvt://app/nav"));
  EXPECT_TRUE(rec.wait("report nav qvt://other/frame sub init-frame-other=\"undefined\""));
  EXPECT_TRUE(rec.matching("report nav qvt://blocked/").empty());
  navigate("nav", "qvt://blocked/page");
  EXPECT_TRUE(rec.wait("nav nav qvt://blocked/page top"));
  // The refusal ends the navigation as a failed load.
  EXPECT_TRUE(rec.wait("failed qvt://blocked/page"));
  eval(s, "nav", "location.href = 'mailto:someone@example.com'; 0");
  // Reported when the engine gives up on the address.
  EXPECT_TRUE(rec.wait("nav nav mailto:someone@example.com top"));
  EXPECT_TRUE(rec.matching("load nav started qvt://blocked").empty());
  EXPECT_EQ(on_ui<std::string>(s, [&] { return s.current_url("nav").value_or(""); }), "qvt://app/nav");
}

// --- A popup's commands come from the popup --------------------------------
TEST_F(GtkShellTest, APopupsCommandsComeFromThePopup) {
  ASSERT_TRUE(open(main_options("pop", "qvt://app/opener")));
  EXPECT_TRUE(rec.wait("new-window pop qvt://app/popup"));
  EXPECT_TRUE(rec.wait("report pop-child qvt://app/popup top popup=[\"undefined\",\"number\"]"));
  EXPECT_TRUE(rec.wait("load pop-child finished qvt://app/popup"));
  EXPECT_EQ(on_ui<Size>(s, [&] { return s.inner_size("pop-child").value_or(Size{}); }), (Size{400, 300}));
}

// --- The opener script turns a _blank link click into its own command ----------
TEST_F(GtkShellTest, TheOpenerScriptTurnsABlankLinkIntoItsCommand) {
  ASSERT_TRUE(open(main_options("links", "qvt://app/links")));
  EXPECT_TRUE(rec.wait("load links finished qvt://app/links"));
  eval(s, "links", "document.getElementById('blank').click(); 0");
  EXPECT_TRUE(rec.wait("permit plugin:opener|open_url qvt://app/links top"));
  // The click was cancelled, so the engine never asks for a new window.
  EXPECT_TRUE(rec.wait("report links qvt://app/links top click-prevented=true"));
  EXPECT_TRUE(rec.matching("new-window links").empty());
}

// --- Geometry ---------------------------------------------------------------
TEST_F(GtkShellTest, GeometryOfAHiddenWindowAndOfItsShownSelf) {
  WebviewOptions g;
  g.label = "geo";
  g.title = "hidden";
  g.visible = false;
  g.inner_size = {500, 400};
  g.min_size = Size{300, 200};
  g.position = Position{10, 20};
  g.url = "qvt://app/plain";
  g.hooks = recording_hooks(rec, s, nullptr);
  ASSERT_TRUE(open(g));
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
  // The X server has moved the shown window and answered its resize.
  EXPECT_TRUE(eventually_on_ui([&] {
    return s.outer_position("geo") == Position{700, 30} && s.inner_size("geo") != Size{500, 400};
  }));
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
    EXPECT_EQ(labels, (std::vector<std::string>{"geo", "keeper"}));
    return true;
  });
  EXPECT_TRUE(rec.wait("load geo finished qvt://app/plain"));
}

// --- Closing: prevented, then destroyed ----------------------------------------
// A page may close only a window whose history it started.
TEST_F(GtkShellTest, ClosingIsPreventedThenDone) {
  ASSERT_TRUE(open(main_options("solo", "qvt://app/plain")));
  EXPECT_TRUE(rec.wait("load solo finished qvt://app/plain"));
  eval(s, "solo", "window.close(); 0");
  EXPECT_TRUE(rec.wait("close-requested solo"));
  EXPECT_TRUE(on_ui<bool>(s, [&] { return s.has_webview("solo"); }));
  on_ui<bool>(s, [&] {
    g_prevent_close = false;
    return true;
  });
  eval(s, "solo", "window.close(); 0");
  EXPECT_TRUE(rec.wait("destroyed solo"));
  EXPECT_FALSE(on_ui<bool>(s, [&] { return s.destroy("solo"); }));
}

// --- The last window ends the loop; a later exit code changes nothing ------------
TEST_F(GtkShellTest, TheLastWindowEndsTheLoop) {
  on_ui<bool>(s, [&] { return s.destroy("keeper"); });
  EXPECT_TRUE(rec.wait("destroyed keeper"));
  s.exit(99);  // only takes effect when the last window did not end the loop
  ASSERT_EQ(g_run_code.wait_for(2min), std::future_status::ready);
  EXPECT_EQ(g_run_code.get(), 0);
  EXPECT_FALSE(s.post([] {}));
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::filesystem::path data = qv::test::gtk_test_data_dir("qv-gtk-test-");
  std::string error;
  auto shell_ptr = qv::test::make_test_gtk_shell(data, &error);
  if (!shell_ptr) {
    std::fprintf(stderr, "no shell: %s\n", error.c_str());
    return 1;
  }
  Shell& shell = *shell_ptr;
  g_shell = &shell;
  Recorder& rec = g_rec;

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

  std::promise<int> run_code;
  g_run_code = run_code.get_future().share();
  int result = 1;
  std::thread cases;
  int code = shell.run([&](Shell& s) {
    WebviewOptions keeper;
    keeper.label = "keeper";
    keeper.visible = false;
    keeper.hooks = recording_hooks(rec, s, nullptr);
    std::string err;
    if (!s.create_webview(keeper, &err)) return false;
    cases = std::thread([&] {
      result = RUN_ALL_TESTS();
      s.exit(0);  // when the last case was left out, the keeper still holds the loop
    });
    return true;
  });
  run_code.set_value(code);
  cases.join();
  std::filesystem::remove_all(data);
  return result;
}
