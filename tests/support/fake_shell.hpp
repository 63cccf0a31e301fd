#pragma once
// A webview shell for host tests. It runs its own "UI thread" (a task queue on
// a thread of its own, started at construction) that a test can pause and
// resume; it records every webview with its options and state, answers
// evaluated scripts through per-webview handlers, fires hooks on demand, runs
// page commands through the permit and handler like the real shell, serves
// scheme requests and can inject faults. Time comes from a ManualClock unless
// another clock is given.
//
// [UI] methods of Shell must be called on the fake's UI thread, as with the
// real shell; a call from another thread is reported on stderr and aborts
// (set_strict_ui_thread(false) turns that into a counted violation). The test
// accessors below (webview_state, fire_*, invoke, ...) are safe from any
// thread; fire_*, invoke and request_scheme run their work on the UI thread and
// wait for it, so they must not be called while the UI thread is paused.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.hpp"

namespace qv::shell {

// A clock that moves only when a test advances it. Waits through
// Clock::wait_until end as soon as the clock passes their deadline.
class ManualClock final : public Clock {
 public:
  // Steady time starts at the real steady clock's current instant; wall time at
  // `wall_start_ms` (2023-11-14T22:13:20Z by default).
  explicit ManualClock(std::int64_t wall_start_ms = 1'700'000'000'000);
  SteadyTime steady_now() const override;
  std::int64_t wall_now_ms() const override;
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                  const std::function<bool()>& pred) const override;

  // Moves steady and wall time forward together and wakes every waiter.
  void advance(std::chrono::milliseconds d);
  // Sets the wall clock alone (it may go backwards or before 1970).
  void set_wall_ms(std::int64_t ms);

  // A thread blocked in wait_until: the condition it waits on, its deadline
  // and the latest steady time at which it found its predicate false.
  struct Waiter {
    const std::condition_variable* cv;
    SteadyTime deadline;
    SteadyTime seen;
  };
  // Blocks in real time (at most `limit`, a bound only a broken test reaches)
  // until a waiter matches `match` and has looked at the clock's current time;
  // answers whether one did. Tests use it to know that a thread is parked on
  // the clock before they advance it, or that it stayed parked after a step.
  bool await_waiter(const std::function<bool(const Waiter&)>& match,
                    std::chrono::milliseconds limit = std::chrono::minutes(2)) const;
  // The same for `count` such waiters at once.
  bool await_waiters(std::size_t count, const std::function<bool(const Waiter&)>& match,
                     std::chrono::milliseconds limit = std::chrono::minutes(2)) const;
  // A waiter on `cv` (any deadline).
  bool await_waiter_on(const std::condition_variable& cv,
                       std::chrono::milliseconds limit = std::chrono::minutes(2)) const;
  // A waiter whose deadline is exactly `deadline`.
  bool await_waiter_until(SteadyTime deadline, std::chrono::milliseconds limit = std::chrono::minutes(2)) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable waiters_changed_;
  mutable std::list<Waiter> waiters_;
  SteadyTime steady_;
  std::int64_t wall_ms_;
};

// What the fake knows about one webview (a copy; see FakeShell::webview_state).
struct FakeWebviewState {
  WebviewOptions options;  // as created (hooks included)
  std::string url;
  std::string title;
  bool visible = false;
  bool focused = false;
  Position position;  // physical pixels, outer
  Size inner_size;    // physical pixels
  std::vector<std::string> navigations;  // navigate() targets, in order
  std::vector<std::string> scripts;      // evaluate() scripts, in order
  bool adopted_as_popup = false;         // handed to its opener as the popup
};

// The result of an invoked page command: resolved (ok) or rejected, with JSON.
struct CommandResult {
  bool ok = false;
  std::string json;
};

enum class Fault {
  Post,          // post() answers false
  Create,        // create_webview fails
  Destroy,       // destroy refused
  Navigate,      // navigate answers false
  Evaluate,      // evaluate answers false
  Show,
  Hide,
  Focus,
  SetTitle,
  SetPosition,
  SetSize,
  Query,         // outer/inner geometry, scale factor and monitor answer nullopt
  OpenBrowser,   // open_in_system_browser answers false
};

// When the fake reports a destroyed window to its window-event hook.
enum class DestroyedReport {
  Immediately,  // from the loop, right after the destroy call (the default)
  Held,         // kept until release_destroyed_reports()
  Never,        // dropped
};

class FakeShell final : public Shell {
 public:
  using ScriptHandler = std::function<std::optional<std::string>(const std::string& script)>;

  FakeShell();                      // uses its own ManualClock
  explicit FakeShell(Clock& clock);  // uses `clock` (must outlive the shell)
  ~FakeShell() override;
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  // --- Shell ----------------------------------------------------------------
  void register_scheme(const std::string& scheme, SchemeHandler handler) override;
  void set_command_handler(CommandPermit permit, CommandHandler handler) override;
  void add_page_script(const std::string& script) override;
  int run(std::function<bool(Shell&)> setup) override;
  void exit(int code) override;
  bool post(std::function<void()> fn) override;
  bool is_ui_thread() const override;
  Clock& clock() override;

  bool create_webview(WebviewOptions options, std::string* error) override;
  bool has_webview(const std::string& label) const override;
  std::vector<std::string> webview_labels() const override;
  std::optional<std::string> current_url(const std::string& label) const override;
  bool navigate(const std::string& label, const std::string& url) override;
  bool evaluate(const std::string& label, const std::string& script,
                std::function<void(std::optional<std::string>)> done) override;
  bool show(const std::string& label) override;
  bool hide(const std::string& label) override;
  bool focus(const std::string& label) override;
  bool set_title(const std::string& label, const std::string& title) override;
  bool set_position(const std::string& label, Position p) override;
  bool set_size(const std::string& label, Size s) override;
  bool destroy(const std::string& label) override;
  std::optional<std::string> title(const std::string& label) const override;
  std::optional<bool> is_visible(const std::string& label) const override;
  std::optional<Position> outer_position(const std::string& label) const override;
  std::optional<Size> outer_size(const std::string& label) const override;
  std::optional<Size> inner_size(const std::string& label) const override;
  std::optional<double> scale_factor(const std::string& label) const override;
  std::optional<Monitor> current_monitor(const std::string& label) const override;

  void listen(const std::string& event, EventHandler handler) override;
  void emit(const std::string& event, const std::string& payload_json) override;
  bool open_in_system_browser(const std::string& url) override;

  // --- Test control: the UI thread -----------------------------------------
  // Pause: the UI thread finishes its current task and takes no more until
  // resume(). Posting still queues.
  void pause();
  void resume();
  // Runs `fn` on the UI thread and waits for it (inline on the UI thread).
  void run_on_ui(const std::function<void()>& fn);
  // Waits until the queue is empty and no task runs (not while paused).
  void wait_idle();
  std::size_t pending_tasks() const;

  // --- Test control: configuration -----------------------------------------
  ManualClock& manual_clock();  // the own clock (also when another clock is used)
  void set_fault(Fault fault, bool on, const std::string& label = "");  // "" = every webview
  // Navigations (navigate() and creation with a URL) run the navigation hook
  // and then the page-load hook (Started, Finished) on the UI thread. On by
  // default; off: a navigation only records its target.
  void set_auto_load(bool on);
  void set_script_handler(const std::string& label, ScriptHandler handler);
  void set_default_script_handler(ScriptHandler handler);
  void set_frame(Size frame);            // outer minus inner; default 0 x 0
  void set_scale(double scale_factor);   // default 1
  void set_monitors(std::vector<Monitor> monitors);  // default one 1920 x 1080 at the origin
  void set_strict_ui_thread(bool strict);
  void set_destroyed_report(DestroyedReport mode);
  // Fires the held destroyed reports (in destruction order) and answers how
  // many there were.
  std::size_t release_destroyed_reports();
  // While held, each geometry query (outer position and size, inner size,
  // scale factor, monitor) keeps the UI thread inside it until release.
  void hold_queries();
  void release_queries();
  // Waits in real time (at most `limit`) until a geometry query is held.
  bool await_held_query(std::chrono::milliseconds limit = std::chrono::minutes(2)) const;
  // A setup returning false aborts like the real shell unless turned off; run()
  // then answers -1.
  void set_setup_failure_aborts(bool aborts);

  // --- Test control: observing ---------------------------------------------
  std::optional<FakeWebviewState> webview_state(const std::string& label) const;
  std::vector<std::string> labels() const;  // thread-safe webview_labels()
  std::vector<std::string> created_labels() const;   // every creation, in order
  std::vector<std::string> destroyed_labels() const;  // every destruction, in order
  std::vector<std::string> opened_in_browser() const;
  std::vector<std::pair<std::string, std::string>> emitted_events() const;
  std::vector<std::string> page_scripts() const;
  std::optional<int> exit_code() const;
  int ui_thread_violations() const;

  // --- Test control: firing what the engine would ----------------------------
  // Each runs the hook on the UI thread and waits. Without a hook the
  // navigation is allowed and the new window denied.
  bool fire_navigation(const std::string& label, const std::string& url, bool is_main_frame = true);
  // Started also makes `url` the webview's current URL.
  void fire_page_load(const std::string& label, const std::string& url, PageLoadEvent event);
  void fire_url_changed(const std::string& label, const std::string& url);
  // Fills in popup_id, runs the opener's new-window hook and acts on the answer
  // like the real shell (CreateChild builds the child; UseCreated marks the
  // webview adopted when it was built for this request).
  NewWindowResponse fire_new_window(NewWindowRequest request);
  // CloseRequested not prevented destroys the window, as a user close would.
  WindowEvent fire_window_event(const std::string& label, WindowEventKind kind);
  // A page command from the frame `frame_url` of webview `webview`.
  std::future<CommandResult> invoke(const std::string& window, const std::string& webview,
                                    const std::string& frame_url, bool is_main_frame,
                                    const std::string& command, const std::string& payload_json);
  // A request to the scheme of `url`; nullopt when no handler is registered.
  std::optional<SchemeResponse> request_scheme(const std::string& url, const std::string& webview_label = "",
                                               const std::string& method = "GET");

 private:
  struct View {
    FakeWebviewState state;
    std::uint64_t popup_of = 0;
  };

  void ui_loop();
  void check_ui(const char* what) const;
  bool fault(Fault f, const std::string& label) const;
  void load(const std::string& label, const std::string& url);
  void fire_destroyed(const std::string& label);
  void query_pause() const;
  template <typename F>
  auto on_ui(F&& f) -> decltype(f());

  ManualClock own_clock_;
  Clock* clock_;

  // UI thread
  mutable std::mutex qm_;
  std::condition_variable qcv_;
  std::deque<std::function<void()>> queue_;
  bool paused_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread ui_;
  std::thread::id ui_id_;

  // run()/exit()
  mutable std::mutex em_;
  std::condition_variable ecv_;
  std::optional<int> exit_code_;

  // records
  mutable std::mutex m_;
  std::map<std::string, View> views_;
  std::vector<std::string> created_, destroyed_, browser_;
  std::vector<std::pair<std::string, std::string>> emitted_;
  std::map<std::string, SchemeHandler> schemes_;
  std::vector<std::string> page_scripts_;
  std::map<std::string, std::vector<EventHandler>> listeners_;
  CommandPermit permit_;
  CommandHandler handler_;
  std::map<std::string, ScriptHandler> script_handlers_;
  ScriptHandler default_script_handler_;
  std::set<std::pair<Fault, std::string>> faults_;
  bool auto_load_ = true;
  Size frame_{0, 0};
  double scale_ = 1.0;
  std::vector<Monitor> monitors_{Monitor{{0, 0}, {1920, 1080}, 1.0}};
  bool strict_ui_ = true;
  bool setup_failure_aborts_ = true;
  mutable int violations_ = 0;
  std::uint64_t next_popup_id_ = 1;
  DestroyedReport destroyed_report_ = DestroyedReport::Immediately;
  std::vector<std::function<void()>> held_destroyed_;
  mutable std::mutex hm_;
  mutable std::condition_variable hcv_;
  bool hold_queries_ = false;
  mutable int held_queries_ = 0;
  std::optional<std::uint64_t> open_popup_request_;
};

}  // namespace qv::shell
