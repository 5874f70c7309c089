// export and cancel_export through the real command table: the refusals, and where a small real
// export writes its file for the destinations a page may send.
#include <gtest/gtest.h>
#include <unistd.h>

#include "export_helpers.h"
#include "scoped_env.h"

namespace morvix::commands {
namespace {

namespace fs = std::filesystem;

// Sends export and cancel_export as JSON through a TestTransport and checks both the answer and
// what the job leaves behind. Bad arguments must come back as an error answer, with no event and
// no file. Accepted ones answer null, and the outcome follows in a render-done event once the job
// ends, which run_export waits for. Take and outputs live in the fixture's dir_, so cases that
// share a take can also share an output name.
class ExportCommand : public testing::ExportTake {};

TEST_F(ExportCommand, RefusalsAnswerBeforeAnythingRuns) {
  const fs::path src = dir_ / "capture.mp4";
  testing::write_text(src, "");
  const fs::path a_file = dir_ / "not_a_folder";
  testing::write_text(a_file, "x");
  TestTransport t;
  struct C {
    const char* name;
    Json args;
    std::string expected_prefix;
  };
  const C cases[] = {
      {"missing source",
       {{"source", (dir_ / "nope.mp4").string()}, {"presets", Json::array()}},
       "源文件不存在"},
      {"format is case-sensitive",
       {{"source", src.string()}, {"presets", Json::array()}, {"format", "MP4"}},
       "未知的导出格式：MP4（可选 mp4/gif/prores）"},
      {"destination is a file",
       {{"source", src.string()}, {"presets", {"slack"}}, {"destDir", a_file.string()}},
       "创建导出目录失败："},
      {"presets are required",
       {{"source", src.string()}},
       "invalid args `presets` for command `export`: command export missing required key presets"},
      {"slices are records",
       {{"source", src.string()}, {"presets", Json::array()}, {"slices", {1, 2}}},
       "invalid args `slices` for command `export`: "},
      {"burn is a boolean",
       {{"source", src.string()}, {"presets", Json::array()}, {"burn", "yes"}},
       "invalid args `burn` for command `export`: "},
  };
  for (const C& c : cases) {
    const Answer a = t.invoke("export", c.args);
    EXPECT_EQ(a.kind, Answer::Kind::Error) << c.name;
    EXPECT_TRUE(a.body.starts_with(c.expected_prefix)) << c.name << ": " << a.body;
  }
  EXPECT_EQ(t.invoke("export", cases[1].args).body, "未知的导出格式：MP4（可选 mp4/gif/prores）");
  // The prefix alone would hide the reason, so something has to follow it.
  EXPECT_GT(t.invoke("export", cases[2].args).body.size(), std::string("创建导出目录失败：").size());
  EXPECT_EQ(t.invoke("cancel_export"), Answer::error("当前没有导出任务"));
  EXPECT_TRUE(t.events().empty());
  // An empty preset list means portal, so this is the file a case with an empty list would have
  // made had it run.
  EXPECT_FALSE(fs::exists(dir_ / "export_portal.mp4"));
}

TEST_F(ExportCommand, DestinationsBurnAndCameraThatAreNotThere) {
  // 30 frames at 60 fps are 0.5 s, the half second the renderer adds after a last sample at 0.0.
  const fs::path src = make_take("testsrc2=s=64x36:r=60", 30, 0, 0.0, 64, 36);
  struct C {
    const char* name;
    Json extra;
    fs::path output;
  };
  const C cases[] = {
      {"blank destination", {{"destDir", "   "}}, dir_ / "export_slack.mp4"},
      {"ideographic space", {{"destDir", "\u3000"}}, dir_ / "export_slack.mp4"},
      {"a new folder",
       {{"destDir", (dir_ / "out" / "deep").string()}},
       dir_ / "out" / "deep" / "export_slack.mp4"},
      // Nothing to burn and no camera to show: the export goes on without either, silently.
      {"burn without subtitles, overlay without camera",
       {{"burn", true}, {"cameraLayout", "overlay"}, {"destDir", nullptr}},
       dir_ / "export_slack.mp4"},
  };
  for (const C& c : cases) {
    // Three cases share one output path; a file left by the case before would satisfy the exists
    // check below by itself.
    fs::remove(c.output);
    TestTransport t;
    Json args = {{"source", src.string()}, {"presets", {"slack"}}};
    // A null destDir stays in the arguments as an explicit null and must act like a missing one.
    for (auto& [k, v] : c.extra.items()) args[k] = v;
    ::testing::internal::CaptureStderr();
    auto [answer, done] = run_export(t, args);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, Answer::json_text("null")) << c.name;
    ASSERT_EQ(done.size(), 1u) << c.name;
    EXPECT_EQ(done[0]["ok"], true) << c.name << " " << done[0].dump();
    EXPECT_EQ(done[0]["path"], c.output.string()) << c.name;
    EXPECT_TRUE(fs::exists(c.output)) << c.name;
    EXPECT_EQ(err, "") << c.name;
    EXPECT_EQ(t.invoke("cancel_export"), Answer::error("当前没有导出任务")) << c.name;
  }
  // The picture has the preset's canvas, not the take's 64x36.
  EXPECT_EQ(probe(dir_ / "export_slack.mp4", "v:0", "stream=width,height"), "1280,720");
}

TEST_F(ExportCommand, ABareFileNameExportsIntoTheCurrentFolder) {
  make_take("testsrc2=s=64x36:r=60", 30, 0, 0.0, 64, 36);
  // The current folder belongs to the whole process. It is put back only after run_export has
  // waited for the job, which works with relative paths, and before the ASSERT, which could return
  // early and leave later tests in dir_.
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  TestTransport t;
  auto [answer, done] = run_export(t, {{"source", "capture.mp4"}, {"presets", {"slack"}}});
  fs::current_path(old);
  EXPECT_EQ(answer, Answer::json_text("null"));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["ok"], true) << done[0].dump();
  EXPECT_EQ(done[0]["path"], "export_slack.mp4");
  EXPECT_TRUE(fs::exists(dir_ / "export_slack.mp4"));
}

}  // namespace
}  // namespace morvix::commands
