#pragma once
// A host-test fixture for the update flow on the fake shell: the release
// checks the update page starts are recorded instead of run, and the
// registered update state can be read and edited under its lock.
#include <gtest/gtest.h>

#include <cstdint>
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

  // Runs the setup hook on the UI thread with `parts` and the fixture's hooks.
  bool setup_with(const MainWindowParts& parts) {
    bool ok = false;
    shell_.run_on_ui([&] { ok = setup_shell(shell_, parts, hooks_); });
    shell_.wait_idle();
    return ok;
  }

  UpdateState state() {
    auto managed = update_state();
    std::lock_guard<std::mutex> g(managed->mutex);
    return managed->state;
  }
  template <typename F>
  void edit(F&& f) {
    auto managed = update_state();
    std::lock_guard<std::mutex> g(managed->mutex);
    f(managed->state);
  }
  // The generations of the checks started so far, in order.
  std::vector<std::uint64_t> checks() {
    std::lock_guard<std::mutex> l(m_);
    return checks_;
  }

  shell::FakeShell shell_;
  UpdateHooks hooks_;  // the update state's starters: the check is recorded
  std::mutex m_;  // guards the records of started work
  std::vector<std::uint64_t> checks_;
};

}  // namespace qv::test
