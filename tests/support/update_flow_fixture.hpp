#pragma once
// A host-test fixture for the update flow on the fake shell: the release
// checks the update page starts are recorded instead of run, and the
// fixture's own update context can be read and edited under its lock.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "app/main_window.hpp"
#include "support/fake_shell.hpp"
#include "update/update_page.hpp"

namespace qv::test {

class UpdateFlowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks_.start_check = [this](shell::Shell&, std::uint64_t generation) {
      std::lock_guard<std::mutex> l(m_);
      checks_.push_back(generation);
    };
  }
  void TearDown() override { shell_.wait_idle(); }

  // Makes the fixture's update context with its hooks and runs the setup hook
  // on the UI thread with `parts` and that context.
  bool setup_with(const MainWindowParts& parts) {
    update_ = make_update_context({}, hooks_);
    bool ok = false;
    shell_.run_on_ui([&] { ok = setup_shell(shell_, parts, update_); });
    shell_.wait_idle();
    return ok;
  }

  UpdateState state() {
    std::lock_guard<std::mutex> g(update_->mutex);
    return update_->state;
  }
  template <typename F>
  void edit(F&& f) {
    std::lock_guard<std::mutex> g(update_->mutex);
    f(update_->state);
  }
  // The generations of the checks started so far, in order.
  std::vector<std::uint64_t> checks() {
    std::lock_guard<std::mutex> l(m_);
    return checks_;
  }

  shell::FakeShell shell_;
  UpdateHooks hooks_;  // the update context's starters: the check is recorded
  std::shared_ptr<UpdateContext> update_;  // made by setup_with
  std::mutex m_;  // guards the records of started work
  std::vector<std::uint64_t> checks_;
};

}  // namespace qv::test
