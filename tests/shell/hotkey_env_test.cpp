// Ctrl+Shift+R through the X server (xdotool) into the running shell: the press opens the record
// setup once, however long the key is held, and stops a running take instead.
#include "shell_helpers.h"

namespace morvix::shell::testing {
namespace {

class HotKeyTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    eval(
        "window.setups = 0; await morvixShell.listen('open-record-setup', e => { setups += e.payload === "
        "null ? 1 : 100; }); return 0;");
  }
  int setups() { return std::atoi(eval("return setups").c_str()); }
  // The count once `expected` arrived (or 10 s passed) and a moment more for any extra one.
  int setups_after(int expected) {
    shell->run_until([&] { return setups() >= expected; }, 10000);
    pump(500);
    return setups();
  }
};

TEST_F(HotKeyTest, PressOpensTheSetupOnceAndRestoresAMinimisedMain) {
  std::string w = xid("main");
  xdotool({"windowminimize", w});
  pump(500);
  ASSERT_NE(run_text({"xwininfo", "-id", w}).find("IsUnMapped"), std::string::npos);

  xdotool({"key", "ctrl+shift+r"});
  EXPECT_EQ(setups_after(1), 1);
  shell->run_until(
      [&] {
        return run_text({"xwininfo", "-id", w}).find("IsViewable") != std::string::npos;
      },
      5000);
  EXPECT_NE(run_text({"xwininfo", "-id", w}).find("IsViewable"), std::string::npos);

  // Other keys and other modifiers are not the hot key; the last press is, and counts once.
  xdotool({"key", "ctrl+r", "shift+r", "ctrl+shift+t", "r", "ctrl+shift+r"});
  EXPECT_EQ(setups_after(2), 2);
}

TEST_F(HotKeyTest, HeldKeyActsOnceAndModifierReleasesAreNotTheKeys) {
  xdotool({"keydown", "ctrl+shift+r"});
  pump(1200);  // the server repeats the held key meanwhile
  // Ctrl and Shift go up first: the grab hands us their releases, which are not R's.
  xdotool({"keyup", "ctrl"});
  xdotool({"keyup", "shift"});
  pump(300);
  xdotool({"keyup", "r"});
  EXPECT_EQ(setups_after(1), 1);
  xdotool({"key", "ctrl+shift+r"});
  EXPECT_EQ(setups_after(2), 2);
}

TEST_F(HotKeyTest, PressDuringATakeSetsItsStopFlagAndOpensNothing) {
  auto session = std::make_shared<commands::RecordingSession>();
  shell->app()->state().recording.with([&](auto& slot) { slot = session; });
  xdotool({"key", "ctrl+shift+r"});
  EXPECT_TRUE(shell->run_until([&] { return session->stop.load(); }, 10000));
  EXPECT_EQ(setups_after(0), 0);
}

}  // namespace
}  // namespace morvix::shell::testing
