// The document port's page script in a real WebKit page (run under Xvfb):
// the outbox limits, sequence numbers, drain and reply, the port key, pagehide,
// back-forward restore and reinstall.
#include "page_bridge/document_port_script.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "support/gtk_test_shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

using namespace qv::shell;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using qv::test::on_ui;

const std::string kSecret = "c0ffee5ecret";
const std::string kNextSecret = "5ecret2";

struct Loads {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> finished;

  void add(const std::string& url) {
    std::lock_guard<std::mutex> g(m);
    finished.push_back(url);
    cv.notify_all();
  }
  bool wait(const std::string& url, std::size_t count = 1) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 60s, [&] { return static_cast<std::size_t>(std::count(finished.begin(), finished.end(), url)) >= count; });
  }
};

// The completion value of `script` in webview "port", parsed; null when the
// evaluation gave no JSON.
json eval(Shell& s, const std::string& script) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> result;
  bool posted = on_ui<bool>(s, [&] {
    return s.evaluate("port", script, [&](std::optional<std::string> r) {
      std::lock_guard<std::mutex> g(m);
      result = std::move(r);
      done = true;
      cv.notify_all();
    });
  });
  EXPECT_TRUE(posted);
  std::unique_lock<std::mutex> l(m);
  EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return done; })) << script;
  if (!result) return json();
  return json::parse(*result);
}

// A page in webview "port" with a fresh document.
class Page {
 public:
  Page(Shell& shell, Loads& loads) : shell_(shell), loads_(loads) {}

  void open(const std::string& name) {
    std::string url = "qvt://site/" + name;
    on_ui<bool>(shell_, [&] { return shell_.navigate("port", url); });
    ASSERT_TRUE(loads_.wait(url)) << url;
    url_ = url;
  }

  // Installs the port in the page's document with `document` as its id.
  void install(std::uint64_t document, std::uint32_t max_bytes = 1010000, const std::string& secret = kSecret) {
    std::string script = "(() => { 'use strict'; const nativeConfig = {document: " + std::to_string(document) +
                         ", context: {requestId: 'flow-1'}};\n" +
                         qv::page_bridge::document_port_page_script(max_bytes, secret) +
                         "\nwindow.__t = {send: documentSend, settled: {}};"
                         "\nwindow.__t.track = (n, p) => p.then((v) => { window.__t.settled[n] = v; });"
                         "\nreturn true; })()";
    ASSERT_EQ(eval(shell_, script), json(true));
  }

  // Sends `message_js` as the message of tracked send `name`.
  void send(const std::string& name, const std::string& message_js) {
    eval(shell_, "window.__t.track(" + json(name).dump() + ", window.__t.send(" + message_js + ")); 0");
  }

  // The answers the tracked sends have received so far. Promise reactions run
  // at the page's next microtask checkpoint, which follows a task: the read
  // waits for two timer tasks.
  json settled() {
    eval(shell_, "window.__t.read = undefined; setTimeout(() => setTimeout(() => {"
                 " window.__t.read = JSON.stringify(window.__t.settled); })); 0");
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      json read = eval(shell_, "window.__t.read ?? null");
      if (read.is_string()) return json::parse(read.get<std::string>());
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the page did not answer";
    return json();
  }

  json drain(std::uint64_t document, const std::string& secret = kSecret) {
    return eval(shell_, qv::page_bridge::document_port_drain_script(document, secret));
  }

  void reply(std::uint64_t document, std::uint64_t sequence, const std::string& value, const std::string& secret = kSecret) {
    eval(shell_, qv::page_bridge::document_port_reply_script(document, sequence, value, secret) + "; 0");
  }

  // The flow install's call when the per-document script runs again.
  void reinstall(const std::string& id_js, const std::string& key = kNextSecret,
                 const std::string& previous = kSecret) {
    eval(shell_, "window[Symbol.for('3vek.native.document.port')].reinstall(" + id_js + ", " +
                     qv::page_bridge::port_key_literal(key) + ", " + qv::page_bridge::port_key_literal(previous) + "); 0");
  }

  json run(const std::string& script) { return eval(shell_, script); }
  const std::string& url() const { return url_; }

 private:
  Shell& shell_;
  Loads& loads_;
  std::string url_;
};

json packet(std::uint64_t document, const json& message) {
  return json{{"kind", "relay"}, {"requestId", "flow-1"}, {"document", document}, {"message", message}};
}

json item(std::uint64_t sequence, std::uint64_t document, const json& message) {
  return json{{"sequence", sequence}, {"packet", packet(document, message)}};
}

json drained(const Page& page, std::uint64_t document, json items) {
  return json{{"document", document}, {"url", page.url()}, {"messages", std::move(items)}};
}

const json kOk = json{{"ok", true}};
const json kRefused = json{{"ok", false}};

void sequences_and_waiting_limit(Page& page) {
  page.open("sequences");
  page.install(1);
  for (int i = 1; i <= 9; ++i) page.send("m" + std::to_string(i), "{kind: 'submit', document: " + std::to_string(i) + "}");
  // The ninth is refused at once; the first eight wait.
  EXPECT_EQ(page.settled(), (json{{"m9", kRefused}}));
  json items = json::array();
  for (int i = 1; i <= 8; ++i) items.push_back(item(i, 1, json{{"kind", "submit"}, {"document", i}}));
  EXPECT_EQ(page.drain(1), drained(page, 1, items));
  // Drained packets still wait for their answers.
  page.send("m10", "{kind: 'submit', document: 10}");
  EXPECT_EQ(page.settled(), (json{{"m9", kRefused}, {"m10", kRefused}}));
  page.reply(1, 3, R"({"ok":true,"n":3})");
  page.reply(1, 3, R"({"ok":true,"n":"again"})");
  page.reply(1, 42, R"({"ok":true})");
  EXPECT_EQ(page.settled(), (json{{"m9", kRefused}, {"m10", kRefused}, {"m3", {{"ok", true}, {"n", 3}}}}));
  // The next accepted packet takes the next number: refusals leave no gap.
  page.send("m11", "{kind: 'ready', url: 'https://x.test/'}");
  EXPECT_EQ(page.drain(1), drained(page, 1, json::array({item(9, 1, {{"kind", "ready"}, {"url", "https://x.test/"}})})));
  EXPECT_EQ(page.drain(1), drained(page, 1, json::array()));
}

// Packet sizes count UTF-8 bytes of the packet's JSON text, against the sum of
// every packet still waiting.
void byte_limit(Page& page) {
  struct Case {
    const char* text;  // the JS string literal of message.t
    std::string utf8;  // the same text in UTF-8
    int slack;         // limit minus the packet's length
    bool accepted;
  };
  const Case cases[] = {
      {"'abc'", "abc", 0, true},
      {"'abc'", "abc", -1, false},
      {"'\\u00e9\\u00e9'", "\u00e9\u00e9", 0, true},
      {"'\\u00e9\\u00e9'", "\u00e9\u00e9", -1, false},
      {"'\\ud83d\\ude00'", "\U0001F600", 0, true},
      {"'\\ud83d\\ude00'", "\U0001F600", -1, false},
      {"'\\u2028'", "\u2028", -1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    page.open("bytes-" + std::to_string(n++));
    std::string text = packet(1, json{{"t", c.utf8}}).dump();
    page.install(1, static_cast<std::uint32_t>(static_cast<int>(text.size()) + c.slack));
    page.send("a", std::string("{t: ") + c.text + "}");
    if (!c.accepted) {
      EXPECT_EQ(page.settled(), (json{{"a", kRefused}}));
      EXPECT_EQ(page.drain(1), drained(page, 1, json::array()));
      continue;
    }
    EXPECT_EQ(page.drain(1), drained(page, 1, json::array({item(1, 1, json{{"t", c.utf8}})})));
    // The waiting packet fills the limit: even a small one no longer fits.
    page.send("b", "{}");
    EXPECT_EQ(page.settled(), (json{{"b", kRefused}}));
    page.reply(1, 1, R"({"ok":true})");
    page.send("c", std::string("{t: ") + c.text + "}");
    EXPECT_EQ(page.drain(1), drained(page, 1, json::array({item(2, 1, json{{"t", c.utf8}})})));
  }
  // The update navigation's small limit.
  page.open("bytes-small");
  page.install(1, 4096);
  page.send("big", "{kind: 'ready', url: 'x'.repeat(4096)}");
  EXPECT_EQ(page.settled(), (json{{"big", kRefused}}));
}

// Page code sees the port but cannot take its packets, answer them or move it.
void strangers(Page& page) {
  page.open("strangers");
  page.install(5);
  page.send("ready", "{kind: 'ready', url: location.href}");
  const std::string key = "window[Symbol.for('3vek.native.document.port')]";
  EXPECT_EQ(page.run(key + ".drain(5) ?? null"), json());
  EXPECT_EQ(page.run(key + ".drain(5, 'guess') ?? null"), json());
  page.run(key + ".reply(5, 1, {ok: true, requestId: 'forged'}); 0");
  page.run(key + ".reply(5, 1, {ok: true, requestId: 'forged'}, 'guess'); 0");
  page.run(key + ".reinstall(6); " + key + ".settle(5); 0");
  EXPECT_EQ(page.settled(), json::object());
  EXPECT_EQ(page.run(key + ".document"), json(5));
  // Nothing readable holds the key: not the methods' source, not the port.
  EXPECT_EQ(page.run("Object.values(Object.getOwnPropertyDescriptors(" + key + "))"
                     ".map((d) => String(d.value || d.get)).join('').includes('" + kSecret + "')"),
            json(false));
  EXPECT_EQ(page.run("JSON.stringify(Object.getOwnPropertyDescriptor(window, Symbol.for('3vek.native.document.port'))"
                     ".configurable) + Object.isFrozen(" + key + ")"),
            json("falsetrue"));
  // The key cannot be taken over or replaced.
  EXPECT_EQ(page.run("try { Object.defineProperty(window, Symbol.for('3vek.native.document.port'), {value: 1}); 'x' }"
                     " catch (e) { e.constructor.name }"),
            json("TypeError"));
  page.run(key + " = 1; 0");
  EXPECT_EQ(page.run("typeof " + key), json("object"));
  // The host's calls still work.
  EXPECT_EQ(page.drain(5), drained(page, 5, json::array({item(1, 5, {{"kind", "ready"}, {"url", page.url()}})})));
  page.reply(5, 1, R"({"ok":true,"requestId":"flow-1"})");
  EXPECT_EQ(page.settled(), (json{{"ready", {{"ok", true}, {"requestId", "flow-1"}}}}));
  // Stale ids are refused.
  EXPECT_EQ(page.drain(4), json());
  EXPECT_EQ(page.drain(6), json());
  // A port built without a key answers every caller (the main window's check).
  page.open("keyless");
  page.install(2, 4096, "");
  page.send("ready", "{kind: 'ready', url: location.href}");
  EXPECT_EQ(page.run(key + "?.drain(2) ?? null"),
            drained(page, 2, json::array({item(1, 2, {{"kind", "ready"}, {"url", page.url()}})})));
  page.run(key + "?.reply(2, 1, {ok:true}); 0");
  EXPECT_EQ(page.settled(), (json{{"ready", kOk}}));
}

void pagehide_and_restore(Page& page) {
  page.open("pagehide");
  page.install(3);
  page.send("a", "{kind: 'submit', document: 3}");
  page.send("b", "{kind: 'submit', document: 3}");
  EXPECT_EQ(page.drain(3).at("messages").size(), 1u + 1u);
  page.run("window.dispatchEvent(new PageTransitionEvent('pagehide', {persisted: true})); 0");
  EXPECT_EQ(page.settled(), (json{{"a", kRefused}, {"b", kRefused}}));
  page.reply(3, 1, R"({"ok":true})");
  page.send("c", "{kind: 'submit', document: 3}");
  EXPECT_EQ(page.settled(), (json{{"a", kRefused}, {"b", kRefused}, {"c", kRefused}}));
  EXPECT_EQ(page.drain(3), json());
  // Shown again from the back-forward cache: every drain answers restored.
  page.run("window.dispatchEvent(new PageTransitionEvent('pageshow', {persisted: true})); 0");
  EXPECT_EQ(page.drain(77), (json{{"document", 77}, {"url", page.url()}, {"restored", true}, {"messages", json::array()}}));
  // ... without a key too: the restored form carries nothing of the page.
  EXPECT_EQ(page.run("window[Symbol.for('3vek.native.document.port')].drain(78)"),
            (json{{"document", 78}, {"url", page.url()}, {"restored", true}, {"messages", json::array()}}));

  // A pageshow without persisted, or one of an open document, restores nothing.
  page.open("pageshow-open");
  page.install(1);
  page.run("window.dispatchEvent(new PageTransitionEvent('pageshow', {persisted: true})); 0");
  EXPECT_EQ(page.drain(1), drained(page, 1, json::array()));

  // reinstall on a closed document marks it restored too.
  page.open("reinstall-closed");
  page.install(1);
  page.run("window.dispatchEvent(new PageTransitionEvent('pagehide', {persisted: true})); 0");
  page.reinstall("2");
  EXPECT_EQ(page.drain(9), (json{{"document", 9}, {"url", page.url()}, {"restored", true}, {"messages", json::array()}}));
}

void reinstall(Page& page) {
  const json ready = {{"kind", "ready"}, {"url", "https://x.test/"}};
  const std::string send_ready = "{kind: 'ready', url: 'https://x.test/'}";
  // Waiting ready packets move to the newer id, drained or not, under their
  // own sequence numbers.
  page.open("reinstall-moves");
  page.install(1);
  page.send("r1", send_ready);
  EXPECT_EQ(page.drain(1), drained(page, 1, json::array({item(1, 1, ready)})));
  page.send("r2", send_ready);
  page.reinstall("4");
  EXPECT_EQ(page.drain(1), json());
  // The newer document answers to its own key only.
  EXPECT_EQ(page.drain(4), json());
  EXPECT_EQ(page.drain(4, kNextSecret), drained(page, 4, json::array({item(1, 4, ready), item(2, 4, ready)})));
  EXPECT_EQ(page.run("window[Symbol.for('3vek.native.document.port')].document"), json(4));
  page.reply(4, 2, R"({"ok":true})");
  EXPECT_EQ(page.settled(), json::object());
  page.reply(4, 2, R"({"ok":true})", kNextSecret);
  EXPECT_EQ(page.settled(), (json{{"r2", kOk}}));

  struct Case {
    const char* name;
    const char* before;  // JS run after the ready packet was sent
    const char* id;      // the argument of reinstall
  };
  const Case unchanged[] = {
      {"business-packet", "window.__t.send({kind: 'submit', document: 1}); 0", "2"},
      {"answered", nullptr, "2"},
      {"not-newer", nullptr, "1"},
      {"older", nullptr, "0"},
      {"fraction", nullptr, "2.5"},
      {"unsafe", nullptr, "2 ** 53"},
      {"text", nullptr, "'2'"},
      {"stranger", nullptr, "2"},
  };
  for (const auto& c : unchanged) {
    SCOPED_TRACE(c.name);
    page.open(std::string("reinstall-") + c.name);
    page.install(1);
    page.send("r", send_ready);
    if (c.before) page.run(c.before);
    if (std::string(c.name) == "answered") {
      page.send("s", "{kind: 'submit', document: 1}");
      page.drain(1);
      page.reply(1, 2, R"({"ok":true})");
      page.send("r2", send_ready);
    }
    page.reinstall(c.id, kNextSecret, std::string(c.name) == "stranger" ? "guess" : kSecret);
    EXPECT_EQ(page.run("window[Symbol.for('3vek.native.document.port')].document"), json(1));
    EXPECT_EQ(page.drain(1).at("document"), json(1));
  }
}

// A drain whose answer the host could not read: its packets are answered
// {ok: false}; packets queued after it keep waiting.
void settle(Page& page) {
  page.open("settle");
  page.install(2);
  page.send("a", "{kind: 'submit', document: 2}");
  page.send("b", "{kind: 'submit', document: 2}");
  page.drain(2);
  page.send("c", "{kind: 'submit', document: 2}");
  page.run(qv::page_bridge::document_port_settle_script(2, "guess") + "; 0");
  page.run(qv::page_bridge::document_port_settle_script(1, kSecret) + "; 0");
  EXPECT_EQ(page.settled(), json::object());
  page.run(qv::page_bridge::document_port_settle_script(2, kSecret) + "; 0");
  EXPECT_EQ(page.settled(), (json{{"a", kRefused}, {"b", kRefused}}));
  EXPECT_EQ(page.drain(2), drained(page, 2, json::array({item(3, 2, {{"kind", "submit"}, {"document", 2}})})));
  // Settled packets no longer count against the limit of eight.
  for (int i = 0; i < 7; ++i) page.send("d" + std::to_string(i), "{}");
  EXPECT_EQ(page.settled().size(), 2u);
}

// The popup observer's snapshot rides along with each drain.
void observation(Page& page) {
  page.open("observation");
  page.run("Object.defineProperty(window, Symbol.for('3vek.native.popup.observer'), {value: Object.freeze({"
           "snapshot: () => ({kind: 'popup_observation', popupOpenCalls: 2})})}); 0");
  page.install(1);
  EXPECT_EQ(page.drain(1), (json{{"document", 1},
                                 {"url", page.url()},
                                 {"messages", json::array()},
                                 {"observation", {{"kind", "popup_observation"}, {"popupOpenCalls", 2}}}}));
  page.open("observation-throws");
  page.run("Object.defineProperty(window, Symbol.for('3vek.native.popup.observer'), {value: {"
           "snapshot: () => { throw new Error('x'); }}}); 0");
  page.install(1);
  EXPECT_EQ(page.drain(1), drained(page, 1, json::array()));
}

// A real back navigation to a document kept in the page cache.
void back_forward_cache(Page& page, Shell& shell, Loads& loads) {
  page.open("cached-1");
  page.install(1);
  page.send("a", "{kind: 'ready', url: location.href}");
  on_ui<bool>(shell, [&] { return shell.navigate("port", "qvt://site/cached-2"); });
  ASSERT_TRUE(loads.wait("qvt://site/cached-2"));
  page.run("history.back(); 0");
  ASSERT_TRUE(loads.wait("qvt://site/cached-1", 2));
  EXPECT_EQ(page.drain(1),
            (json{{"document", 1}, {"url", "qvt://site/cached-1"}, {"restored", true}, {"messages", json::array()}}));
  EXPECT_EQ(page.settled(), (json{{"a", kRefused}}));
}

}  // namespace

TEST(DocumentPortPage, Table) {
  std::filesystem::path data = qv::test::gtk_test_data_dir("qv-port-test-");
  std::string error;
  auto shell_ptr = qv::test::make_test_gtk_shell(data, &error);
  ASSERT_TRUE(shell_ptr) << error;
  Shell& shell = *shell_ptr;
  Loads loads;

  shell.register_scheme("qvt", [](const SchemeRequest&) {
    SchemeResponse resp;
    resp.status = 200;
    resp.content_type = "text/html; charset=utf-8";
    resp.body = "<!doctype html><html><body>port</body></html>";
    return resp;
  });
  shell.set_command_handler([](const CommandCall&) { return false; }, [](CommandCall) {});

  std::thread driver;
  int code = shell.run([&](Shell& s) {
    driver = std::thread([&] {
      WebviewOptions o;
      o.label = "port";
      o.url = "qvt://site/start";
      o.hooks.on_page_load = [&loads](const std::string&, const std::string& url, PageLoadEvent e) {
        if (e == PageLoadEvent::Finished) loads.add(url);
      };
      std::string err;
      ASSERT_TRUE(on_ui<bool>(s, [&] { return s.create_webview(o, &err); })) << err;
      ASSERT_TRUE(loads.wait("qvt://site/start"));
      Page page(s, loads);
      sequences_and_waiting_limit(page);
      byte_limit(page);
      strangers(page);
      pagehide_and_restore(page);
      reinstall(page);
      settle(page);
      observation(page);
      back_forward_cache(page, s, loads);
      on_ui<bool>(s, [&] { return s.destroy("port"); });
      s.exit(0);
    });
    return true;
  });
  driver.join();
  EXPECT_EQ(code, 0);
  std::filesystem::remove_all(data);
}
