#pragma once
// The GTK shell as the GTK-tier tests build it: the extension from the build
// folder and a data folder of this test process.
#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/gtk_shell.hpp"

#ifndef QV_WEBEXT_DIR
#error "QV_WEBEXT_DIR must name the folder of the built web-process extension"
#endif

namespace qv::test {

// `prefix` + this process's id, under the temporary folder.
inline std::filesystem::path gtk_test_data_dir(const std::string& prefix) {
  return std::filesystem::temp_directory_path() / (prefix + std::to_string(getpid()));
}

inline std::unique_ptr<shell::Shell> make_test_gtk_shell(const std::filesystem::path& data, std::string* error) {
  shell::GtkShellOptions options;
  options.extension_dir = QV_WEBEXT_DIR;
  options.data_dir = data;
  return shell::make_gtk_shell(error, options);
}

// Runs `fn` on the UI thread and waits for its answer (up to a minute: a
// bound only a broken shell reaches, also on two busy cores).
template <typename T>
T on_ui(shell::Shell& s, std::function<T()> fn) {
  auto r = shell::call_on_ui<T>(s, std::move(fn), s.clock().steady_now() + std::chrono::seconds(60));
  EXPECT_TRUE(r.has_value());
  return r.value_or(T{});
}

// The completion value of `script` in webview `label` as the shell answers it
// (no value when the evaluation failed); waits up to a minute.
inline std::optional<std::string> eval(shell::Shell& s, const std::string& label, const std::string& script) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> result;
  on_ui<bool>(s, [&] {
    return s.evaluate(label, script, [&](std::optional<std::string> r) {
      std::lock_guard<std::mutex> g(m);
      result = std::move(r);
      done = true;
      cv.notify_all();
    });
  });
  std::unique_lock<std::mutex> l(m);
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return done; })) << script;
  return result;
}

// Words that hooks report from the UI thread, in the order they came.
struct EventLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard<std::mutex> g(m);
    items.push_back(std::move(s));
    cv.notify_all();
  }
  // Waits until `s` has been reported (up to a minute).
  bool wait(const std::string& s, std::chrono::milliseconds t = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, t, [&] { return std::find(items.begin(), items.end(), s) != items.end(); });
  }
  // Waits until `n` reports start with `prefix`.
  bool wait_count(const std::string& prefix, std::size_t n, std::chrono::milliseconds t = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, t, [&] {
      return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [&](const std::string& i) {
               return i.rfind(prefix, 0) == 0;
             })) >= n;
    });
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(m);
    return items;
  }
};

// Reports "failed <uri>" to `log` for each top-frame load that fails (a refused
// navigation's among them), as the engine reports it: the shell's own handler
// keeps the signal to itself, an emission hook sees it first.
template <typename Log>
class LoadFailures {
 public:
  explicit LoadFailures(Log& log) {
    view_class_ = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);  // registers the view's signals
    signal_ = g_signal_lookup("load-failed", WEBKIT_TYPE_WEB_VIEW);
    hook_ = g_signal_add_emission_hook(
        signal_, 0,
        +[](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
          static_cast<Log*>(data)->add(std::string("failed ") + g_value_get_string(&values[2]));
          return TRUE;
        },
        &log, nullptr);
  }
  ~LoadFailures() {
    g_signal_remove_emission_hook(signal_, hook_);
    g_type_class_unref(view_class_);
  }
  LoadFailures(const LoadFailures&) = delete;
  LoadFailures& operator=(const LoadFailures&) = delete;

 private:
  gpointer view_class_;
  guint signal_;
  gulong hook_;
};

}  // namespace qv::test
