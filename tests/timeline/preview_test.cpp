#include "morvix/timeline/preview.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvix/timeline/take_folder.h"
#include "temp_dir.h"

namespace morvix::timeline {
namespace {

namespace fs = std::filesystem;

class PreviewTake : public ::testing::Test {
 protected:
  fs::path source() const { return dir_ / "capture.mp4"; }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  // The golden text with the folder's path in place of {DIR}.
  std::string with_dir(std::string golden) const {
    const std::string d = dir_.string();
    for (size_t at; (at = golden.find("{DIR}")) != std::string::npos;) golden.replace(at, 5, d);
    return golden;
  }

  morvix::testing::TempDir tmp_{"preview"};
  const fs::path dir_ = tmp_.path();
};

constexpr const char* kCameraJson = R"({
  "width": 640,
  "height": 480,
  "fps": 30.0,
  "offset": -0.4,
  "pauses": [
    [
      2.5,
      1.25
    ]
  ]
})";

EventsDoc small_take() {
  EventsDoc doc;
  doc.frame = {1280, 720};
  doc.window = {320, 180, 1280, 720};
  doc.samples = {{0.0, 640, 360}, {0.03333333333333333, 652, 371}};
  doc.clicks = {{0.03333333333333333, 652, 371, "left", true},
                {0.5, 700, 400, "right", true},
                {0.6, 700, 400, "right", false}};
  return doc;
}

// The keyframes worked by hand: the right press at 0.5 is 56 px from the left one at (652, 371), so
// both form one group of 2 (zoom 1.9) at their mean (676, 385.5), inside the clamp bounds of the
// 1280 / 1.9 by 720 / 1.9 view. The zoom-in starts at max(0.033 - 0.05, 0 + 0.02) = 0.02 and ends
// 0.4 later (0.02 + 0.4 is 0.42000000000000004 in doubles); the hold ends at max(0.5 + 0.55,
// 0.42 + 0.3) = 1.05 and the zoom-out at 1.05 + 0.4 (1.4500000000000002); the leading keyframe
// moves to 0.001.
TEST_F(PreviewTake, GoldenAnswerWithCamera) {
  put("capture.camera.json", kCameraJson);
  put("capture.camera.mp4", "");
  const std::string got = describe_preview(source(), small_take(), take::preview_path(source()));
  EXPECT_EQ(got, with_dir(R"({"proxy_path":"{DIR}/preview.mp4","src_width":1280,"src_height":720,)"
                          R"("duration":0.1,"canvas_w":2560,"canvas_h":1440,"padding":0.03,"radius":16.0,)"
                          R"("bg_top":[11,18,32],"bg_bottom":[27,39,64],)"
                          R"("keyframes":[[0.001,640.0,360.0,1.0],[0.02,640.0,360.0,1.0],)"
                          R"([0.42000000000000004,676.0,385.5,1.9],[1.05,676.0,385.5,1.9],)"
                          R"([1.4500000000000002,640.0,360.0,1.0]],)"
                          R"("cursor":[[0.0,640.0,360.0],[0.03333333333333333,652.0,371.0]],)"
                          R"("clicks":[[0.03333333333333333,652.0,371.0]],)"
                          R"("camera":{"path":"{DIR}/capture.camera.mp4","width":640,"height":480,)"
                          R"("offset":-0.4,"pauses":[[2.5,1.25]]}})"));
}

TEST_F(PreviewTake, GoldenAnswerOfAnEmptyTake) {
  EventsDoc doc;
  doc.frame = {1919, 1079};
  const std::string got = describe_preview(source(), doc, take::preview_path(source()));
  EXPECT_EQ(got, with_dir(R"({"proxy_path":"{DIR}/preview.mp4","src_width":1919,"src_height":1079,)"
                          R"("duration":0.1,"canvas_w":2560,"canvas_h":1440,"padding":0.03,"radius":16.0,)"
                          R"("bg_top":[11,18,32],"bg_bottom":[27,39,64],"keyframes":[[0.0,959.5,539.5,1.0]],)"
                          R"("cursor":[],"clicks":[],"camera":null})"));
}

TEST_F(PreviewTake, CameraLeftOutUnlessMetadataLoadsAndVideoExists) {
  const EventsDoc doc = small_take();
  auto camera = [&] { return build_preview_info(source(), doc, take::preview_path(source())).camera; };
  EXPECT_EQ(camera(), std::nullopt);  // neither file
  put("capture.camera.json", kCameraJson);
  EXPECT_EQ(camera(), std::nullopt);  // the video is missing
  put("capture.camera.mp4", "");
  ASSERT_NE(camera(), std::nullopt);
  EXPECT_EQ(*camera(),
            (PreviewCamera{(dir_ / "capture.camera.mp4").string(), 640, 480, -0.4, {{2.5, 1.25}}, {}}));
  put("capture.camera.json", "{\"width\": 640");  // does not parse
  EXPECT_EQ(camera(), std::nullopt);
  put("capture.camera.json", R"({"width": 640, "height": 480, "fps": 30, "offset": 0})");  // no pauses
  EXPECT_EQ(camera(), std::nullopt);
}

TEST(PreviewCursor, StrideKeepsAtMost7999Points) {
  struct Case {
    size_t n;
    size_t points;
    size_t last_index;
  };
  const Case cases[] = {{1, 1, 0},          {3999, 3999, 3998},  {4000, 4000, 3999},  {7999, 7999, 7998},
                        {8000, 4000, 7998}, {10000, 5000, 9998}, {12000, 4000, 11997}};
  for (const Case& c : cases) {
    EventsDoc doc;
    doc.frame = {100, 100};
    for (size_t i = 0; i < c.n; ++i)
      doc.samples.push_back({static_cast<double>(i), static_cast<int32_t>(i % 100), 7});
    const PreviewInfo info = build_preview_info("/nonexistent/capture.mp4", doc, "/nonexistent/preview.mp4");
    ASSERT_EQ(info.cursor.size(), c.points) << "n " << c.n;
    EXPECT_EQ(info.cursor.front(), (PreviewPoint{0.0, 0.0, 7.0})) << "n " << c.n;
    EXPECT_EQ(info.cursor.back().t, static_cast<double>(c.last_index)) << "n " << c.n;
  }
}

TEST(PreviewDuration, LastSampleWithAFloor) {
  struct Case {
    std::vector<CursorPoint> samples;
    double want;
  };
  const Case cases[] = {
      {{}, 0.1},
      {{{0.0, 1, 1}, {0.05, 1, 1}}, 0.1},
      {{{0.0, 1, 1}, {61.25, 1, 1}}, 61.25},
      {{{70.0, 1, 1}, {61.25, 1, 1}}, 61.25},  // the last in document order, not the largest
  };
  for (const Case& c : cases) {
    EventsDoc doc;
    doc.samples = c.samples;
    EXPECT_EQ(build_preview_info("/nonexistent/capture.mp4", doc, "/nonexistent/preview.mp4").duration,
              c.want);
  }
}

TEST(PreviewClicks, LeftPressesOnlyButEveryPressZooms) {
  EventsDoc doc;
  doc.frame = {1920, 1080};
  doc.clicks = {{1.0, 10, 20, "left", true},    {1.1, 10, 20, "left", false},
                {5.0, 900, 500, "right", true}, {5.1, 900, 500, "right", false},
                {9.0, 30, 40, "middle", true},  {12.0, 50, 60, "left", true}};
  const PreviewInfo info = build_preview_info("/nonexistent/capture.mp4", doc, "/nonexistent/preview.mp4");
  EXPECT_EQ(info.clicks, (std::vector<PreviewPoint>{{1.0, 10, 20}, {12.0, 50, 60}}));
  EXPECT_EQ(info.keyframes, CameraTrack::from_clicks(doc).keyframes);
  EXPECT_EQ(info.keyframes.size(), 1u + 4 * 4);  // four groups, the right and middle presses included
}

TEST(PreviewProxy, PathsThatAreNotUtf8ReachThePageAsReplacementCharacters) {
  const PreviewInfo info = build_preview_info("/x/capture.mp4", {}, fs::path("/t\xff/preview.mp4"));
  EXPECT_EQ(info.proxy_path, "/t\xEF\xBF\xBD/preview.mp4");
}

}  // namespace
}  // namespace morvix::timeline
