#include "support/fake_shell.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qv::shell {

// ---------------------------------------------------------------------------
// ManualClock

ManualClock::ManualClock(std::int64_t wall_start_ms)
    : steady_(std::chrono::steady_clock::now()), wall_ms_(wall_start_ms) {}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard<std::mutex> g(m_);
  return steady_;
}

std::int64_t ManualClock::wall_now_ms() const {
  std::lock_guard<std::mutex> g(m_);
  return wall_ms_;
}

bool ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                             const std::function<bool()>& pred) const {
  if (pred()) return true;
  std::list<Waiter>::iterator self;
  {
    std::lock_guard<std::mutex> g(m_);
    self = waiters_.insert(waiters_.end(), Waiter{&cv, deadline, SteadyTime::min()});
  }
  bool answer = false;
  for (;;) {
    SteadyTime now;
    {
      std::lock_guard<std::mutex> g(m_);
      now = steady_;
      if (now < deadline && self->seen != now) {
        self->seen = now;
        waiters_changed_.notify_all();
      }
    }
    if (now >= deadline) {
      answer = pred();
      break;
    }
    // advance() wakes `cv`; the short slice covers a step that lands between
    // the look at the clock and the wait.
    cv.wait_for(lock, std::chrono::milliseconds(1));
    if (pred()) {
      answer = true;
      break;
    }
  }
  std::lock_guard<std::mutex> g(m_);
  waiters_.erase(self);
  return answer;
}

void ManualClock::advance(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> g(m_);
  steady_ += d;
  wall_ms_ += d.count();
  // Each waiter is still inside wait_until while it is listed, so its
  // condition variable is alive.
  for (const Waiter& w : waiters_) const_cast<std::condition_variable*>(w.cv)->notify_all();
}

bool ManualClock::await_waiter(const std::function<bool(const Waiter&)>& match,
                               std::chrono::milliseconds limit) const {
  return await_waiters(1, match, limit);
}

bool ManualClock::await_waiters(std::size_t count, const std::function<bool(const Waiter&)>& match,
                                std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(m_);
  return waiters_changed_.wait_for(l, limit, [&] {
    std::size_t found = 0;
    for (const Waiter& w : waiters_) {
      if (w.seen == steady_ && match(w)) ++found;
    }
    return found >= count;
  });
}

bool ManualClock::await_waiter_on(const std::condition_variable& cv, std::chrono::milliseconds limit) const {
  return await_waiter([&cv](const Waiter& w) { return w.cv == &cv; }, limit);
}

bool ManualClock::await_waiter_until(SteadyTime deadline, std::chrono::milliseconds limit) const {
  return await_waiter([deadline](const Waiter& w) { return w.deadline == deadline; }, limit);
}

void ManualClock::set_wall_ms(std::int64_t ms) {
  std::lock_guard<std::mutex> g(m_);
  wall_ms_ = ms;
}

// ---------------------------------------------------------------------------
// FakeShell: UI thread

namespace {

class PromiseResponder final : public CommandResponder {
 public:
  explicit PromiseResponder(std::promise<CommandResult> p) : promise_(std::move(p)) {}
  void resolve(std::string json) override { settle(true, std::move(json)); }
  void reject(std::string json) override { settle(false, std::move(json)); }

 private:
  void settle(bool ok, std::string json) {
    std::lock_guard<std::mutex> g(m_);
    if (done_) return;
    done_ = true;
    promise_.set_value(CommandResult{ok, std::move(json)});
  }
  std::mutex m_;
  bool done_ = false;
  std::promise<CommandResult> promise_;
};

Size scaled(Size s, double k) {
  return Size{static_cast<int>(std::lround(s.width * k)), static_cast<int>(std::lround(s.height * k))};
}

}  // namespace

FakeShell::FakeShell() : FakeShell(own_clock_) {}

FakeShell::FakeShell(Clock& clock) : clock_(&clock) {
  ui_ = std::thread([this] { ui_loop(); });
  ui_id_ = ui_.get_id();
}

FakeShell::~FakeShell() {
  {
    std::lock_guard<std::mutex> g(qm_);
    stopping_ = true;
    queue_.clear();
  }
  qcv_.notify_all();
  if (ui_.joinable()) {
    if (std::this_thread::get_id() == ui_id_) {
      ui_.detach();
    } else {
      ui_.join();
    }
  }
}

void FakeShell::ui_loop() {
  std::unique_lock<std::mutex> l(qm_);
  for (;;) {
    qcv_.wait(l, [&] { return stopping_ || (!paused_ && !queue_.empty()); });
    if (stopping_) break;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    l.unlock();
    fn();
    fn = nullptr;  // release captures off the lock
    l.lock();
    busy_ = false;
    qcv_.notify_all();
  }
}

bool FakeShell::post(std::function<void()> fn) {
  if (fault(Fault::Post, "")) return false;
  std::lock_guard<std::mutex> g(qm_);
  if (stopping_) return false;
  queue_.push_back(std::move(fn));
  qcv_.notify_all();
  return true;
}

bool FakeShell::is_ui_thread() const { return std::this_thread::get_id() == ui_id_; }

Clock& FakeShell::clock() { return *clock_; }

template <typename F>
auto FakeShell::on_ui(F&& f) -> decltype(f()) {
  using R = decltype(f());
  if (is_ui_thread()) return f();
  std::packaged_task<R()> task(std::forward<F>(f));
  auto fut = task.get_future();
  {
    std::lock_guard<std::mutex> g(qm_);
    queue_.push_back([&task] { task(); });
    qcv_.notify_all();
  }
  return fut.get();
}

void FakeShell::run_on_ui(const std::function<void()>& fn) {
  on_ui([&] { fn(); });
}

void FakeShell::pause() {
  std::lock_guard<std::mutex> g(qm_);
  paused_ = true;
}

void FakeShell::resume() {
  std::lock_guard<std::mutex> g(qm_);
  paused_ = false;
  qcv_.notify_all();
}

void FakeShell::wait_idle() {
  std::unique_lock<std::mutex> l(qm_);
  qcv_.wait(l, [&] { return stopping_ || (queue_.empty() && !busy_); });
}

std::size_t FakeShell::pending_tasks() const {
  std::lock_guard<std::mutex> g(qm_);
  return queue_.size();
}

int FakeShell::run(std::function<bool(Shell&)> setup) {
  {
    std::lock_guard<std::mutex> g(em_);
    exit_code_.reset();
  }
  bool ok = on_ui([&] { return setup ? setup(*this) : true; });
  if (!ok) {
    if (setup_failure_aborts_) {
      std::fprintf(stderr, "FakeShell: setup failed\n");
      std::abort();
    }
    return -1;
  }
  std::unique_lock<std::mutex> l(em_);
  ecv_.wait(l, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

void FakeShell::exit(int code) {
  std::lock_guard<std::mutex> g(em_);
  if (!exit_code_) exit_code_ = code;
  ecv_.notify_all();
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard<std::mutex> g(em_);
  return exit_code_;
}

// ---------------------------------------------------------------------------
// Configuration

void FakeShell::check_ui(const char* what) const {
  if (is_ui_thread()) return;
  std::lock_guard<std::mutex> g(m_);
  ++violations_;
  if (strict_ui_) {
    std::fprintf(stderr, "FakeShell: %s called off the UI thread\n", what);
    std::abort();
  }
}

bool FakeShell::fault(Fault f, const std::string& label) const {
  std::lock_guard<std::mutex> g(m_);
  return faults_.count({f, ""}) > 0 || (!label.empty() && faults_.count({f, label}) > 0);
}

ManualClock& FakeShell::manual_clock() { return own_clock_; }

void FakeShell::set_destroyed_report(DestroyedReport mode) {
  std::lock_guard<std::mutex> g(m_);
  destroyed_report_ = mode;
}

std::size_t FakeShell::release_destroyed_reports() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard<std::mutex> g(m_);
    held.swap(held_destroyed_);
  }
  std::lock_guard<std::mutex> q(qm_);
  for (auto& report : held) queue_.push_back(std::move(report));
  qcv_.notify_all();
  return held.size();
}

void FakeShell::hold_queries() {
  std::lock_guard<std::mutex> g(hm_);
  hold_queries_ = true;
}

void FakeShell::release_queries() {
  {
    std::lock_guard<std::mutex> g(hm_);
    hold_queries_ = false;
  }
  hcv_.notify_all();
}

bool FakeShell::await_held_query(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(hm_);
  return hcv_.wait_for(l, limit, [&] { return held_queries_ > 0; });
}

void FakeShell::query_pause() const {
  std::unique_lock<std::mutex> l(hm_);
  if (!hold_queries_) return;
  ++held_queries_;
  hcv_.notify_all();
  hcv_.wait(l, [&] { return !hold_queries_; });
  --held_queries_;
}

void FakeShell::set_fault(Fault f, bool on, const std::string& label) {
  std::lock_guard<std::mutex> g(m_);
  if (on) {
    faults_.insert({f, label});
  } else {
    faults_.erase({f, label});
  }
}

void FakeShell::set_auto_load(bool on) {
  std::lock_guard<std::mutex> g(m_);
  auto_load_ = on;
}

void FakeShell::set_script_handler(const std::string& label, ScriptHandler handler) {
  std::lock_guard<std::mutex> g(m_);
  script_handlers_[label] = std::move(handler);
}

void FakeShell::set_default_script_handler(ScriptHandler handler) {
  std::lock_guard<std::mutex> g(m_);
  default_script_handler_ = std::move(handler);
}

void FakeShell::set_frame(Size frame) {
  std::lock_guard<std::mutex> g(m_);
  frame_ = frame;
}

void FakeShell::set_scale(double k) {
  std::lock_guard<std::mutex> g(m_);
  scale_ = k;
}

void FakeShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard<std::mutex> g(m_);
  monitors_ = std::move(monitors);
}

void FakeShell::set_strict_ui_thread(bool strict) {
  std::lock_guard<std::mutex> g(m_);
  strict_ui_ = strict;
}

void FakeShell::set_setup_failure_aborts(bool aborts) { setup_failure_aborts_ = aborts; }

// ---------------------------------------------------------------------------
// Registration

void FakeShell::register_scheme(const std::string& scheme, SchemeHandler handler) {
  std::lock_guard<std::mutex> g(m_);
  schemes_[scheme] = std::move(handler);
}

void FakeShell::set_command_handler(CommandPermit permit, CommandHandler handler) {
  std::lock_guard<std::mutex> g(m_);
  permit_ = std::move(permit);
  handler_ = std::move(handler);
}

void FakeShell::add_page_script(const std::string& script) {
  std::lock_guard<std::mutex> g(m_);
  page_scripts_.push_back(script);
}

std::vector<std::string> FakeShell::page_scripts() const {
  std::lock_guard<std::mutex> g(m_);
  return page_scripts_;
}

// ---------------------------------------------------------------------------
// Windows and webviews

bool FakeShell::create_webview(WebviewOptions options, std::string* error) {
  check_ui("create_webview");
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (fault(Fault::Create, options.label)) return fail("injected fault: create failed");
  if (options.label.empty()) return fail("a webview needs a label");
  bool load_now = false;
  {
    std::lock_guard<std::mutex> g(m_);
    if (views_.count(options.label)) return fail("a webview labelled '" + options.label + "' already exists");
    if (options.popup_of != 0 && open_popup_request_ != options.popup_of) {
      return fail("popup_of names no running new-window request");
    }
    View v;
    v.popup_of = options.popup_of;
    v.state.title = options.title;
    v.state.visible = options.visible;
    v.state.focused = options.visible && options.focus;
    if (options.position) {
      v.state.position = Position{static_cast<int>(std::lround(options.position->x * scale_)),
                                  static_cast<int>(std::lround(options.position->y * scale_))};
    }
    v.state.inner_size = scaled(options.inner_size, scale_);
    if (options.popup_of != 0) {
      v.state.url = "about:blank";
    } else {
      load_now = auto_load_ && !options.url.empty();
    }
    v.state.options = std::move(options);
    const std::string label = v.state.options.label;
    created_.push_back(label);
    views_.emplace(label, std::move(v));
    if (load_now) {
      std::string url = views_.at(label).state.options.url;
      std::lock_guard<std::mutex> q(qm_);
      queue_.push_back([this, label, url] { load(label, url); });
      qcv_.notify_all();
    }
  }
  return true;
}

// A navigation as the engine runs it: policy, then the load's two events, each
// in its own UI task.
void FakeShell::load(const std::string& label, const std::string& url) {
  if (!fire_navigation(label, url, true)) return;
  fire_page_load(label, url, PageLoadEvent::Started);
  std::lock_guard<std::mutex> q(qm_);
  queue_.push_back([this, label, url] {
    if (has_webview(label)) fire_page_load(label, url, PageLoadEvent::Finished);
  });
  qcv_.notify_all();
}

bool FakeShell::has_webview(const std::string& label) const {
  check_ui("has_webview");
  std::lock_guard<std::mutex> g(m_);
  return views_.count(label) > 0;
}

std::vector<std::string> FakeShell::webview_labels() const {
  check_ui("webview_labels");
  return labels();
}

std::vector<std::string> FakeShell::labels() const {
  std::lock_guard<std::mutex> g(m_);
  std::vector<std::string> out;
  for (const auto& [label, v] : views_) out.push_back(label);
  return out;
}

std::optional<std::string> FakeShell::current_url(const std::string& label) const {
  check_ui("current_url");
  std::lock_guard<std::mutex> g(m_);
  auto it = views_.find(label);
  if (it == views_.end()) return std::nullopt;
  return it->second.state.url;
}

bool FakeShell::navigate(const std::string& label, const std::string& url) {
  check_ui("navigate");
  if (fault(Fault::Navigate, label)) return false;
  std::lock_guard<std::mutex> g(m_);
  auto it = views_.find(label);
  if (it == views_.end()) return false;
  it->second.state.navigations.push_back(url);
  if (auto_load_) {
    std::lock_guard<std::mutex> q(qm_);
    queue_.push_back([this, label, url] {
      if (has_webview(label)) load(label, url);
    });
    qcv_.notify_all();
  }
  return true;
}

bool FakeShell::evaluate(const std::string& label, const std::string& script,
                         std::function<void(std::optional<std::string>)> done) {
  check_ui("evaluate");
  if (fault(Fault::Evaluate, label)) return false;
  std::lock_guard<std::mutex> g(m_);
  auto it = views_.find(label);
  if (it == views_.end()) return false;
  it->second.state.scripts.push_back(script);
  std::lock_guard<std::mutex> q(qm_);
  queue_.push_back([this, label, script, done = std::move(done)] {
    ScriptHandler handler;
    bool alive = false;
    {
      std::lock_guard<std::mutex> g2(m_);
      alive = views_.count(label) > 0;
      auto h = script_handlers_.find(label);
      handler = h != script_handlers_.end() ? h->second : default_script_handler_;
    }
    std::optional<std::string> result;
    if (alive && handler) result = handler(script);
    if (done) done(std::move(result));
  });
  qcv_.notify_all();
  return true;
}

#define QV_FAKE_MUTATE(name, fault_kind, body)                       \
  check_ui(name);                                                    \
  if (fault(fault_kind, label)) return false;                        \
  std::lock_guard<std::mutex> g(m_);                                 \
  auto it = views_.find(label);                                      \
  if (it == views_.end()) return false;                              \
  FakeWebviewState& s = it->second.state;                            \
  body;                                                              \
  return true

bool FakeShell::show(const std::string& label) { QV_FAKE_MUTATE("show", Fault::Show, s.visible = true); }
bool FakeShell::hide(const std::string& label) {
  QV_FAKE_MUTATE("hide", Fault::Hide, s.visible = false; s.focused = false);
}
bool FakeShell::focus(const std::string& label) {
  QV_FAKE_MUTATE("focus", Fault::Focus, for (auto& [l, v] : views_) v.state.focused = false; s.focused = true);
}
bool FakeShell::set_title(const std::string& label, const std::string& t) {
  QV_FAKE_MUTATE("set_title", Fault::SetTitle, s.title = t);
}
bool FakeShell::set_position(const std::string& label, Position p) {
  QV_FAKE_MUTATE("set_position", Fault::SetPosition, s.position = p);
}
bool FakeShell::set_size(const std::string& label, Size sz) {
  QV_FAKE_MUTATE("set_size", Fault::SetSize, s.inner_size = sz);
}
#undef QV_FAKE_MUTATE

bool FakeShell::destroy(const std::string& label) {
  check_ui("destroy");
  if (fault(Fault::Destroy, label)) return false;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = views_.find(label);
    if (it == views_.end()) return false;
    std::function<void(WindowEvent&)> hook = it->second.state.options.hooks.on_window_event;
    views_.erase(it);
    destroyed_.push_back(label);
    // The engine reports the destruction from the loop, after this call.
    if (hook) {
      auto report = [hook, label] {
        WindowEvent ev{WindowEventKind::Destroyed, label, false};
        hook(ev);
      };
      if (destroyed_report_ == DestroyedReport::Held) {
        held_destroyed_.push_back(std::move(report));
      } else if (destroyed_report_ == DestroyedReport::Immediately) {
        std::lock_guard<std::mutex> q(qm_);
        queue_.push_back(std::move(report));
        qcv_.notify_all();
      }
    }
  }
  return true;
}

std::optional<std::string> FakeShell::title(const std::string& label) const {
  check_ui("title");
  std::lock_guard<std::mutex> g(m_);
  auto it = views_.find(label);
  if (it == views_.end()) return std::nullopt;
  return it->second.state.title;
}

std::optional<bool> FakeShell::is_visible(const std::string& label) const {
  check_ui("is_visible");
  std::lock_guard<std::mutex> g(m_);
  auto it = views_.find(label);
  if (it == views_.end()) return std::nullopt;
  return it->second.state.visible;
}

// A geometry query: on the UI thread, failing with the injected query fault
// or for an unknown window; `s` is the window's state, read under the lock.
#define QV_FAKE_QUERY(name)                                \
  check_ui(name);                                          \
  query_pause();                                           \
  if (fault(Fault::Query, label)) return std::nullopt;     \
  std::lock_guard<std::mutex> g(m_);                       \
  auto it = views_.find(label);                            \
  if (it == views_.end()) return std::nullopt;             \
  [[maybe_unused]] const FakeWebviewState& s = it->second.state

std::optional<Position> FakeShell::outer_position(const std::string& label) const {
  QV_FAKE_QUERY("outer_position");
  return s.position;
}

std::optional<Size> FakeShell::outer_size(const std::string& label) const {
  QV_FAKE_QUERY("outer_size");
  return Size{s.inner_size.width + frame_.width, s.inner_size.height + frame_.height};
}

std::optional<Size> FakeShell::inner_size(const std::string& label) const {
  QV_FAKE_QUERY("inner_size");
  return s.inner_size;
}

std::optional<double> FakeShell::scale_factor(const std::string& label) const {
  QV_FAKE_QUERY("scale_factor");
  return scale_;
}

std::optional<Monitor> FakeShell::current_monitor(const std::string& label) const {
  QV_FAKE_QUERY("current_monitor");
  if (monitors_.empty()) return std::nullopt;
  const Position& p = s.position;
  for (const Monitor& m : monitors_) {
    if (p.x >= m.position.x && p.x < m.position.x + m.size.width && p.y >= m.position.y &&
        p.y < m.position.y + m.size.height) {
      return m;
    }
  }
  return monitors_.front();
}
#undef QV_FAKE_QUERY

// ---------------------------------------------------------------------------
// Events and the system browser

void FakeShell::listen(const std::string& event, EventHandler handler) {
  std::lock_guard<std::mutex> g(m_);
  listeners_[event].push_back(std::move(handler));
}

void FakeShell::emit(const std::string& event, const std::string& payload_json) {
  std::vector<EventHandler> handlers;
  {
    std::lock_guard<std::mutex> g(m_);
    emitted_.emplace_back(event, payload_json);
    auto it = listeners_.find(event);
    if (it != listeners_.end()) handlers = it->second;
  }
  std::lock_guard<std::mutex> q(qm_);
  for (auto& h : handlers) queue_.push_back([h, payload_json] { h(payload_json); });
  qcv_.notify_all();
}

bool FakeShell::open_in_system_browser(const std::string& url) {
  if (fault(Fault::OpenBrowser, "")) return false;
  std::lock_guard<std::mutex> g(m_);
  browser_.push_back(url);
  return true;
}

// ---------------------------------------------------------------------------
// Observing

std::optional<FakeWebviewState> FakeShell::webview_state(const std::string& label) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = views_.find(label);
  if (it == views_.end()) return std::nullopt;
  return it->second.state;
}

std::vector<std::string> FakeShell::created_labels() const {
  std::lock_guard<std::mutex> g(m_);
  return created_;
}

std::vector<std::string> FakeShell::destroyed_labels() const {
  std::lock_guard<std::mutex> g(m_);
  return destroyed_;
}

std::vector<std::string> FakeShell::opened_in_browser() const {
  std::lock_guard<std::mutex> g(m_);
  return browser_;
}

std::vector<std::pair<std::string, std::string>> FakeShell::emitted_events() const {
  std::lock_guard<std::mutex> g(m_);
  return emitted_;
}

int FakeShell::ui_thread_violations() const {
  std::lock_guard<std::mutex> g(m_);
  return violations_;
}

// ---------------------------------------------------------------------------
// Firing

bool FakeShell::fire_navigation(const std::string& label, const std::string& url, bool is_main_frame) {
  return on_ui([&] {
    decltype(WebviewHooks::on_navigation) hook;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = views_.find(label);
      if (it == views_.end()) return false;
      hook = it->second.state.options.hooks.on_navigation;
    }
    return hook ? hook(label, url, is_main_frame) : true;
  });
}

void FakeShell::fire_page_load(const std::string& label, const std::string& url, PageLoadEvent event) {
  on_ui([&] {
    decltype(WebviewHooks::on_page_load) hook;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = views_.find(label);
      if (it == views_.end()) return;
      if (event == PageLoadEvent::Started) it->second.state.url = url;
      hook = it->second.state.options.hooks.on_page_load;
    }
    if (hook) hook(label, url, event);
  });
}

void FakeShell::fire_url_changed(const std::string& label, const std::string& url) {
  on_ui([&] {
    decltype(WebviewHooks::on_url_changed) hook;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = views_.find(label);
      if (it == views_.end()) return;
      it->second.state.url = url;
      hook = it->second.state.options.hooks.on_url_changed;
    }
    if (hook) hook(label, url);
  });
}

NewWindowResponse FakeShell::fire_new_window(NewWindowRequest request) {
  return on_ui([&] {
    decltype(WebviewHooks::on_new_window) hook;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = views_.find(request.opener_label);
      if (it == views_.end()) return NewWindowResponse{};
      hook = it->second.state.options.hooks.on_new_window;
      request.popup_id = next_popup_id_++;
      open_popup_request_ = request.popup_id;
    }
    NewWindowResponse r = hook ? hook(request) : NewWindowResponse{};
    if (r.decision == NewWindowDecision::CreateChild) {
      WebviewOptions o = child_window_options(r, request.popup_id);
      if (request.size) o.inner_size = *request.size;
      o.position = request.position;
      std::string err;
      if (!create_webview(std::move(o), &err)) r.decision = NewWindowDecision::Deny;
    }
    std::lock_guard<std::mutex> g(m_);
    open_popup_request_.reset();
    if (r.decision != NewWindowDecision::Deny) {
      auto it = views_.find(r.child_label);
      if (it == views_.end() || it->second.popup_of != request.popup_id) {
        r.decision = NewWindowDecision::Deny;
      } else {
        it->second.state.adopted_as_popup = true;
        it->second.state.url = request.url.empty() ? "about:blank" : request.url;
      }
    }
    return r;
  });
}

WindowEvent FakeShell::fire_window_event(const std::string& label, WindowEventKind kind) {
  return on_ui([&] {
    WindowEvent ev{kind, label, false};
    decltype(WebviewHooks::on_window_event) hook;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = views_.find(label);
      if (it == views_.end()) return ev;
      hook = it->second.state.options.hooks.on_window_event;
    }
    if (hook) hook(ev);
    if (kind == WindowEventKind::CloseRequested && !ev.prevent_close) destroy(label);
    return ev;
  });
}

std::future<CommandResult> FakeShell::invoke(const std::string& window, const std::string& webview,
                                             const std::string& frame_url, bool is_main_frame,
                                             const std::string& command, const std::string& payload_json) {
  std::promise<CommandResult> promise;
  auto future = promise.get_future();
  auto responder = std::make_shared<PromiseResponder>(std::move(promise));
  CommandCall call;
  call.command = command;
  call.payload_json = payload_json;
  call.window_label = window;
  call.webview_label = webview;
  call.frame_url = frame_url;
  call.is_main_frame = is_main_frame;
  call.responder = responder;
  std::lock_guard<std::mutex> q(qm_);
  queue_.push_back([this, call = std::move(call)]() mutable {
    CommandPermit permit;
    CommandHandler handler;
    {
      std::lock_guard<std::mutex> g(m_);
      permit = permit_;
      handler = handler_;
    }
    if (!handler || (permit && !permit(call))) {
      call.responder->reject(kCommandRefusedJson);
      return;
    }
    handler(std::move(call));
  });
  qcv_.notify_all();
  return future;
}

std::optional<SchemeResponse> FakeShell::request_scheme(const std::string& url, const std::string& webview_label,
                                                        const std::string& method) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return on_ui([&]() -> std::optional<SchemeResponse> {
    SchemeHandler h;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = schemes_.find(scheme);
      if (it == schemes_.end()) return std::nullopt;
      h = it->second;
    }
    return h(SchemeRequest{scheme, url, method, webview_label});
  });
}

}  // namespace qv::shell
