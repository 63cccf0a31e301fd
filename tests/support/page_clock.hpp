#pragma once
// A clock for a WebKit test page that moves only when the test steps it.
#include <chrono>
#include <string>
#include <string_view>

#include "support/webkit_test_page.hpp"

namespace qv::test {

// A clock for the page: Date.now, performance.now and the timers move only
// when the test steps them. A step runs the timers that fall due in it in
// order, each after the promises started before it have settled (one real
// task), so the page does in page time exactly what it would in real time.
inline constexpr std::string_view kPageClock = R"JS(
(function() {
  const realSetTimeout = window.setTimeout.bind(window);
  let wall = Date.now();
  let mono = performance.now();
  let next = 0;
  const timers = new Map();
  const add = (fn, ms, args, every) => {
    const id = ++next;
    timers.set(id, { due: mono + Math.max(0, Number(ms) || 0), fn, args, every });
    return id;
  };
  window.setTimeout = (fn, ms, ...args) => add(fn, ms, args, 0);
  window.setInterval = (fn, ms, ...args) => add(fn, ms, args, Math.max(1, Number(ms) || 0));
  window.clearTimeout = window.clearInterval = (id) => { timers.delete(id); };
  Date.now = () => Math.floor(wall);
  Object.defineProperty(performance, 'now', { value: () => mono, configurable: true });
  const settle = () => new Promise((resolve) => realSetTimeout(resolve, 0));
  const moveTo = (t) => { wall += t - mono; mono = t; };
  window.__pageClock = {
    async step(ms) {
      const end = mono + ms;
      for (;;) {
        await settle();
        let id = null;
        for (const [key, t] of timers) {
          if (t.due <= end && (id === null || t.due < timers.get(id).due)) id = key;
        }
        if (id === null) break;
        const t = timers.get(id);
        moveTo(t.due);
        if (t.every) t.due += t.every; else timers.delete(id);
        try {
          if (typeof t.fn === 'function') t.fn(...t.args);
        } catch (error) {}
      }
      moveTo(end);
      await settle();
    },
  };
})();
)JS";

// Moves the page's clock by `ms` and waits until the page has done what fell due.
inline bool step_page_clock(WebKitTestPage& page, std::chrono::milliseconds ms) {
  page.eval("(window.__stepped = false, window.__pageClock.step(" + std::to_string(ms.count()) +
            ").then(() => { window.__stepped = true; }), true)");
  return page.wait_for("window.__stepped === true", std::chrono::minutes(1));
}

// Steps the page's clock `step` at a time until `condition` (a script
// answering a boolean) holds; false once `limit` of page time has passed
// without it.
inline bool step_page_until(WebKitTestPage& page, const std::string& condition,
                            std::chrono::milliseconds limit = std::chrono::seconds(30),
                            std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  for (auto passed = std::chrono::milliseconds(0);; passed += step) {
    if (page.eval(condition) == nlohmann::json(true)) return true;
    if (passed >= limit || !step_page_clock(page, step)) return false;
  }
}

}  // namespace qv::test
