/*
 * Tests the startup switch. select_mode picks Helper when any argument, in any position, begins
 * with the helper switch, folding only ASCII case. helper_args_shape_ok is stricter: it needs the
 * lowercase switch first and exactly five values after it. decide turns the arguments and an
 * optional executable path into an exit code, or into nullopt when the app should start.
 */
#include "app/entry.hpp"

#include <gtest/gtest.h>

namespace qv::entry {
namespace {

struct ModeCase {
  std::vector<std::string> args;
  Mode mode;
};

// Anything after the switch still selects Helper, such as =1, an extra letter or a stray high
// byte. One byte short of the switch does not.
TEST(EntryTest, SelectsModeByCaseInsensitivePrefix) {
  const ModeCase cases[] = {
      {{}, Mode::App},
      {{"--quolvat-update-failed", "--quolvat-update-error=restart_failed"}, Mode::App},
      {{"--quolvat-update-helpe"}, Mode::App},  // one byte short of the switch
      {{"quolvat://open?carrier=HMM&q=X"}, Mode::App},
      {{"--quolvat-update-helper"}, Mode::Helper},
      {{"--QUOLVAT-Update-Helper"}, Mode::Helper},
      {{"--quolvat-update-helper=1"}, Mode::Helper},
      {{"--quolvat-update-helperx"}, Mode::Helper},
      {{"value", "--quolvat-update-helper", "a", "b", "c", "d"}, Mode::Helper},
      // Only ASCII letters fold: a capital I with a dot does not match "i".
      {{"--QUOLVAT-UPDATE-HELP\u0130R"}, Mode::App},
      {{"--QUOLVAT-UPDATE-HELPER\xff"}, Mode::Helper},
  };
  for (const auto& c : cases) {
    // Streams the first argument so a failing row can be told apart. An empty row prints nothing.
    EXPECT_EQ(select_mode(c.args), c.mode) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(EntryTest, HelperArgumentShapeIsStrict) {
  // Six elements pass. Uppercase, a missing value, the switch out of first place or a seventh
  // element each fail.
  EXPECT_TRUE(helper_args_shape_ok({"--quolvat-update-helper", "a", "b", "c", "d", "e"}));
  EXPECT_FALSE(helper_args_shape_ok({"--QUOLVAT-UPDATE-HELPER", "a", "b", "c", "d", "e"}));
  EXPECT_FALSE(helper_args_shape_ok({"--quolvat-update-helper"}));
  EXPECT_FALSE(helper_args_shape_ok({"value", "--quolvat-update-helper", "b", "c", "d", "e"}));
  EXPECT_FALSE(helper_args_shape_ok({"--quolvat-update-helper", "a", "b", "c", "d", "e", "f"}));
}

// A missing executable path, the root path, or a file name equal to the switch name plus .exe in
// any case ends with 1. An added .bak or no extension lets the app start.
TEST(EntryTest, DecidesExitCodeOrApp) {
  const std::string app = "/opt/3vek/3vek";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> exe;
    std::optional<int> exit_code;
  } cases[] = {
      {{}, app, std::nullopt},
      {{"--quolvat-update-failed", "--quolvat-update-error=restart_failed"}, app, std::nullopt},
      {{"--Quolvat-Update-Helper"}, app, 1},
      {{"x", "--quolvat-update-helper", "a", "b", "c", "d"}, app, 1},
      // Until the helper mode has its body every helper start exits with 1.
      {{"--quolvat-update-helper", "a", "b", "c", "d", "e"}, app, 1},
      {{}, std::nullopt, 1},
      {{}, std::string("/"), 1},
      {{}, std::string("/tmp/QUOLVAT-UPDATE-HELPER.EXE"), 1},
      {{}, std::string("/tmp/quolvat-update-helper.exe"), 1},
      {{}, std::string("/tmp/quolvat-update-helper.exe.bak"), std::nullopt},
      {{}, std::string("/tmp/quolvat-update-helper"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.args, c.exe), c.exit_code) << c.exe.value_or("<none>");
  }
}

}  // namespace
}  // namespace qv::entry
