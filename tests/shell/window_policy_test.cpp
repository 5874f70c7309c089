// What the shell does when a page's web process ends and when the main window is closed mid-take.
#include "shell/window_policy.h"

#include <gtest/gtest.h>

namespace morvix::shell {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// The policy keeps its history in the caller's vector: each end drops those that are too old, adds
// itself and is judged by how many remain.
TEST(WindowPolicy, APageIsLoadedAgainUntilItDiesThreeTimesWithinAMinute) {
  struct Case {
    const char* name;
    std::vector<int> ends_s;  // the web process's ends, in seconds of the monotonic clock
    CrashAnswer last;         // the answer to the last of them
    size_t remembered;        // the ends kept for the next one
  };
  // The minute is inclusive: with ends at 0, 10 and 60 the first is exactly 60 s old, still counts
  // and makes three. At 61 it is dropped, leaving 10 and 61, so the page is loaded again. Ends 100
  // s apart each drop the one before, which leaves one. Giving up does not clear the history, so a
  // fourth quick end gives up too.
  const Case cases[] = {
      {"first end", {0}, CrashAnswer::Reload, 1},
      {"second end", {0, 10}, CrashAnswer::Reload, 2},
      {"third within a minute", {0, 10, 59}, CrashAnswer::GiveUp, 3},
      {"third exactly a minute after the first", {0, 10, 60}, CrashAnswer::GiveUp, 3},
      {"the first has aged out", {0, 10, 61}, CrashAnswer::Reload, 2},
      {"far apart", {0, 100, 200, 300}, CrashAnswer::Reload, 1},
      {"after giving up, still dying", {0, 1, 2, 3}, CrashAnswer::GiveUp, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<microseconds> ends;
    CrashAnswer answer = CrashAnswer::Reload;
    // One vector goes through all the calls; a new one for each end would never reach three. Only
    // the last answer is compared.
    for (int t : c.ends_s) answer = on_web_process_end(ends, microseconds(seconds(t)));
    EXPECT_EQ(answer, c.last);
    EXPECT_EQ(ends.size(), c.remembered);
  }
}

TEST(WindowPolicy, AMainWindowClosedMidTakeWaitsForTheTakeWithinTheBound) {
  // Time is passed in as a value, so the bound is tested without waiting for it.
  const auto start = std::chrono::steady_clock::time_point{} + seconds(1000);
  const auto deadline = start + kCloseRecordingWait;
  EXPECT_EQ(close_wait_step(true, start, deadline), CloseWait::KeepWaiting);
  EXPECT_EQ(close_wait_step(true, deadline - microseconds(1), deadline), CloseWait::KeepWaiting);
  // The deadline itself already counts as over: one microsecond earlier the shell still waits, at
  // the deadline it exits although the take runs on.
  EXPECT_EQ(close_wait_step(true, deadline, deadline), CloseWait::Exit);
  // With no take running there is nothing to wait for, however much time is left.
  EXPECT_EQ(close_wait_step(false, start, deadline), CloseWait::Exit);
}

TEST(WindowPolicy, GlCountsAsSoftwareWithoutARenderNodeOrWhenMesaIsToldSo) {
  struct Case {
    const char* name;
    bool render_node;
    // Unset and empty are different inputs, but neither asks for software.
    std::optional<std::string_view> always_software, gallium_driver;
    bool software;
  };
  // A missing render node decides first: even "0" together with a hardware driver's name can't
  // turn the answer back. With a node, either setting is enough: 1, true or yes in the first, with
  // TRUE showing that case is ignored, or a software driver's name in the second. Other words,
  // such as 2, count as not asked for.
  const Case cases[] = {
      {"no render node", false, std::nullopt, std::nullopt, true},
      {"no render node, software turned off", false, "0", "radeonsi", true},
      {"a render node", true, std::nullopt, std::nullopt, false},
      {"software asked for with 1", true, "1", std::nullopt, true},
      {"software asked for with true", true, "TRUE", std::nullopt, true},
      {"software asked for with yes", true, "yes", std::nullopt, true},
      {"software turned off", true, "0", std::nullopt, false},
      {"software turned off with false", true, "false", std::nullopt, false},
      {"a word Mesa does not read", true, "2", std::nullopt, false},
      {"empty", true, "", "", false},
      {"the llvmpipe driver", true, std::nullopt, "llvmpipe", true},
      {"the softpipe driver", true, std::nullopt, "softpipe", true},
      {"a hardware driver", true, std::nullopt, "iris", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gl_is_software(c.render_node, c.always_software, c.gallium_driver), c.software);
  }
}

}  // namespace
}  // namespace morvix::shell
