#pragma once
// The webview-shell layer: windows with one webview each, addressed by label,
// custom URI schemes, page commands stamped with the sending frame, named
// events, UI-thread dispatch and the system browser. Two implementations: the
// WebKitGTK backend (platform/gtk) used by the app and the fake shell of the
// tests (tests/support/fake_shell) used by host tests.
//
// Threading (the app's threads: src/THREADS.md): every method marked [UI]
// must be called on the UI thread, and a call from another thread ends the
// process; the others are safe from any thread. Hooks and scheme handlers run
// on the UI thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"

namespace qv::shell {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};

struct Monitor {
  Position position;
  Size size;
  double scale_factor = 1.0;
};

enum class PageLoadEvent { Started, Finished };

// A request to open a new window (window.open, target=_blank).
struct NewWindowRequest {
  std::string opener_label;  // the webview that asked
  std::string url;           // may be empty ("about:blank")
  std::optional<Position> position;
  std::optional<Size> size;
  // Identifies this request while its hook runs: a webview created during the
  // hook with WebviewOptions::popup_of set to it becomes the page's popup when
  // the hook answers UseCreated.
  std::uint64_t popup_id = 0;
};

enum class NewWindowDecision {
  Deny,         // the page gets null / nothing opens
  CreateChild,  // the shell creates a child window labelled `child_label`
  UseCreated,   // the webview `child_label`, created during the hook with
                // popup_of = the request's popup_id, becomes the popup
};

struct NewWindowResponse {
  NewWindowDecision decision = NewWindowDecision::Deny;
  std::string child_label;      // for CreateChild
  std::string child_title;      // for CreateChild
  bool child_visible = false;   // for CreateChild
  std::string child_init_script;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  std::string label;
  // For CloseRequested: set to true to keep the window open.
  bool prevent_close = false;
};

struct WebviewHooks {
  // Every navigation of the top frame (is_main_frame) and of subframes. Return
  // false to refuse it.
  std::function<bool(const std::string& label, const std::string& url, bool is_main_frame)> on_navigation;
  std::function<NewWindowResponse(const NewWindowRequest&)> on_new_window;
  // Top-frame loads only.
  std::function<void(const std::string& label, const std::string& url, PageLoadEvent)> on_page_load;
  // The top frame's URL changed without a load (history.pushState and the like).
  std::function<void(const std::string& label, const std::string& url)> on_url_changed;
  std::function<void(WindowEvent&)> on_window_event;
  // A script dialog of any frame (alert, confirm, prompt, a leave-page
  // confirm). True shows it to the person, who answers it. False answers it at
  // once, as an unattended browser does: alert returns, confirm answers false,
  // prompt answers null, and a leave-page confirm lets the page go. Without
  // this hook every dialog is shown.
  std::function<bool(const std::string& label)> on_script_dialog;
};

struct WebviewOptions {
  std::string label;
  std::string url;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_size;
  std::optional<Position> position;
  bool visible = true;
  bool focus = true;
  // A window that is not shown still renders as a shown one does: its pages
  // get their viewport, full-rate timers and animation frames and see
  // themselves visible. It is kept out of sight (and out of the taskbar)
  // instead of unmapped, also after hide(). Its pages are composited on the
  // CPU, which keeps the memory of its web process low.
  bool render_hidden = false;
  std::string user_agent;   // empty: the engine's default
  std::string init_script;  // runs in the top frame before any page script
  // When not empty: the init script runs only in pages of these origins
  // (exact serialisations, "https://host[:port]").
  std::vector<std::string> init_script_origins;
  WebviewHooks hooks;
  // Non-zero only inside a new-window hook: build this webview as the popup of
  // that request (it shares the opener's session and receives its content).
  std::uint64_t popup_of = 0;
};

// The options of the child window that a CreateChild answer to the new-window
// request `popup_id` asks for (the popup's geometry is the backend's to add).
inline WebviewOptions child_window_options(const NewWindowResponse& response, std::uint64_t popup_id) {
  WebviewOptions o;
  o.label = response.child_label;
  o.title = response.child_title;
  o.visible = response.child_visible;
  o.init_script = response.child_init_script;
  o.popup_of = popup_id;
  return o;
}

// A request to a custom URI scheme.
struct SchemeRequest {
  std::string scheme;
  std::string url;
  std::string method;  // "GET" for top-level loads
  std::string webview_label;
};

struct SchemeResponse {
  int status = 404;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// The answer to one page command. Exactly one of resolve/reject takes effect;
// later calls are ignored. Callable from any thread.
class CommandResponder {
 public:
  virtual ~CommandResponder() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string json) = 0;
};

// One call of `invoke(command, args)` from a page. The shell fills in the
// window, the webview and the URL of the frame that sent it; a call from a
// subframe has is_main_frame false and carries that subframe's URL.
struct CommandCall {
  std::string command;
  std::string payload_json;  // the args object as JSON text
  std::string window_label;
  std::string webview_label;
  std::string frame_url;
  bool is_main_frame = false;
  std::shared_ptr<CommandResponder> responder;
};

// Decides before any handler runs whether a call may reach native code. A
// refused call is rejected by the shell itself.
using CommandPermit = std::function<bool(const CommandCall&)>;

// The JSON text a refused call is rejected with: the page's promise rejects
// with the string "command not allowed".
inline constexpr const char* kCommandRefusedJson = "\"command not allowed\"";
using CommandHandler = std::function<void(CommandCall)>;
using EventHandler = std::function<void(const std::string& payload_json)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // --- Registration, before run() -------------------------------------------
  virtual void register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
  virtual void set_command_handler(CommandPermit permit, CommandHandler handler) = 0;
  // A script of the shell's own page plumbing (such as opener_link_script())
  // that runs at document start in every frame of every webview created
  // afterwards, in the pages' own world.
  virtual void add_page_script(const std::string& script) { (void)script; }

  // Runs the UI loop on the calling thread; `setup` runs on it once the loop
  // has started. Returns the loop's exit code. A setup returning false aborts
  // the process (setup failures are fatal).
  virtual int run(std::function<bool(Shell&)> setup) = 0;
  // Ends the loop with `code`. Any thread.
  virtual void exit(int code) = 0;

  // --- Dispatch --------------------------------------------------------------
  // Posts `fn` to the UI thread. False when the loop is gone or the post failed.
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool is_ui_thread() const = 0;
  virtual Clock& clock() = 0;

  // --- Windows and webviews [UI] --------------------------------------------
  virtual bool create_webview(WebviewOptions options, std::string* error) = 0;
  virtual bool has_webview(const std::string& label) const = 0;
  virtual std::vector<std::string> webview_labels() const = 0;
  virtual std::optional<std::string> current_url(const std::string& label) const = 0;
  virtual bool navigate(const std::string& label, const std::string& url) = 0;
  // Evaluates `script` in the top frame. `done` (optional) runs on the UI
  // thread with the JSON text of the completion value, or nullopt when the
  // evaluation failed, threw, or its value is not JSON.
  virtual bool evaluate(const std::string& label, const std::string& script,
                        std::function<void(std::optional<std::string>)> done) = 0;
  virtual bool show(const std::string& label) = 0;
  virtual bool hide(const std::string& label) = 0;
  virtual bool focus(const std::string& label) = 0;
  virtual bool set_title(const std::string& label, const std::string& title) = 0;
  virtual bool set_position(const std::string& label, Position p) = 0;
  virtual bool set_size(const std::string& label, Size s) = 0;
  virtual bool destroy(const std::string& label) = 0;
  virtual std::optional<std::string> title(const std::string& label) const = 0;
  virtual std::optional<bool> is_visible(const std::string& label) const = 0;
  virtual std::optional<Position> outer_position(const std::string& label) const = 0;
  virtual std::optional<Size> outer_size(const std::string& label) const = 0;
  virtual std::optional<Size> inner_size(const std::string& label) const = 0;
  virtual std::optional<double> scale_factor(const std::string& label) const = 0;
  virtual std::optional<Monitor> current_monitor(const std::string& label) const = 0;

  // --- Events and the system browser ----------------------------------------
  virtual void listen(const std::string& event, EventHandler handler) = 0;
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  virtual bool open_in_system_browser(const std::string& url) = 0;
};

// Runs `fn` on the UI thread and waits for its result until `deadline`. On the
// UI thread it runs inline (never posts to itself and waits). nullopt when the
// post failed or the deadline passed first.
template <typename T>
std::optional<T> call_on_ui(Shell& shell, std::function<T()> fn, Clock::SteadyTime deadline);

}  // namespace qv::shell

#include "platform/shell_inl.hpp"
