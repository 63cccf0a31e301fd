// A hidden carrier window on WebKitGTK (run under xvfb-run): the time to
// create one with the carrier init script, load a page in it and destroy it
// again, and the PSS (this process and its web processes) it adds on top of
// window "main".
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <vector>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/gtk/gtk_shell.hpp"
#include "site_flow/carrier_window.hpp"

namespace {

using namespace std::chrono_literals;
using qv::shell::Shell;

// Set in main before the shell runs and read by the driver thread and the window hooks.
Shell* g_shell = nullptr;

// Labels from the page-load and window-destroyed hooks. Labels are never removed from either set,
// so each window needs a label that has not been used before, or a wait would return at once on an
// old entry.
struct Signals {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> loaded, destroyed;
  void add(std::set<std::string>& s, const std::string& label) {
    std::lock_guard g(m);
    s.insert(label);
    cv.notify_all();
  }
  // Checks the predicate before blocking, so a label reported before the wait starts is still
  // seen. Returns false after 30 seconds without the label.
  bool wait(std::set<std::string>& s, const std::string& label) {
    std::unique_lock l(m);
    return cv.wait_for(l, 30s, [&] { return s.count(label) > 0; });
  }
} g_signals;

template <typename T>
T on_ui(std::function<T()> fn) {
  // Runs fn on the UI thread with a deadline 30 s after the shell clock's current time. A failed
  // or late call gives T{}, which is false for bool, so it looks the same as fn returning false.
  return qv::shell::call_on_ui<T>(*g_shell, std::move(fn), g_shell->clock().steady_now() + 30s).value_or(T{});
}

qv::site_flow::FlowSettings bench_settings() {
  qv::site_flow::FlowSettings s;
  s.carrier = "MAERSK";
  s.reference = "MAEU123456789";
  s.input_reference = "MAEU123456789";
  s.start_url = *qv::web::parse_url("https://www.carrier.test/track");
  s.allowed_page_origins = {"qvt://carrier"};
  return s;
}

// A hidden window is not shown but still renders because render_hidden is set. The create_webview
// error text is dropped, so only the boolean result reaches the caller.
bool open_window(const std::string& label, const std::string& url, const std::string& script, bool hidden) {
  qv::shell::WebviewOptions o;
  o.label = label;
  o.url = url;
  o.visible = !hidden;
  o.focus = false;
  o.render_hidden = hidden;
  o.inner_size = qv::site_flow::kCarrierWindowSize;
  o.init_script = script;
  // Only a Finished load counts, so a wait on the loaded set ends when the page has fully loaded.
  o.hooks.on_page_load = [](const std::string& l, const std::string&, qv::shell::PageLoadEvent e) {
    if (e == qv::shell::PageLoadEvent::Finished) g_signals.add(g_signals.loaded, l);
  };
  o.hooks.on_window_event = [](qv::shell::WindowEvent& e) {
    if (e.kind == qv::shell::WindowEventKind::Destroyed) g_signals.add(g_signals.destroyed, e.label);
  };
  std::string error;
  return on_ui<bool>([&] { return g_shell->create_webview(o, &error); });
}

// PSS in KiB of this process and every process below it.
long tree_pss_kib() {
  std::map<int, int> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Skips /proc entries that are not all digits, such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      // Does a prefix test for "PPid:"; stoi skips the tab after it.
      if (line.rfind("PPid:", 0) == 0) parent[std::stoi(name)] = std::stoi(line.substr(5));
    }
  }
  const int self = getpid();
  long total = 0;
  // Walks each pid up its parent chain until it reaches this process, pid 1 or an unknown parent
  // (0). For example, web process 4200 with parent 4100 (this process) is counted. This process is
  // counted too, because its walk starts at self.
  for (const auto& [pid, ppid] : parent) {
    int p = pid;
    while (p > 1 && p != self) {
      auto it = parent.find(p);
      p = it == parent.end() ? 0 : it->second;
    }
    if (p != self) continue;
    // The Pss value is in kB. A process that exits between the two scans gives an empty stream and
    // adds nothing.
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.rfind("Pss:", 0) == 0) total += std::stol(line.substr(4));
    }
  }
  return total;
}

// Each iteration: create with the init script, load a page, destroy, wait for
// the destroyed report. The first iteration also starts the web process pool;
// the median and the 90th percentile of the iterations are the figures.
// Argument 1: with the carrier init script; 0: the same window without it.
void BM_HiddenCarrierWindowCreateLoadDestroy(benchmark::State& state) {
  const std::string script =
      state.range(0) ? qv::site_flow::carrier_init_script(bench_settings(), "carrier-maersk-0") : std::string();
  std::vector<double> ms, load_ms;
  int n = 0;
  for (auto _ : state) {
    // Gives a unique label per argument and iteration, such as "carrier-maersk-1-0", which the
    // never-cleared signal sets require.
    const std::string label = "carrier-maersk-" + std::to_string(state.range(0)) + "-" + std::to_string(n++);
    // Starts timing before creation, so both the time to load and the total include creating the
    // window.
    auto t0 = std::chrono::steady_clock::now();
    if (!open_window(label, "qvt://carrier/page", script, true) || !g_signals.wait(g_signals.loaded, label)) {
      state.SkipWithError("the carrier window did not load");
      break;
    }
    load_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    on_ui<bool>([&] { return g_shell->destroy(label); });
    if (!g_signals.wait(g_signals.destroyed, label)) {
      state.SkipWithError("the carrier window was not destroyed");
      break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The manual iteration time covers create, load and destroy.
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1000.0);
  }
  if (ms.empty()) return;
  // Taken before sorting, so it keeps the first iteration, which also starts the web process pool.
  state.counters["first_ms"] = ms.front();
  std::sort(ms.begin(), ms.end());
  // With 30 iterations the median is index 15 and p90 is index 27 (30*9/10).
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  std::sort(load_ms.begin(), load_ms.end());
  // load_ms is not empty here, because every entry of ms follows an entry of load_ms.
  state.counters["median_to_loaded_ms"] = load_ms[load_ms.size() / 2];
  state.counters["init_script_KiB"] = static_cast<double>(script.size()) / 1024.0;
}
BENCHMARK(BM_HiddenCarrierWindowCreateLoadDestroy)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

void BM_HiddenCarrierWindowPss(benchmark::State& state) {
  const std::string script = qv::site_flow::carrier_init_script(bench_settings(), "carrier-maersk-pss");
  long added = 0;
  for (auto _ : state) {
    // Lets the previous window settle before the baseline sample.
    std::this_thread::sleep_for(500ms);
    const long before = tree_pss_kib();
    const std::string label = "carrier-pss-" + std::to_string(state.iterations());
    if (!open_window(label, "qvt://carrier/page", script, true) || !g_signals.wait(g_signals.loaded, label)) {
      state.SkipWithError("the carrier window did not load");
      break;
    }
    // Waits a second after load so the web processes' memory settles before the second sample.
    std::this_thread::sleep_for(1s);
    added = tree_pss_kib() - before;
    on_ui<bool>([&] { return g_shell->destroy(label); });
    // The result of the wait is ignored, so a late destroy does not fail the run.
    g_signals.wait(g_signals.destroyed, label);
  }
  state.counters["added_PSS_MiB"] = static_cast<double>(added) / 1024.0;
  // Sampled after the carrier window has been destroyed.
  state.counters["main_and_carrier_PSS_MiB"] = static_cast<double>(tree_pss_kib()) / 1024.0;
}
BENCHMARK(BM_HiddenCarrierWindowPss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string error;
  qv::shell::GtkShellOptions options;
  options.extension_dir = QV_WEBEXT_DIR;
  // Each run gets its own data directory, keyed by pid, which is removed after the shell exits.
  options.data_dir = std::filesystem::temp_directory_path() / ("qv-window-bench-" + std::to_string(getpid()));
  auto shell = qv::shell::make_gtk_shell(&error, options);
  if (!shell) {
    std::fprintf(stderr, "no GTK shell: %s\n", error.c_str());
    return 1;
  }
  g_shell = shell.get();
  // Serves the same page for every qvt URL, both "main" and the carrier page. The interval timer
  // keeps the page's script running.
  shell->register_scheme("qvt", [](const qv::shell::SchemeRequest&) {
    qv::shell::SchemeResponse r;
    r.status = 200;
    r.content_type = "text/html; charset=utf-8";
    r.body = "<html><head><title>track</title></head><body><form><input name=ref><button>Search</button></form>"
             "<script>setInterval(() => {}, 100);</script></body></html>";
    return r;
  });
  std::thread driver;
  // run holds this thread in the UI loop. The blocking waits go on the driver thread, so the loop
  // keeps running while benchmarks wait for loads and destroys.
  int code = shell->run([&](Shell&) {
    driver = std::thread([&] {
      // "main" is opened first, so every PSS baseline already includes it.
      if (open_window("main", "qvt://app/main", "", false)) g_signals.wait(g_signals.loaded, "main");
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      on_ui<bool>([] { return g_shell->destroy("main"); });
      // Ends the UI loop, so run returns and the driver thread can be joined.
      g_shell->exit(0);
    });
    return true;
  });
  driver.join();
  std::filesystem::remove_all(options.data_dir);
  return code;
}
