/*
 * Exercises the snapshot log, the command that writes to it, and the JSON text of the window and
 * monitor lists. The log is tested twice: by calling its writer with a folder, and through the
 * command, where environment variables turn it on and place it. Command calls go through a test
 * transport's dispatcher, so argument faults are compared as full answers. The list writers get
 * literal rows and are compared as whole strings, which also fixes key order and spacing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "commands/desktop_commands.h"
#include "morvix/common/env.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "temp_dir.h"
#include "test_transport.h"

namespace morvix::commands {
namespace {

// The marker for a failed read matches no expected content, so a missing file shows up as a plain
// mismatch.
std::string slurp(const std::filesystem::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<unreadable>");
}

TEST(SnapshotLog, AppendsPrivateLinesAndRefusesPlantedFiles) {
  morvix::testing::TempDir dir{"still"};
  const auto log = dir.path() / "morvix-snapshots.log";
  append_snapshot_log(dir.path(), "monitor");
  append_snapshot_log(dir.path(), "window");
  const std::string text = slurp(log);
  auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 2u);
  // Taken after both appends, so it is an upper bound for their stamps. The lower bound of one
  // minute also catches a wrong unit: a stamp in seconds would be a thousand times too small.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (auto [line, kind] : {std::pair{lines[0], "monitor"}, std::pair{lines[1], "window"}}) {
    const size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string_view::npos);
    const long long ms = std::stoll(std::string(line.substr(0, blank)));
    EXPECT_LE(ms, now_ms);
    EXPECT_GT(ms, now_ms - 60'000);
    EXPECT_EQ(line.substr(blank + 1), kind);
  }
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted where the log goes is never followed: its target stays untouched.
  morvix::testing::TempDir other{"still"};
  const auto victim = other.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  std::filesystem::remove(log);
  std::filesystem::create_symlink(victim, log);
  append_snapshot_log(dir.path(), "monitor");
  EXPECT_EQ(slurp(victim), "keep");

  // A pipe would block the command forever; a folder cannot take lines.
  std::filesystem::remove(log);
  // Nothing is expected after this append: opening a pipe for writing waits for a reader, and
  // there is none, so coming back at all is the check.
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  append_snapshot_log(dir.path(), "monitor");
  std::filesystem::remove(log);

  // A file another user owns (possible to set up only as root).
  if (::geteuid() == 0) {
    { std::ofstream(log) << "theirs\n"; }
    // Permission bits do not stop root, so the refusal has to come from the writer looking at the
    // owner.
    ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
    append_snapshot_log(dir.path(), "monitor");
    EXPECT_EQ(slurp(log), "theirs\n");
  }
}

TEST(SnapshotCommand, RefusesBadArgumentsBeforeLoggingOrGrabbing) {
  morvix::testing::TempDir tmp{"still"};
  setenv("TMPDIR", tmp.path().c_str(), 1);
  // Already set for the two refused calls, so the absent log after them shows that arguments are
  // checked before the line is written.
  setenv("MORVIX_SNAPSHOT_LOG", "", 1);
  TestTransport t(false);
  register_desktop_commands(t.dispatcher());
  EXPECT_EQ(
      t.invoke("snapshot", {{"kind", "monitor"}, {"name", "x"}}),
      Answer::error("invalid args `hideMain` for command `snapshot`: command snapshot missing required key "
                    "hideMain"));
  EXPECT_EQ(t.invoke("snapshot", {{"kind", "monitor"}, {"name", "x"}, {"hideMain", 1}}).body,
            "invalid args `hideMain` for command `snapshot`: invalid type: integer `1`, expected a boolean");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "morvix-snapshots.log"));
  // Without any display the grab fails, but the empty-valued variable still logged the call.
  const std::string display = env_var("DISPLAY").value_or("");
  unsetenv("DISPLAY");
  Answer a = t.invoke("snapshot", {{"kind", "region"}, {"name", "x"}, {"hideMain", false}});
  EXPECT_EQ(a, Answer::error("没有可用的显示器"));
  EXPECT_NE(slurp(tmp.path() / "morvix-snapshots.log").find(" region\n"), std::string::npos);
  EXPECT_EQ(t.invoke("snapshot", {{"kind", "window"}, {"name", "x"}, {"hideMain", true}}),
            Answer::error("窗口已关闭或不可见"));
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  unsetenv("MORVIX_SNAPSHOT_LOG");
  unsetenv("TMPDIR");
}

TEST(ListJson, CompactInDeclaredKeyOrder) {
  std::string out;
  // Values follow the key order of the output: hwnd, x, y, title, app, width, height. The title
  // holds quotes, a backslash and non-ASCII text: the first two are escaped, the last passes
  // through as it is.
  write_window_list({{12582919, -8, 20, "演示 \"A\\B\"", "", 320, 200}, {1, 0, 0, "b", "x", 1, 2}}, out);
  EXPECT_EQ(out,
            R"([{"hwnd":12582919,"x":-8,"y":20,"title":"演示 \"A\\B\"","app":"","width":320,"height":200},)"
            R"({"hwnd":1,"x":0,"y":0,"title":"b","app":"x","width":1,"height":2}])");
  std::string empty;
  write_window_list({}, empty);
  EXPECT_EQ(empty, "[]");
  std::string mons;
  write_monitor_list({{-1920, 0, 1, "DELL", 1920, 1080, false}, {0, 0, 2, "", 2560, 1440, true}}, mons);
  EXPECT_EQ(mons, R"([{"x":-1920,"y":0,"index":1,"name":"DELL","width":1920,"height":1080,"primary":false},)"
                  R"({"x":0,"y":0,"index":2,"name":"","width":2560,"height":1440,"primary":true}])");
}

}  // namespace
}  // namespace morvix::commands
