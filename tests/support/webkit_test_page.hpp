#pragma once
// A bare WebKit view in a shown GTK window, driven from the test's own thread
// (the GTK loop is spun while waiting): loads HTML under a chosen address and
// evaluates scripts in the page, answering their JSON values.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::test {

// Runs the GTK loop until `done` holds or `limit` passes.
template <typename Done>
bool spin_until(Done done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

struct PageSize {
  int width;
  int height;
};

class WebKitTestPage {
 public:
  // `default_size`: the window's default size; GTK's own when none.
  explicit WebKitTestPage(std::optional<PageSize> default_size = std::nullopt) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (default_size) gtk_window_set_default_size(GTK_WINDOW(window_), default_size->width, default_size->height);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<WebKitTestPage*>(self)->loaded_ = true;
                     }),
                     this);
    gtk_widget_show_all(window_);
  }
  ~WebKitTestPage() { gtk_widget_destroy(window_); }
  WebKitTestPage(const WebKitTestPage&) = delete;
  WebKitTestPage& operator=(const WebKitTestPage&) = delete;

  void load(const std::string& html, const std::string& url) {
    using namespace std::chrono_literals;
    loaded_ = false;
    webkit_web_view_load_html(view_, html.c_str(), url.c_str());
    // The bounds here are only reached when something is broken, never by a
    // slow machine.
    ASSERT_TRUE(spin_until([&] { return loaded_; }, 2min)) << "page did not load";
  }

  // Evaluates the expression `script` (its value is turned into JSON text in
  // the page) and answers the parsed value; null on an exception.
  nlohmann::json eval(const std::string& script) { return run("JSON.stringify((" + script + ") ?? null)"); }

  // Evaluates a whole script whose completion value is a JSON text.
  nlohmann::json run(const std::string& wrapped) {
    using namespace std::chrono_literals;
    struct Wait {
      bool done = false;
      std::string text;
    } wait;
    webkit_web_view_evaluate_javascript(
        view_, wrapped.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr && jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            w->text = text;
            g_free(text);
          } else {
            w->text = "null";
            if (error) ADD_FAILURE() << "evaluation failed: " << error->message;
          }
          if (error) g_error_free(error);
          if (value) g_object_unref(value);
          w->done = true;
        },
        &wait);
    spin_until([&] { return wait.done; }, 2min);
    return nlohmann::json::parse(wait.text);
  }

  // Waits until `condition` (a script answering a boolean) holds.
  bool wait_for(const std::string& condition, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    return spin_until([&] { return eval(condition) == nlohmann::json(true); }, limit);
  }

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
};

}  // namespace qv::test
