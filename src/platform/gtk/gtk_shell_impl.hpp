#pragma once
// The WebKitGTK shell's own types, shared by the files that implement it
// (platform/gtk only; the app reaches the shell through gtk_shell.hpp):
//  - gtk_shell.cpp: registration, the loop, building and destroying webviews,
//    script evaluation, events, and make_gtk_shell;
//  - window_geometry.cpp: window operations, positions, sizes and monitors;
//  - system_browser.cpp: the launch of the URL's default handler;
//  - view_signals.cpp: the engine's and the window's signals, popups included;
//  - navigation_verdicts.cpp: whether a navigation may go, asked before its
//    request (the navigation gate) and at its response;
//  - web_context.cpp: the extension folder, the data folder, cookies and the
//    web context.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/command_channel.hpp"
#include "platform/gtk/navigation_gate.hpp"
#include "platform/gtk/webext/protocol.hpp"
#include "platform/shell.hpp"

namespace qv::shell::gtk {

// Queues `fn` on the default main context (never runs it inline).
void queue_on_loop(std::function<void()> fn);

inline std::string to_string(const char* s) { return s ? std::string(s) : std::string(); }

inline int scaled(double v, double k) { return static_cast<int>(std::lround(v * k)); }
inline int unscaled(double v, double k) { return static_cast<int>(std::lround(v / (k > 0 ? k : 1.0))); }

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
  std::unique_ptr<NavigationGate> gate;  // its pages' navigation gate channels
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(WebKitWebContext* context)
      : context_(context), ui_id_(std::this_thread::get_id()), commands_(*this) {}
  ~GtkShell() override;

  // --- Registration ----------------------------------------------------------
  void register_scheme(const std::string& scheme, SchemeHandler handler) override;
  void set_command_handler(CommandPermit permit, CommandHandler handler) override;
  void add_page_script(const std::string& script) override { page_scripts_.push_back(script); }

  // --- Loop -------------------------------------------------------------------
  int run(std::function<bool(Shell&)> setup) override;
  void exit(int code) override;
  bool post(std::function<void()> fn) override;
  bool is_ui_thread() const override { return std::this_thread::get_id() == ui_id_; }
  Clock& clock() override { return system_clock(); }

  // --- Webviews (gtk_shell.cpp) -----------------------------------------------
  bool create_webview(WebviewOptions o, std::string* error) override;
  bool has_webview(const std::string& label) const override { return find(label, __func__) != nullptr; }
  std::vector<std::string> webview_labels() const override;
  std::optional<std::string> current_url(const std::string& label) const override;
  bool navigate(const std::string& label, const std::string& url) override;
  bool evaluate(const std::string& label, const std::string& script,
                std::function<void(std::optional<std::string>)> done) override;
  bool destroy(const std::string& label) override;

  // --- Window operations and geometry (window_geometry.cpp) -------------------
  bool show(const std::string& label) override;
  bool hide(const std::string& label) override;
  bool focus(const std::string& label) override;
  bool set_title(const std::string& label, const std::string& title) override;
  bool set_position(const std::string& label, Position p) override;
  bool set_size(const std::string& label, Size s) override;
  std::optional<std::string> title(const std::string& label) const override;
  std::optional<bool> is_visible(const std::string& label) const override;
  std::optional<Position> outer_position(const std::string& label) const override;
  std::optional<Size> outer_size(const std::string& label) const override;
  std::optional<Size> inner_size(const std::string& label) const override;
  std::optional<double> scale_factor(const std::string& label) const override;
  std::optional<Monitor> current_monitor(const std::string& label) const override;

  // --- Events -----------------------------------------------------------------
  void listen(const std::string& event, EventHandler handler) override;
  void emit(const std::string& event, const std::string& payload_json) override;

  // --- The system browser (system_browser.cpp) --------------------------------
  // The default handler of the URL's scheme, started the way the desktop
  // starts it, with the user's own umask (the app keeps a stricter one for
  // its files).
  bool open_in_system_browser(const std::string& url) override;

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

  // The window's outer frame in GTK's units: its frame extents once it is
  // mapped, before that GTK's own position and size.
  static GdkRectangle outer_frame(const View* v);
  // Keeps a render_hidden window mapped (so its pages keep rendering at full
  // rate) but out of sight, out of the taskbar and without the focus.
  static void map_offscreen(View* v);
  static void bring_on_screen(View* v);
  static double scale(const View* v) { return std::max(1, gtk_widget_get_scale_factor(v->window)); }

  // A window call from another thread ends the process, as the fake shell's
  // does: GTK touched from a second thread corrupts it, and a quiet "not
  // found" would hide the caller's bug behind a product word.
  void require_ui_thread(const char* what) const;
  View* find(const std::string& label, const char* what) const;
  View* find_by_web(WebKitWebView* web) const;

  // --- Signal handlers (view_signals.cpp) -------------------------------------
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static GtkWidget* on_create(WebKitWebView* web, WebKitNavigationAction* action, gpointer data);
  // A popup's requested geometry is known now.
  static void on_ready_to_show(WebKitWebView* web, gpointer data);
  // window.close() asks like the user's close button.
  static void on_web_close(WebKitWebView*, gpointer data);
  static void on_load_changed(WebKitWebView* web, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* failing_uri, GError* error,
                                 gpointer data);
  static void on_uri_changed(WebKitWebView* web, GParamSpec*, gpointer data);
  // Returning FALSE leaves the dialog to WebKit, which shows it in the view
  // and holds the page until it is answered.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data);
  static void on_evaluate_reply(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static void fire_window_event(View* v, WindowEventKind kind);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data);
  static void on_window_destroy(GtkWidget*, gpointer data);

  // --- Navigation verdicts (navigation_verdicts.cpp) --------------------------
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  // The question of a web process about a request it is about to send, asked
  // over one of the view's gate channels (navigation_gate.cpp).
  bool gate_allows(View* v, webext::GateKind kind, const std::string& url);

  WebKitWebContext* context_;
  const std::thread::id ui_id_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> quit_{false};
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
  std::map<std::string, std::unique_ptr<View>> views_;
  CommandChannel commands_;
  std::vector<std::string> page_scripts_;
  std::mutex listeners_mutex_;
  std::map<std::string, std::vector<EventHandler>> listeners_;
  std::uint64_t next_popup_id_ = 1;
  std::uint64_t next_process_group_ = 1;
  std::optional<OpenPopup> open_popup_;
};

}  // namespace qv::shell::gtk
