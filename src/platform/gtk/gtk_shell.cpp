// The WebKitGTK shell itself: its windows and webviews, URI schemes, the main
// loop, and the hooks the engine's signals reach. Page commands, the navigation
// gate's channels and the app's icon have files of their own.
#include "platform/gtk/gtk_shell.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/config.hpp"
#include "platform/gtk/app_icon.hpp"
#include "platform/gtk/command_channel.hpp"
#include "platform/gtk/navigation_gate.hpp"
#include "platform/gtk/webext/protocol.hpp"
#include "platform/os.hpp"

namespace qv::shell {
namespace {

constexpr const char* kExtensionFile = "3vek-webext.so";
constexpr const char* kExtensionFolder = "3vek-webext";

// --- Main-loop tasks ---------------------------------------------------------

struct Task {
  std::function<void()> fn;
};

gboolean run_task(gpointer p) {
  static_cast<Task*>(p)->fn();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer p) { delete static_cast<Task*>(p); }

// Queues `fn` on the default main context (never runs it inline).
void queue_on_loop(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new Task{std::move(fn)}, free_task);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

std::string to_string(const char* s) { return s ? std::string(s) : std::string(); }

int scaled(double v, double k) { return static_cast<int>(std::lround(v * k)); }
int unscaled(double v, double k) { return static_cast<int>(std::lround(v / (k > 0 ? k : 1.0))); }

class GtkShell;

// One window with its webview.
struct View {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
  WebviewOptions options;
  bool dead = false;           // destroyed, or its destruction is queued
  bool provisional = false;    // a top-frame load started and has not committed
  bool committed = false;      // the current load reported Started
  std::string reported_uri;    // the last URL handed to a hook
  std::uint64_t popup_of = 0;  // built for this new-window request
  bool adopted = false;        // handed to its opener as the popup
  bool offscreen = false;                  // mapped out of sight (render_hidden)
  std::optional<Position> wanted_position;  // where show() puts it, GTK units
  std::optional<Position> last_position;
  std::optional<Size> last_size;
  std::deque<std::string> navigation_actions;  // recent navigation targets, any frame
  std::string judged_before_request;  // top-frame URL the hook allowed before its request
  // Views built as popups share their opener's web process: one group per
  // window that was not opened by another.
  std::uint64_t process_group = 0;
  std::unique_ptr<gtk::NavigationGate> gate;  // its pages' navigation gate channels
};

class GtkShell final : public Shell {
 public:
  GtkShell(WebKitWebContext* context) : context_(context), ui_id_(std::this_thread::get_id()), commands_(*this) {}
  ~GtkShell() override {
    for (auto& [label, v] : views_) v->gate->close_all();
    g_object_unref(context_);
  }

  // --- Registration -----------------------------------------------------------
  void register_scheme(const std::string& scheme, SchemeHandler handler) override {
    auto* entry = new SchemeEntry{this, scheme, std::move(handler)};
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, entry,
                                           [](gpointer p) { delete static_cast<SchemeEntry*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  void set_command_handler(CommandPermit permit, CommandHandler handler) override {
    commands_.set_handler(std::move(permit), std::move(handler));
  }

  void add_page_script(const std::string& script) override { page_scripts_.push_back(script); }

  // --- Loop -------------------------------------------------------------------
  int run(std::function<bool(Shell&)> setup) override {
    // GTK was initialised on the thread that built the shell: it is the UI thread.
    require_ui_thread(__func__);
    loop_ = g_main_loop_new(nullptr, FALSE);
    queue_on_loop([this, setup = std::move(setup)] {
      if (setup && !setup(*this)) {
        std::fprintf(stderr, "3VEK: the setup hook failed\n");
        std::abort();
      }
    });
    g_main_loop_run(loop_);
    quit_ = true;
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    return exit_code_.load();
  }

  void exit(int code) override {
    bool expected = false;
    if (!exit_requested_.compare_exchange_strong(expected, true)) return;
    exit_code_ = code;
    queue_on_loop([this] {
      if (loop_) g_main_loop_quit(loop_);
    });
  }

  bool post(std::function<void()> fn) override {
    if (quit_) return false;
    queue_on_loop(std::move(fn));
    return true;
  }

  bool is_ui_thread() const override { return std::this_thread::get_id() == ui_id_; }
  Clock& clock() override { return system_clock(); }

  // --- Windows and webviews ------------------------------------------------------
  bool create_webview(WebviewOptions o, std::string* error) override {
    auto fail = [&](std::string why) {
      if (error) *error = std::move(why);
      return false;
    };
    require_ui_thread(__func__);
    if (o.label.empty()) return fail("a webview needs a label");
    if (views_.count(o.label)) return fail("a webview labelled '" + o.label + "' already exists");
    WebKitWebView* opener = nullptr;
    if (o.popup_of != 0) {
      if (!open_popup_ || open_popup_->id != o.popup_of) return fail("popup_of names no running new-window request");
      opener = open_popup_->opener;
    }

    WebKitSettings* settings = webkit_settings_new();
    // Whether a page may open a window is the new-window hook's decision.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // A window kept out of sight composites on the CPU: GL compositing (with
    // Mesa's software renderer on machines without a GPU) costs each of its
    // web processes some 60 MiB of buffers and gains a page nobody sees
    // nothing.
    if (o.render_hidden) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (!o.user_agent.empty()) webkit_settings_set_user_agent(settings, o.user_agent.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const std::string& text : page_scripts_) {
      WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    if (!o.init_script.empty()) {
      // Restricted to the given origins: the engine matches "scheme://host/*"
      // patterns (no port); the script itself checks the exact origin.
      std::vector<std::string> patterns;
      for (const std::string& origin : o.init_script_origins) {
        auto scheme_end = origin.find("://");
        if (scheme_end == std::string::npos) continue;
        auto host_begin = scheme_end + 3;
        auto port = origin.find(':', host_begin);
        if (origin.find(']', host_begin) != std::string::npos) port = origin.find(':', origin.find(']', host_begin));
        patterns.push_back(origin.substr(0, port) + "/*");
      }
      std::vector<const char*> allow;
      for (const std::string& p : patterns) allow.push_back(p.c_str());
      allow.push_back(nullptr);
      WebKitUserScript* script = webkit_user_script_new(
          o.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
          o.init_script_origins.empty() ? nullptr : allow.data(), nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }

    GObject* object = opener ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener,
                                                                  "settings", settings, "user-content-manager",
                                                                  content, nullptr))
                             : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                                  "settings", settings, "user-content-manager",
                                                                  content, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    if (object == nullptr) return fail("the webview could not be built");

    auto view = std::make_unique<View>();
    View* v = view.get();
    v->shell = this;
    v->label = o.label;
    v->web = WEBKIT_WEB_VIEW(object);
    v->gate = std::make_unique<gtk::NavigationGate>(
        [v](webext::GateKind kind, const std::string& url) { return !v->dead && v->shell->gate_allows(v, kind, url); });
    v->popup_of = o.popup_of;
    const View* opener_view = opener ? find_by_web(opener) : nullptr;
    v->process_group = opener_view ? opener_view->process_group : next_process_group_++;
    v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(v->window);
    gtk_window_set_title(win, o.title.c_str());
    gtk_window_set_default_size(win, std::max(1, o.inner_size.width), std::max(1, o.inner_size.height));
    if (o.min_size) {
      GdkGeometry geometry{};
      geometry.min_width = o.min_size->width;
      geometry.min_height = o.min_size->height;
      gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (o.position) gtk_window_move(win, o.position->x, o.position->y);
    gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web));
    gtk_widget_show(GTK_WIDGET(v->web));

    g_signal_connect(v->window, "delete-event", G_CALLBACK(on_delete_event), v);
    g_signal_connect(v->window, "destroy", G_CALLBACK(on_window_destroy), v);
    g_signal_connect(v->window, "focus-in-event", G_CALLBACK(on_focus_in), v);
    g_signal_connect(v->window, "focus-out-event", G_CALLBACK(on_focus_out), v);
    g_signal_connect(v->window, "configure-event", G_CALLBACK(on_configure), v);
    g_signal_connect(v->web, "decide-policy", G_CALLBACK(on_decide_policy), v);
    g_signal_connect(v->web, "create", G_CALLBACK(on_create), v);
    g_signal_connect(v->web, "ready-to-show", G_CALLBACK(on_ready_to_show), v);
    g_signal_connect(v->web, "close", G_CALLBACK(on_web_close), v);
    g_signal_connect(v->web, "load-changed", G_CALLBACK(on_load_changed), v);
    g_signal_connect(v->web, "load-failed", G_CALLBACK(on_load_failed), v);
    g_signal_connect(v->web, "notify::uri", G_CALLBACK(on_uri_changed), v);
    g_signal_connect(v->web, "user-message-received", G_CALLBACK(on_user_message), v);
    g_signal_connect(v->web, "script-dialog", G_CALLBACK(on_script_dialog), v);

    const bool visible = o.visible;
    const bool focus = o.focus;
    const std::string url = o.url;
    v->options = std::move(o);
    views_.emplace(v->label, std::move(view));

    // A popup shows once its opener's page has set it up (ready-to-show).
    if (!visible && v->popup_of == 0 && v->options.render_hidden) {
      if (v->options.position) {
        v->wanted_position = v->options.position;
      }
      map_offscreen(v);
    }
    if (visible && v->popup_of == 0) {
      gtk_widget_show(v->window);
      if (focus) {
        gtk_window_present(win);
        gtk_widget_grab_focus(GTK_WIDGET(v->web));
      }
    }
    if (v->popup_of == 0 && !url.empty()) {
      v->provisional = true;
      webkit_web_view_load_uri(v->web, url.c_str());
    }
    return true;
  }

  bool has_webview(const std::string& label) const override { return find(label, __func__) != nullptr; }

  std::vector<std::string> webview_labels() const override {
    require_ui_thread(__func__);
    std::vector<std::string> out;
    for (const auto& [label, v] : views_) {
      if (!v->dead) out.push_back(label);
    }
    return out;
  }

  std::optional<std::string> current_url(const std::string& label) const override {
    View* v = find(label, __func__);
    if (!v) return std::nullopt;
    return to_string(webkit_web_view_get_uri(v->web));
  }

  bool navigate(const std::string& label, const std::string& url) override {
    View* v = find(label, __func__);
    if (!v) return false;
    v->provisional = true;
    webkit_web_view_load_uri(v->web, url.c_str());
    return true;
  }

  bool evaluate(const std::string& label, const std::string& script,
                std::function<void(std::optional<std::string>)> done) override {
    View* v = find(label, __func__);
    if (!v) return false;
    if (!done) {
      webkit_web_view_evaluate_javascript(v->web, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
      return true;
    }
    if (!g_utf8_validate(script.data(), static_cast<gssize>(script.size()), nullptr)) return false;
    WebKitUserMessage* message =
        webkit_user_message_new(webext::kEvaluate, g_variant_new(webext::kEvaluateSignature, script.c_str()));
    webkit_web_view_send_message_to_page(v->web, message, nullptr, on_evaluate_reply, new EvalCall{std::move(done)});
    return true;
  }

  bool show(const std::string& label) override {
    View* v = find(label, __func__);
    if (!v) return false;
    if (v->offscreen) bring_on_screen(v);
    gtk_widget_show(v->window);
    return true;
  }

  bool hide(const std::string& label) override {
    View* v = find(label, __func__);
    if (!v) return false;
    if (v->options.render_hidden) {
      if (!v->offscreen) map_offscreen(v);
      return true;
    }
    gtk_widget_hide(v->window);
    return true;
  }

  bool focus(const std::string& label) override {
    View* v = find(label, __func__);
    if (!v) return false;
    gtk_window_present(GTK_WINDOW(v->window));
    gtk_widget_grab_focus(GTK_WIDGET(v->web));
    return true;
  }

  bool set_title(const std::string& label, const std::string& title) override {
    View* v = find(label, __func__);
    if (!v) return false;
    gtk_window_set_title(GTK_WINDOW(v->window), title.c_str());
    return true;
  }

  bool set_position(const std::string& label, Position p) override {
    View* v = find(label, __func__);
    if (!v) return false;
    double k = scale(v);
    if (v->offscreen) {
      v->wanted_position = Position{unscaled(p.x, k), unscaled(p.y, k)};
      return true;
    }
    gtk_window_move(GTK_WINDOW(v->window), unscaled(p.x, k), unscaled(p.y, k));
    return true;
  }

  bool set_size(const std::string& label, Size s) override {
    View* v = find(label, __func__);
    if (!v || s.width <= 0 || s.height <= 0) return false;
    double k = scale(v);
    gtk_window_resize(GTK_WINDOW(v->window), std::max(1, unscaled(s.width, k)), std::max(1, unscaled(s.height, k)));
    return true;
  }

  bool destroy(const std::string& label) override {
    require_ui_thread(__func__);
    auto it = views_.find(label);
    if (it == views_.end() || it->second->dead) return false;
    View* v = it->second.get();
    v->dead = true;
    gtk_widget_hide(v->window);
    // The widget goes from the loop: a hook of this very view may be running.
    GtkWidget* window = v->window;
    g_object_ref(window);
    queue_on_loop([window] {
      gtk_widget_destroy(window);
      g_object_unref(window);
    });
    return true;
  }

  std::optional<std::string> title(const std::string& label) const override {
    View* v = find(label, __func__);
    if (!v) return std::nullopt;
    return to_string(gtk_window_get_title(GTK_WINDOW(v->window)));
  }

  std::optional<bool> is_visible(const std::string& label) const override {
    View* v = find(label, __func__);
    if (!v) return std::nullopt;
    return !v->offscreen && static_cast<bool>(gtk_widget_get_visible(v->window));
  }

  // The window's outer frame in GTK's units: its frame extents once it is
  // mapped, before that GTK's own position and size.
  static GdkRectangle outer_frame(const View* v) {
    GdkRectangle frame{};
    GdkWindow* gdk = gtk_widget_get_window(v->window);
    if (gdk && gtk_widget_get_visible(v->window)) {
      gdk_window_get_frame_extents(gdk, &frame);
    } else {
      gtk_window_get_position(GTK_WINDOW(v->window), &frame.x, &frame.y);
      gtk_window_get_size(GTK_WINDOW(v->window), &frame.width, &frame.height);
    }
    return frame;
  }

  std::optional<Position> outer_position(const std::string& label) const override {
    View* v = find(label, __func__);
    if (!v) return std::nullopt;
    double k = scale(v);
    if (v->offscreen) {
      Position p = v->wanted_position.value_or(Position{});
      return Position{scaled(p.x, k), scaled(p.y, k)};
    }
    const GdkRectangle frame = outer_frame(v);
    return Position{scaled(frame.x, k), scaled(frame.y, k)};
  }

  std::optional<Size> outer_size(const std::string& label) const override {
    View* v = find(label, __func__);
    if (!v) return std::nullopt;
    const GdkRectangle frame = outer_frame(v);
    double k = scale(v);
    return Size{scaled(frame.width, k), scaled(frame.height, k)};
  }

  std::optional<Size> inner_size(const std::string& label) const override {
    View* v = find(label, __func__);
    if (!v) return std::nullopt;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(v->window), &w, &h);
    double k = scale(v);
    return Size{scaled(w, k), scaled(h, k)};
  }

  std::optional<double> scale_factor(const std::string& label) const override {
    View* v = find(label, __func__);
    if (!v) return std::nullopt;
    return scale(v);
  }

  std::optional<Monitor> current_monitor(const std::string& label) const override {
    View* v = find(label, __func__);
    if (!v) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(v->window);
    GdkMonitor* monitor = nullptr;
    GdkWindow* gdk = gtk_widget_get_window(v->window);
    if (gdk && gtk_widget_get_visible(v->window)) {
      monitor = gdk_display_get_monitor_at_window(display, gdk);
    } else {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(v->window), &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (!monitor) return std::nullopt;
    GdkRectangle g{};
    gdk_monitor_get_geometry(monitor, &g);
    double k = gdk_monitor_get_scale_factor(monitor);
    return Monitor{Position{scaled(g.x, k), scaled(g.y, k)}, Size{scaled(g.width, k), scaled(g.height, k)}, k};
  }

  // --- Events and the system browser ------------------------------------------
  void listen(const std::string& event, EventHandler handler) override {
    std::lock_guard<std::mutex> g(listeners_mutex_);
    listeners_[event].push_back(std::move(handler));
  }

  void emit(const std::string& event, const std::string& payload_json) override {
    std::vector<EventHandler> handlers;
    {
      std::lock_guard<std::mutex> g(listeners_mutex_);
      auto it = listeners_.find(event);
      if (it != listeners_.end()) handlers = it->second;
    }
    for (auto& h : handlers) post([h, payload_json] { h(payload_json); });
  }

  // The default handler of the URL's scheme, started the way the desktop
  // starts it, with the user's own umask (the app keeps a stricter one for
  // its files).
  bool open_in_system_browser(const std::string& url) override {
    char* scheme = g_uri_parse_scheme(url.c_str());
    GAppInfo* handler = scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
    g_free(scheme);
    if (handler == nullptr) return false;
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    GError* error = nullptr;
    gboolean launched = FALSE;
    if (G_IS_DESKTOP_APP_INFO(handler)) {
      launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler), &uris, nullptr,
                                                           G_SPAWN_SEARCH_PATH, restore_umask,
                                                           GUINT_TO_POINTER(os::user_umask()),
                                                           nullptr, nullptr, &error);
    } else {
      launched = g_app_info_launch_uris(handler, &uris, nullptr, &error);
    }
    g_clear_error(&error);
    g_object_unref(handler);
    return launched;
  }

  // Runs in the started program's process before its exec.
  static void restore_umask(gpointer mask) { ::umask(static_cast<mode_t>(GPOINTER_TO_UINT(mask))); }

 private:
  struct SchemeEntry {
    GtkShell* shell;
    std::string scheme;
    SchemeHandler handler;
  };
  struct EvalCall {
    std::function<void(std::optional<std::string>)> done;
  };
  struct OpenPopup {
    std::uint64_t id;
    WebKitWebView* opener;
  };

  // Far outside every monitor, within X11's 16-bit coordinates.
  static constexpr int kOffscreen = -30000;

  // Keeps a render_hidden window mapped (so its pages keep rendering at full
  // rate) but out of sight, out of the taskbar and without the focus.
  static void map_offscreen(View* v) {
    GtkWindow* win = GTK_WINDOW(v->window);
    if (!v->wanted_position && gtk_widget_get_visible(v->window)) {
      Position p;
      gtk_window_get_position(win, &p.x, &p.y);
      v->wanted_position = p;
    }
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_move(win, kOffscreen, kOffscreen);
    gtk_widget_show(v->window);
    v->offscreen = true;
  }

  static void bring_on_screen(View* v) {
    GtkWindow* win = GTK_WINDOW(v->window);
    gtk_window_set_skip_taskbar_hint(win, FALSE);
    gtk_window_set_skip_pager_hint(win, FALSE);
    gtk_window_set_focus_on_map(win, TRUE);
    gtk_window_set_accept_focus(win, TRUE);
    Position p = v->wanted_position.value_or(Position{});
    gtk_window_move(win, p.x, p.y);
    v->offscreen = false;
  }

  // A window call from another thread ends the process, as the fake shell's
  // does: GTK touched from a second thread corrupts it, and a quiet "not
  // found" would hide the caller's bug behind a product word.
  void require_ui_thread(const char* what) const {
    if (is_ui_thread()) return;
    std::fprintf(stderr, "3VEK: %s called off the UI thread\n", what);
    std::abort();
  }

  View* find(const std::string& label, const char* what) const {
    require_ui_thread(what);
    auto it = views_.find(label);
    if (it == views_.end() || it->second->dead) return nullptr;
    return it->second.get();
  }

  View* find_by_web(WebKitWebView* web) const {
    for (const auto& [label, v] : views_) {
      if (v->web == web && !v->dead) return v.get();
    }
    return nullptr;
  }

  static double scale(const View* v) { return std::max(1, gtk_widget_get_scale_factor(v->window)); }

  // --- Signal handlers -----------------------------------------------------------
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    SchemeRequest r;
    r.scheme = entry->scheme;
    r.url = to_string(webkit_uri_scheme_request_get_uri(request));
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    r.method = method ? method : "GET";
    if (View* v = entry->shell->find_by_web(webkit_uri_scheme_request_get_web_view(request))) r.webview_label = v->label;
    SchemeResponse resp = entry->handler(r);

    GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(resp.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, resp.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", resp.content_type.c_str());
    for (const auto& [name, value] : resp.headers) {
      if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* v = static_cast<View*>(data);
    if (v->dead) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // Which frame navigates is known when its request is about to be sent
        // (the navigation gate) or at its response; noted here so the gate
        // can tell a plain-http navigation from a subresource.
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        v->navigation_actions.push_back(to_string(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))));
        if (v->navigation_actions.size() > 16) v->navigation_actions.pop_front();
        return FALSE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        // Goes on to "create", where the new-window hook decides.
        webkit_policy_decision_use(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        std::string url = to_string(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
        bool main_frame = webkit_response_policy_decision_is_main_frame_main_resource(response);
        if (main_frame && !v->judged_before_request.empty() && url == v->judged_before_request) {
          v->judged_before_request.clear();  // the hook allowed it before its request
          return FALSE;
        }
        auto hook = v->options.hooks.on_navigation;
        bool allowed = hook ? hook(v->label, url, main_frame) : true;
        if (!allowed || v->dead) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;
      }
      default:
        return FALSE;
    }
  }

  static GtkWidget* on_create(WebKitWebView* web, WebKitNavigationAction* action, gpointer data) {
    auto* v = static_cast<View*>(data);
    GtkShell* shell = v->shell;
    if (v->dead) return nullptr;
    NewWindowRequest request;
    request.opener_label = v->label;
    request.url = to_string(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    request.popup_id = shell->next_popup_id_++;
    auto hook = v->options.hooks.on_new_window;
    if (!hook) return nullptr;
    std::optional<OpenPopup> outer = shell->open_popup_;
    shell->open_popup_ = OpenPopup{request.popup_id, web};
    NewWindowResponse response = hook(request);
    if (response.decision == NewWindowDecision::CreateChild) {
      WebviewOptions o = child_window_options(response, request.popup_id);
      std::string error;
      if (!shell->create_webview(std::move(o), &error)) response.decision = NewWindowDecision::Deny;
    }
    shell->open_popup_ = outer;
    if (response.decision == NewWindowDecision::Deny) return nullptr;
    View* child = shell->find(response.child_label, "on_create");
    if (!child || child->popup_of != request.popup_id || child->adopted) return nullptr;
    child->adopted = true;
    return GTK_WIDGET(child->web);
  }

  // A popup's requested geometry is known now.
  static void on_ready_to_show(WebKitWebView* web, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (v->dead || v->popup_of == 0) return;
    WebKitWindowProperties* props = webkit_web_view_get_window_properties(web);
    GdkRectangle g{};
    webkit_window_properties_get_geometry(props, &g);
    GtkWindow* win = GTK_WINDOW(v->window);
    if (g.width > 0 && g.height > 0) gtk_window_resize(win, g.width, g.height);
    if (g.x != 0 || g.y != 0) gtk_window_move(win, g.x, g.y);
    if (v->options.visible) {
      gtk_widget_show(v->window);
      if (v->options.focus) gtk_window_present(win);
    } else if (v->options.render_hidden && !v->offscreen) {
      if (g.x != 0 || g.y != 0) v->wanted_position = Position{g.x, g.y};
      map_offscreen(v);
    }
  }

  // window.close() asks like the user's close button.
  static void on_web_close(WebKitWebView*, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (!v->dead) gtk_window_close(GTK_WINDOW(v->window));
  }

  static void on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (v->dead) return;
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        v->provisional = true;
        v->committed = false;
        break;
      case WEBKIT_LOAD_REDIRECTED:
        break;
      case WEBKIT_LOAD_COMMITTED: {
        v->provisional = false;
        v->committed = true;
        v->reported_uri = to_string(webkit_web_view_get_uri(web));
        if (auto hook = v->options.hooks.on_page_load) hook(v->label, v->reported_uri, PageLoadEvent::Started);
        break;
      }
      case WEBKIT_LOAD_FINISHED: {
        v->provisional = false;
        if (!v->committed) break;
        v->committed = false;
        v->reported_uri = to_string(webkit_web_view_get_uri(web));
        if (auto hook = v->options.hooks.on_page_load) hook(v->label, v->reported_uri, PageLoadEvent::Finished);
        break;
      }
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* failing_uri, GError* error,
                                 gpointer data) {
    auto* v = static_cast<View*>(data);
    if (v->dead) return TRUE;
    // A top-frame navigation to a scheme the engine cannot show (mailto:,
    // tel:, ...) never reaches a response; it is still the page's navigation.
    if (event == WEBKIT_LOAD_STARTED && error && g_strcmp0(failing_uri, webext::kGateRefusedUri) != 0 &&
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI)) {
      if (auto hook = v->options.hooks.on_navigation) hook(v->label, to_string(failing_uri), true);
    }
    // No engine error page: the window keeps what it showed.
    return TRUE;
  }

  static void on_uri_changed(WebKitWebView* web, GParamSpec*, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (v->dead || v->provisional) return;
    std::string uri = to_string(webkit_web_view_get_uri(web));
    if (uri == v->reported_uri) return;
    v->reported_uri = uri;
    if (auto hook = v->options.hooks.on_url_changed) hook(v->label, uri);
  }

  // Returning FALSE leaves the dialog to WebKit, which shows it in the view
  // and holds the page until it is answered.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* v = static_cast<View*>(data);
    const auto hook = v->options.hooks.on_script_dialog;
    if (!hook) return FALSE;
    if (!v->dead && hook(v->label)) return FALSE;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
        break;
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        break;
      default:  // alert: nothing to answer; prompt: no text set answers null
        break;
    }
    return TRUE;
  }

  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (g_strcmp0(webkit_user_message_get_name(message), webext::kGateOpen) == 0) {
      if (!v->dead) v->gate->open(message);
      return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), webext::kInvoke) != 0) return FALSE;
    v->shell->commands_.receive(message, v->label, v->dead);
    return TRUE;
  }

  static void on_evaluate_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::optional<std::string> out;
    if (reply) {
      GVariant* params = webkit_user_message_get_parameters(reply);
      if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(webext::kReplySignature))) {
        gboolean ok = FALSE;
        const char* json = nullptr;
        g_variant_get(params, "(b&s)", &ok, &json);
        if (ok) out = std::string(json);
      }
      g_object_unref(reply);
    } else {
      g_clear_error(&error);
    }
    call->done(std::move(out));
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (v->dead) return TRUE;
    WindowEvent ev{WindowEventKind::CloseRequested, v->label, false};
    if (auto hook = v->options.hooks.on_window_event) hook(ev);
    return ev.prevent_close || v->dead ? TRUE : FALSE;
  }

  static void fire_window_event(View* v, WindowEventKind kind) {
    if (v->dead) return;
    WindowEvent ev{kind, v->label, false};
    if (auto hook = v->options.hooks.on_window_event) hook(ev);
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    fire_window_event(static_cast<View*>(data), WindowEventKind::Focused);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    fire_window_event(static_cast<View*>(data), WindowEventKind::Unfocused);
    return FALSE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* v = static_cast<View*>(data);
    Position p{e->x, e->y};
    Size s{e->width, e->height};
    bool moved = v->last_position && *v->last_position != p;
    bool resized = v->last_size && *v->last_size != s;
    v->last_position = p;
    v->last_size = s;
    if (moved) fire_window_event(v, WindowEventKind::Moved);
    if (resized) fire_window_event(v, WindowEventKind::Resized);
    return FALSE;
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* v = static_cast<View*>(data);
    GtkShell* shell = v->shell;
    auto it = shell->views_.find(v->label);
    if (it == shell->views_.end() || it->second.get() != v) return;
    std::unique_ptr<View> owned = std::move(it->second);
    shell->views_.erase(it);
    v->dead = true;
    v->gate->close_all();
    g_signal_handlers_disconnect_by_data(v->web, v);
    g_signal_handlers_disconnect_by_data(v->window, v);
    // The page's web process ends with the last window that uses it: left to
    // itself it would stay while its page keeps the process busy (a script
    // that never returns does not see the page closed).
    const bool shared = std::any_of(shell->views_.begin(), shell->views_.end(), [v](const auto& entry) {
      return !entry.second->dead && entry.second->process_group == v->process_group;
    });
    if (!shared) webkit_web_view_terminate_web_process(v->web);
    // Reported from the loop, after whatever destroyed the window.
    queue_on_loop([owned = std::shared_ptr<View>(std::move(owned))] {
      WindowEvent ev{WindowEventKind::Destroyed, owned->label, false};
      if (auto hook = owned->options.hooks.on_window_event) hook(ev);
    });
    // The loop ends with the last window.
    if (shell->views_.empty()) shell->exit(0);
  }

  WebKitWebContext* context_;
  const std::thread::id ui_id_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> quit_{false};
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
  std::map<std::string, std::unique_ptr<View>> views_;
  gtk::CommandChannel commands_;
  std::vector<std::string> page_scripts_;
  std::mutex listeners_mutex_;
  std::map<std::string, std::vector<EventHandler>> listeners_;
  std::uint64_t next_popup_id_ = 1;
  std::uint64_t next_process_group_ = 1;
  std::optional<OpenPopup> open_popup_;

  // --- Navigation gate verdicts ---------------------------------------------------
  // The question of a web process about a request it is about to send, asked
  // over one of the view's gate channels (navigation_gate.cpp).
  bool gate_allows(View* v, webext::GateKind kind, const std::string& url) {
    if (v->dead) return false;
    auto hook = v->options.hooks.on_navigation;
    if (!hook) return true;
    if (kind == webext::GateKind::PlainHttp) {
      // A navigation the view has seen, in a view whose page is not itself
      // plain http: pages of secure or local origins cannot hold plain-http
      // frames, so it is the top frame that navigates. Anything else is left
      // to the response.
      auto it = std::find(v->navigation_actions.begin(), v->navigation_actions.end(), url);
      if (it == v->navigation_actions.end()) return true;
      v->navigation_actions.erase(it);
      const char* current = webkit_web_view_get_uri(v->web);
      if (current && g_str_has_prefix(current, "http:")) return true;
    } else if (kind != webext::GateKind::TopDocument) {
      return false;
    }
    bool allowed = hook(v->label, url, true);
    if (v->dead) return false;
    if (allowed) v->judged_before_request = url;
    return allowed;
  }
};

}  // namespace

std::unique_ptr<Shell> make_gtk_shell(std::string* error, const GtkShellOptions& options) {
  auto fail = [&](std::string why) -> std::unique_ptr<Shell> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  std::filesystem::path ext_dir = options.extension_dir;
  if (ext_dir.empty()) {
    auto exe = os::executable_path();
    if (!exe) return fail("cannot read the path of the running executable");
    ext_dir = exe->parent_path() / kExtensionFolder;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(ext_dir / kExtensionFile, ec)) {
    return fail("the web-process extension is missing: " + (ext_dir / kExtensionFile).string());
  }

  g_set_prgname("3vek");
  // The app runs on X11 (on a Wayland desktop through XWayland): its windows,
  // its one-app-per-display lock and its window class are X11's.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(std::string("3VEK needs an X11 display (XWayland on a Wayland desktop): ") +
                (display && *display ? std::string("cannot open the display '") + display + "'"
                                     : std::string("DISPLAY is not set")));
  }

  gtk::install_default_icons();

  std::filesystem::path data_dir = options.data_dir;
  if (data_dir.empty()) {
    if (auto d = os::data_dir()) data_dir = *d / "webview";
  }
  // A data folder that cannot be made (a file in its place, no permission)
  // would make every web process fail to start in its sandbox: the pages then
  // keep their data in memory only, and the user is told why.
  if (!data_dir.empty() && g_mkdir_with_parents(data_dir.c_str(), 0700) != 0) {
    const int why = errno;
    std::fprintf(stderr, "3VEK: the data folder %s cannot be used (%s); cookies and site data are kept only until "
                         "the app ends\n", data_dir.c_str(), g_strerror(why));
    data_dir.clear();
  }
  WebKitWebsiteDataManager* data =
      data_dir.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory", (data_dir / "cache").c_str(), nullptr);
  if (!data_dir.empty()) {
    // Cookies are kept in memory unless told otherwise; sign-ins should last.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 (data_dir / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_web_extensions_directory(context, ext_dir.c_str());
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  auto shell = std::make_unique<GtkShell>(context);
  return shell;
}

}  // namespace qv::shell
