// End-to-end driver: the app's own start-up (`run` with the shipped options,
// which builds the GTK shell next to its web-process extension) in a test
// program, plus switches that only this program understands:
//
//   --follow-ready        when the release check opens the gate, send window
//                         "main" to the gate's target (the page to return to,
//                         or the offline page) with a plain navigation;
//   --print-update-state  while window "main" shows the update page, ask the
//                         page's read_update every 200 ms and print each
//                         distinct answer as "read_update: <json>".
//
// Every other argument is passed on as the app's own command line, so the
// release check sees it exactly as it would in the shipped binary.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "update/release_check.hpp"
#include "engine/recipe_engine.hpp"
#include "app/startup.hpp"
#include "app/main_window.hpp"
#include "base/stack_guard.hpp"
#include "update/update_page.hpp"

namespace {

constexpr std::string_view kFollowReady = "--follow-ready";
constexpr std::string_view kPrintUpdateState = "--print-update-state";
constexpr std::chrono::milliseconds kPollInterval{200};

// One line on stdout, written whole and flushed: the test reads it while the
// driver runs.
void print_line(const std::string& line) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Stands in for the update navigation: once the check has opened the gate,
// window "main" is sent to the target, unless a newer generation took over.
void follow_gate(qv::shell::Shell& shell, std::uint64_t generation, const std::string& target) {
  shell.post([&shell, generation, target] {
    auto managed = qv::find_update_state();
    if (!managed) return;
    {
      std::lock_guard lock(managed->mutex);
      if (managed->state.generation != generation) return;
    }
    print_line("follow-ready: " + target);
    shell.navigate(std::string(qv::kMainLabel), target);
  });
}

// The release check on its own thread, as the app starts it, with the
// navigation filled in.
void start_following_check(qv::shell::Shell& shell, std::uint64_t generation) {
  std::thread([&shell, generation] {
    qv::UpdateCheckIo io = qv::default_update_check_io();
    io.navigate = follow_gate;
    qv::check_for_update(shell, generation, io);
  }).detach();
}

// Asks read_update from the update page. The evaluation cannot wait for the
// command's promise, so each poll answers what the previous one stored and
// starts the next call. The window reports the update page's URL as soon as
// the load is asked for; until the page itself is in the frame nothing is
// asked.
constexpr const char* kReadUpdateScript = R"JS((() => {
  if (location.href !== 'quolvat-update://localhost/') return null;
  const key = Symbol.for('3vek.e2e.read_update');
  const previous = Object.prototype.hasOwnProperty.call(window, key) ? window[key] : null;
  window.__3vek.invoke('read_update', {}).then(
    (value) => { window[key] = { answer: value }; },
    (error) => { window[key] = { error: error }; });
  return previous;
})())JS";

struct Poller {
  explicit Poller(qv::shell::Shell& s) : shell(s) {}

  qv::shell::Shell& shell;
  std::string last;  // UI thread only
  std::atomic<bool> busy{false};

  void poll() {
    auto url = shell.current_url(std::string(qv::kMainLabel));
    if (!url || !qv::is_update_page_url(*url)) return;
    if (busy.exchange(true)) return;
    const bool sent = shell.evaluate(std::string(qv::kMainLabel), kReadUpdateScript,
                                     [this](std::optional<std::string> json) {
                                       busy = false;
                                       if (!json || *json == "null" || *json == last) return;
                                       last = *json;
                                       print_line("read_update: " + unwrap(*json));
                                     });
    if (!sent) busy = false;
  }

  // {"answer":X} -> X; {"error":E} -> {"error":E} as is.
  static std::string unwrap(const std::string& json) {
    constexpr std::string_view prefix = "{\"answer\":";
    if (json.size() > prefix.size() && json.compare(0, prefix.size(), prefix) == 0 && json.back() == '}') {
      return json.substr(prefix.size(), json.size() - prefix.size() - 1);
    }
    return json;
  }
};

}  // namespace

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "main");
  qv::install_stack_overflow_handler();

  bool follow_ready = false;
  bool print_update_state = false;
  std::vector<std::string> app_args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i > 0 && a == kFollowReady) {
      follow_ready = true;
    } else if (i > 0 && a == kPrintUpdateState) {
      print_update_state = true;
    } else {
      app_args.emplace_back(a);
    }
  }

  // The app's own options; only the release check's start differs: it may
  // follow the opened gate and start the read_update poller.
  qv::engine::process_init();
  qv::AppOptions options = qv::app_options(std::move(app_args));
  options.update.start_check = [follow_ready, print_update_state](qv::shell::Shell& shell,
                                                                  std::uint64_t generation) {
    if (print_update_state) {
      static std::once_flag poller_started;
      std::call_once(poller_started, [&shell] {
        auto poller = std::make_shared<Poller>(shell);
        std::thread([&shell, poller] {
          for (;;) {
            if (!shell.post([poller] { poller->poll(); })) return;
            std::this_thread::sleep_for(kPollInterval);
          }
        }).detach();
      });
    }
    if (follow_ready) {
      start_following_check(shell, generation);
    } else {
      std::thread([&shell, generation] { qv::check_for_update(shell, generation); }).detach();
    }
  };
  qv::run(std::move(options));
}
