// The WebKitGTK shell itself: its registrations, the main loop, building and
// destroying webviews, script evaluation and named events. Window geometry,
// the system browser, the engine's signals, navigation verdicts and the web
// context have files of their own (gtk_shell_impl.hpp lists them), as do page
// commands, the navigation gate's channels and the app's icon.
#include "platform/gtk/gtk_shell.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/gtk/app_icon.hpp"
#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/gtk/web_context.hpp"

namespace qv::shell::gtk {

namespace {

// --- Main-loop tasks ---------------------------------------------------------

struct Task {
  // Owned by the idle source it is attached to; free_task deletes it once the source is destroyed,
  // whether or not fn ran.
  std::function<void()> fn;
};

gboolean run_task(gpointer p) {
  static_cast<Task*>(p)->fn();
  // Returning G_SOURCE_REMOVE makes each queued function run once; the source is then destroyed
  // and free_task runs.
  return G_SOURCE_REMOVE;
}

void free_task(gpointer p) { delete static_cast<Task*>(p); }

}  // namespace

// Uses G_PRIORITY_DEFAULT instead of g_idle_add's idle priority, so queued work is dispatched
// alongside ordinary events rather than after them. Attaching to nullptr targets the default main
// context; after the unref, the context holds the only reference.
void queue_on_loop(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new Task{std::move(fn)}, free_task);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

GtkShell::~GtkShell() {
  // Gate channels are closed while the views and their webviews still exist; views_ itself is
  // destroyed after this body, and the context reference is released last.
  for (auto& [label, v] : views_) v->gate->close_all();
  g_object_unref(context_);
}

// --- Registration -------------------------------------------------------------

void GtkShell::register_scheme(const std::string& scheme, SchemeHandler handler) {
  // The entry belongs to WebKit from here: the destroy notify deletes it when the scheme
  // registration is dropped.
  auto* entry = new SchemeEntry{this, scheme, std::move(handler)};
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, entry,
                                         [](gpointer p) { delete static_cast<SchemeEntry*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Registered as secure and CORS-enabled, so pages served from the scheme are treated as secure
  // origins and may make cross-origin requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void GtkShell::set_command_handler(CommandPermit permit, CommandHandler handler) {
  commands_.set_handler(std::move(permit), std::move(handler));
}

// --- Loop ---------------------------------------------------------------------

int GtkShell::run(std::function<bool(Shell&)> setup) {
  // GTK was initialised on the thread that built the shell: it is the UI thread.
  require_ui_thread(__func__);
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Setup is queued instead of called, so it runs inside the running loop and may post, create
  // webviews or call exit. A false return aborts the process.
  queue_on_loop([this, setup = std::move(setup)] {
    if (setup && !setup(*this)) {
      std::fprintf(stderr, "3VEK: the setup hook failed\n");
      std::abort();
    }
  });
  g_main_loop_run(loop_);
  // Set once the loop has returned, so later post calls report false instead of queueing work that
  // would never run.
  quit_ = true;
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return exit_code_.load();
}

void GtkShell::exit(int code) {
  bool expected = false;
  // Only the first exit call takes effect. For example, after exit(2) then exit(0), run returns 2.
  if (!exit_requested_.compare_exchange_strong(expected, true)) return;
  exit_code_ = code;
  queue_on_loop([this] {
    // loop_ is read when the task runs, not when it is queued.
    if (loop_) g_main_loop_quit(loop_);
  });
}

bool GtkShell::post(std::function<void()> fn) {
  if (quit_) return false;
  queue_on_loop(std::move(fn));
  return true;
}

// --- Webviews -----------------------------------------------------------------

bool GtkShell::create_webview(WebviewOptions o, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  require_ui_thread(__func__);
  if (o.label.empty()) return fail("a webview needs a label");
  // count also finds entries marked dead, so the label of a destroyed view cannot be reused while
  // its entry remains in views_.
  if (views_.count(o.label)) return fail("a webview labelled '" + o.label + "' already exists");
  WebKitWebView* opener = nullptr;
  if (o.popup_of != 0) {
    // popup_of must name the new-window request currently open; its opener becomes the related
    // view of the popup.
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
  // An empty user_agent keeps the engine's default.
  if (!o.user_agent.empty()) webkit_settings_set_user_agent(settings, o.user_agent.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Page scripts go into every frame at document start. A script added with add_page_script
  // reaches only webviews built after the call.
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
      // Origins without "://" are skipped.
      auto scheme_end = origin.find("://");
      if (scheme_end == std::string::npos) continue;
      auto host_begin = scheme_end + 3;
      auto port = origin.find(':', host_begin);
      if (origin.find(']', host_begin) != std::string::npos) port = origin.find(':', origin.find(']', host_begin));
      patterns.push_back(origin.substr(0, port) + "/*");
    }
    std::vector<const char*> allow;
    // allow points into patterns and ends with nullptr, as the engine expects; patterns must
    // outlive the webkit_user_script_new call.
    for (const std::string& p : patterns) allow.push_back(p.c_str());
    allow.push_back(nullptr);
    WebKitUserScript* script = webkit_user_script_new(
        o.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        o.init_script_origins.empty() ? nullptr : allow.data(), nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // A popup is built from its opener's view through related-view, so it shares the opener's
  // context and web process. Any other view uses the shell's context.
  GObject* object = opener ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener,
                                                                "settings", settings, "user-content-manager",
                                                                content, nullptr))
                           : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                                "settings", settings, "user-content-manager",
                                                                content, nullptr));
  // The new view keeps its own references to settings and content; these are the creation
  // references.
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
  // A popup joins its opener's group; any other window starts a new one. For example, two top
  // windows get groups 1 and 2, and a popup of the first gets 1.
  v->process_group = opener_view ? opener_view->process_group : next_process_group_++;
  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(v->window);
  gtk_window_set_title(win, o.title.c_str());
  // A zero or negative requested size is clamped to 1.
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

  // Every handler receives the raw View pointer, which lives as long as the entry in views_.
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

  // These are copied before o is moved into v->options.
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
  // Popups are never shown here; on_ready_to_show handles them once their geometry is known.
  if (visible && v->popup_of == 0) {
    gtk_widget_show(v->window);
    if (focus) {
      gtk_window_present(win);
      gtk_widget_grab_focus(GTK_WIDGET(v->web));
    }
  }
  // The url option is ignored for popups.
  if (v->popup_of == 0 && !url.empty()) {
    // Marked provisional before the load starts, meaning a top-frame load is pending commit.
    v->provisional = true;
    webkit_web_view_load_uri(v->web, url.c_str());
  }
  return true;
}

std::vector<std::string> GtkShell::webview_labels() const {
  require_ui_thread(__func__);
  std::vector<std::string> out;
  for (const auto& [label, v] : views_) {
    if (!v->dead) out.push_back(label);
  }
  return out;
}

std::optional<std::string> GtkShell::current_url(const std::string& label) const {
  View* v = find(label, __func__);
  if (!v) return std::nullopt;
  // A view that has no URI yet yields an empty string, not nullopt.
  return to_string(webkit_web_view_get_uri(v->web));
}

bool GtkShell::navigate(const std::string& label, const std::string& url) {
  View* v = find(label, __func__);
  if (!v) return false;
  v->provisional = true;
  webkit_web_view_load_uri(v->web, url.c_str());
  return true;
}

bool GtkShell::evaluate(const std::string& label, const std::string& script,
                        std::function<void(std::optional<std::string>)> done) {
  View* v = find(label, __func__);
  if (!v) return false;
  // With no callback, the engine evaluates the script directly and discards the result.
  if (!done) {
    webkit_web_view_evaluate_javascript(v->web, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return true;
  }
  // Invalid UTF-8 returns false without calling done, since the message carries the script as a
  // GVariant string. The script goes to the web process as a user message; the EvalCall is passed
  // to on_evaluate_reply as its data.
  if (!g_utf8_validate(script.data(), static_cast<gssize>(script.size()), nullptr)) return false;
  WebKitUserMessage* message =
      webkit_user_message_new(webext::kEvaluate, g_variant_new(webext::kEvaluateSignature, script.c_str()));
  webkit_web_view_send_message_to_page(v->web, message, nullptr, on_evaluate_reply, new EvalCall{std::move(done)});
  return true;
}

bool GtkShell::destroy(const std::string& label) {
  require_ui_thread(__func__);
  auto it = views_.find(label);
  if (it == views_.end() || it->second->dead) return false;
  View* v = it->second.get();
  // Marked dead first, so find, webview_labels, find_by_web and the gate ignore the view at once.
  // Its entry stays in views_.
  v->dead = true;
  gtk_widget_hide(v->window);
  // The widget goes from the loop: a hook of this very view may be running.
  GtkWidget* window = v->window;
  // The extra reference keeps the window alive until the queued destroy, even if something else
  // destroys it in between.
  g_object_ref(window);
  queue_on_loop([window] {
    gtk_widget_destroy(window);
    g_object_unref(window);
  });
  return true;
}

// A window call from another thread ends the process, as the fake shell's
// does: GTK touched from a second thread corrupts it, and a quiet "not
// found" would hide the caller's bug behind a product word.
void GtkShell::require_ui_thread(const char* what) const {
  if (is_ui_thread()) return;
  std::fprintf(stderr, "3VEK: %s called off the UI thread\n", what);
  std::abort();
}

// Unknown and dead labels give nullptr alike. Calls from off the UI thread abort before the
// lookup.
View* GtkShell::find(const std::string& label, const char* what) const {
  require_ui_thread(what);
  auto it = views_.find(label);
  if (it == views_.end() || it->second->dead) return nullptr;
  return it->second.get();
}

View* GtkShell::find_by_web(WebKitWebView* web) const {
  for (const auto& [label, v] : views_) {
    if (v->web == web && !v->dead) return v.get();
  }
  return nullptr;
}

// --- Events -------------------------------------------------------------------

void GtkShell::listen(const std::string& event, EventHandler handler) {
  // The mutex lets listen and emit be called from any thread.
  std::lock_guard<std::mutex> g(listeners_mutex_);
  listeners_[event].push_back(std::move(handler));
}

void GtkShell::emit(const std::string& event, const std::string& payload_json) {
  std::vector<EventHandler> handlers;
  {
    std::lock_guard<std::mutex> g(listeners_mutex_);
    auto it = listeners_.find(event);
    // Handlers are copied under the lock and run after it is released, so a handler may call
    // listen without deadlocking.
    if (it != listeners_.end()) handlers = it->second;
  }
  // Each handler runs later on the loop, never inline. Once run has returned, post refuses and the
  // event is dropped.
  for (auto& h : handlers) post([h, payload_json] { h(payload_json); });
}

}  // namespace qv::shell::gtk

namespace qv::shell {

std::unique_ptr<Shell> make_gtk_shell(std::string* error, const GtkShellOptions& options) {
  auto fail = [&](std::string why) -> std::unique_ptr<Shell> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  std::string missing;
  // The extension folder is checked before GTK is touched, so a missing extension fails even
  // without a display.
  const std::optional<std::filesystem::path> ext_dir = gtk::extension_folder(options.extension_dir, &missing);
  if (!ext_dir) return fail(std::move(missing));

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
  // The shell takes the new web context and releases it in its destructor.
  return std::make_unique<gtk::GtkShell>(gtk::new_web_context(*ext_dir, options.data_dir));
}

}  // namespace qv::shell
