#include "morvix/media/probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace morvix::media {
namespace {

TEST(FrameSizeProbe, FirstQualifyingTokenOfAVideoLine) {
  struct Case {
    const char* text;
    std::optional<std::pair<uint32_t, uint32_t>> size;
  };
  using P = std::pair<uint32_t, uint32_t>;
  const Case cases[] = {
      {"  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 1280x720 [SAR "
       "1:1 "
       "DAR 16:9], 30 fps\n",
       P{1280, 720}},
      // Followed by a comma it does not qualify; nothing else does.
      {"  Stream #0:0: Video: h264, yuv420p, 1280x720, 30 fps\n", std::nullopt},
      {"  Stream #0:0: Video: h264, 0x720 1280x100000 640x360 \n", P{640, 360}},
      {"Input #0, mov, from 'a 1920x1080 b':\n  Stream #0:0: Video: h264 1024x768\r\n", P{1024, 768}},
      {"  Stream #0:1: Audio: aac 1280x720\n", std::nullopt},
      {"  Stream #0:0: Video: h264 x720 1280x 12x34x56\n", std::nullopt},
      {"  Stream #0:0: video: h264 320x240\n", std::nullopt},  // "Video:" is case-sensitive
      {"  Stream #0:0: Video: h264\u3000320x240\u3000\n", P{320, 240}},
  };
  for (const Case& c : cases) EXPECT_EQ(first_exact_size(parse_description(c.text)), c.size) << c.text;
}

TEST(Description, DurationFromTheFirstUsableField) {
  struct Case {
    const char* text;
    std::optional<double> duration;
  };
  const Case cases[] = {
      {"  Duration: 00:01:05.50, start: 0.000000, bitrate: 1069 kb/s\n", 65.5},
      {"  Duration: N/A, bitrate: N/A\n  Duration: 00:00:02.25\n", 2.25},
      {"Duration: 01:xx:03.5,\n", 3603.5},
      {"Duration: 00:03\n", std::nullopt},
      {"no duration here\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_description(c.text).duration, c.duration) << c.text;
}

TEST(Description, ProgressSecondsFromTheLastWholeTimeLine) {
  EXPECT_EQ(progress_seconds("frame=1\nout_time_us=500000\nprogress=continue\nout_time_us=1250000\n"), 1.25);
  EXPECT_EQ(progress_seconds("out_time_us=2000000\nout_time_us=N/A\r\n"), 2.0);
  EXPECT_EQ(progress_seconds("out_time=00:00:01.000000\n"), std::nullopt);
}

}  // namespace
}  // namespace morvix::media
