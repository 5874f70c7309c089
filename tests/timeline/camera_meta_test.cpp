/*
 * Pins down the camera's metadata file: the exact JSON text that is written, the error texts of
 * the reader, and the mapping from a time t to camera time. The first two groups put real files
 * into fresh folders and read them back through CameraMeta::load; the last works on values in
 * memory. Texts are compared whole, so a change in spacing, number form or column counting fails
 * here.
 */
#include "morvix/timeline/camera_meta.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "morvix/common/files.h"
#include "temp_dir.h"

namespace morvix::timeline {
namespace {

namespace fs = std::filesystem;

fs::path temp_dir(const char* name) { return morvix::testing::fresh_dir(name); }

TEST(CameraMeta, FileFormWithPausesOnFourLines) {
  const CameraMeta meta{1280, 720, 30.0, -0.4, {{10.0, 3.0}, {12.5, 0.25}}};
  // Whole doubles keep their ".0", the text ends without a newline, and an empty pause list stays
  // "[]" on one line.
  EXPECT_EQ(
      camera_meta_text(meta),
      "{\n  \"width\": 1280,\n  \"height\": 720,\n  \"fps\": 30.0,\n  \"offset\": -0.4,\n  \"pauses\": [\n"
      "    [\n      10.0,\n      3.0\n    ],\n    [\n      12.5,\n      0.25\n    ]\n  ]\n}");
  EXPECT_EQ(
      camera_meta_text(CameraMeta{640, 480, 29.97, 0.0, {}}),
      "{\n  \"width\": 640,\n  \"height\": 480,\n  \"fps\": 29.97,\n  \"offset\": 0.0,\n  \"pauses\": []\n}");
  const fs::path path = temp_dir("camera_meta_save") / "capture.camera.json";
  ASSERT_TRUE(meta.save(path));
  EXPECT_EQ(CameraMeta::load(path).value(), meta);
}

TEST(CameraMeta, ReaderMessages) {
  const fs::path dir = temp_dir("camera_meta_load");
  // The column is where the reader stopped: a missing field is noticed at the closing brace,
  // character 46, and a repeated one at the end of its second key, character 40. The two "<ok>"
  // rows show that unknown keys are skipped and that a plain array in field order is accepted.
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"({"width":640,"height":480,"fps":30,"offset":0})", "missing field `pauses` at line 1 column 46"},
      {R"({"width":640.5,"height":480,"fps":30,"offset":0,"pauses":[]})",
       "invalid type: floating point `640.5`, expected u32 at line 1 column 14"},
      {R"({"width":-1,"height":480,"fps":30,"offset":0,"pauses":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"width":640,"height":480,"fps":30,"fps":30,"offset":0,"pauses":[]})",
       "duplicate field `fps` at line 1 column 40"},
      {R"({"width":640,"height":480,"fps":30,"offset":0,"pauses":[[1,2,3]]})",
       "trailing characters at line 1 column 62"},
      {R"({"width":640,"height":480,"fps":30,"offset":0,"pauses":[[1]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 59"},
      {R"([640,480,30,0])",
       "invalid length 4, expected struct CameraMeta with 5 elements at line 1 column 14"},
      {R"(null)", "invalid type: null, expected struct CameraMeta at line 1 column 4"},
      {R"({"width":640,"height":480,"fps":30,"offset":-0.5,"pauses":[],"v2":{"x":[1]}})", "<ok>"},
      {R"([640,480,30,-0.5,[[1,2]]])", "<ok>"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / "capture.camera.json";
    ASSERT_TRUE(write_file_atomic(path, c.text));
    auto r = CameraMeta::load(path);
    EXPECT_EQ(r ? std::string("<ok>") : r.error().message(), c.message) << c.text;
  }
  const fs::path path = dir / "capture.camera.json";
  ASSERT_TRUE(write_file_atomic(path, R"({"width":640,"height":480,"fps":30,"offset":0,"pauses":[]})"));
  EXPECT_EQ(CameraMeta::load(path).value().fps, 30.0);

  const fs::path missing = dir / "none.camera.json";
  // The outer message names the path and the cause carries the system's text, so both are checked.
  auto r = CameraMeta::load(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "读取摄像头元信息失败：" + missing.string());
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "No such file or directory");

  // save() does not create missing folders; it reports them like the reader does.
  auto w = CameraMeta{}.save(dir / "no" / "such" / "capture.camera.json");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "写摄像头元信息失败：" + (dir / "no" / "such" / "capture.camera.json").string());
  ASSERT_NE(w.error().cause(), nullptr);
  EXPECT_EQ(w.error().cause()->message(), "No such file or directory");
}

TEST(CameraMeta, CamTime) {
  // The rule behind the numbers: t - offset, plus the length of each pause that starts at or
  // before t. At t = 10 with offset 0.5 that is 10 - 0.5 + 3 = 12.5; the start is compared with t
  // itself, as 9.5 would still lie before the pause.
  const struct {
    double offset;
    std::vector<std::pair<double, double>> pauses;
    double t;
    double expected;
  } cases[] = {
      {-0.4, {}, 5.0, 5.4},
      {0.5, {{10.0, 3.0}}, 5.0, 4.5},
      {0.5, {{10.0, 3.0}}, 10.0, 12.5},  // a pause exactly at t has passed
      {0.5, {{10.0, 3.0}}, 12.0, 14.5},
      {0.0, {{4.0, 1.0}, {9.0, 2.0}}, 3.9, 3.9},
      {0.0, {{4.0, 1.0}, {9.0, 2.0}}, 4.0, 5.0},
      {0.0, {{4.0, 1.0}, {9.0, 2.0}}, 8.9, 9.9},
      {0.0, {{4.0, 1.0}, {9.0, 2.0}}, 9.0, 12.0},
  };
  for (const auto& c : cases) {
    const CameraMeta meta{640, 480, 30.0, c.offset, c.pauses};
    EXPECT_DOUBLE_EQ(meta.cam_time(c.t), c.expected) << c.t;
  }
}

}  // namespace
}  // namespace morvix::timeline
