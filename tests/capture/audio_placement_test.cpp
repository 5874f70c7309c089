/*
 * Checks the arithmetic that lays audio tracks over a video with its pauses cut out. A counter
 * value becomes seconds after the first frame: the difference divided by the frequency, less the
 * time paused before it. A segment then lasts until the next track starts, or for the last one
 * until the video ends, and at least 0.2 s.
 */
#include "morvix/capture/audio_placement.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvix::capture {
namespace {

// Sets only the path and the start; the expected values below follow from these alone.
audio::AudioTrack track(const char* path, uint64_t start_qpc) {
  audio::AudioTrack t;
  t.path = path;
  t.start_qpc = start_qpc;
  return t;
}

TEST(PlaceAudioSegments, RemovesPausesAndAllowsStartsBeforeTheFirstFrame) {
  // freq 1000, first frame at 1000, paused from 5000 to 7000, 8 s of video.
  const std::vector<audio::AudioTrack> tracks = {track("capture.sys0.wav", 900),
                                                 track("capture.sys1.wav", 7050)};
  const std::vector<PauseTicks> pauses = {{5000, 7000}};
  const auto segs = place_audio_segments(tracks, 1000, 1000.0, pauses, 8.0);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].path, "capture.sys0.wav");
  EXPECT_EQ(segs[1].path, "capture.sys1.wav");
  EXPECT_DOUBLE_EQ(segs[0].start, -0.1);  // not 1.8e16: the counter difference is signed
  // (7050 - 1000) / 1000 = 6.05 s, less the pause of 2 s. The first segment then lasts 4.05 + 0.1
  // = 4.15 s and the second 8 - 4.05 = 3.95 s.
  EXPECT_DOUBLE_EQ(segs[1].start, 4.05);
  EXPECT_DOUBLE_EQ(segs[0].duration, 4.15);
  EXPECT_DOUBLE_EQ(segs[1].duration, 3.95);
}

TEST(PlaceAudioSegments, DurationsNeverBelowTheFloor) {
  // The second track follows the first after 0.1 s; the third starts after the video's end.
  const std::vector<audio::AudioTrack> tracks = {track("a.wav", 1000), track("b.wav", 1100),
                                                 track("c.wav", 20000)};
  const auto segs = place_audio_segments(tracks, 1000, 1000.0, {}, 8.0);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].duration, 0.2);
  // Runs to the third start, 19.0 - 0.1, and is not cut at the end of the video at 8 s.
  EXPECT_DOUBLE_EQ(segs[1].duration, 18.9);
  EXPECT_EQ(segs[2].start, 19.0);
  EXPECT_EQ(segs[2].duration, 0.2);
}

TEST(PlaceAudioSegments, NoTracksNoSegments) {
  EXPECT_TRUE(place_audio_segments({}, 1000, 1000.0, {}, 8.0).empty());
}

TEST(PlaceAudioSegments, FrequencyBelowTwoCountsAsOne) {
  // Three ticks after the first frame are 3 s at a frequency of 1. Dividing by 1.5 would give 2 s,
  // and by 0 no finite number.
  const std::vector<audio::AudioTrack> tracks = {track("a.wav", 13)};
  for (double freq : {0.0, 1.0, 1.5}) {
    const auto segs = place_audio_segments(tracks, 10, freq, {}, 8.0);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].start, 3.0) << "freq " << freq;
    EXPECT_EQ(segs[0].duration, 5.0) << "freq " << freq;
  }
}

TEST(PausedBefore, CountsEachPauseUpToTheCounter) {
  const std::vector<PauseTicks> pauses = {{2000, 3000}, {5000, 7000}};
  struct Case {
    uint64_t c;
    double want;
  };
  // At 2500 half of the first pause has passed, 0.5 s; at 6000 the first counts whole and the
  // second for 1000 ticks, 2 s together.
  const Case cases[] = {{1000, 0.0}, {2000, 0.0}, {2500, 0.5}, {4000, 1.0}, {6000, 2.0}, {9000, 3.0}};
  for (const Case& k : cases) EXPECT_EQ(paused_before(k.c, pauses, 1000.0), k.want) << "c " << k.c;
}

TEST(PlaceAudioSegments, HugeCountersKeepEveryTick) {
  // Near 2^62 a double cannot hold the counters themselves; the differences stay exact.
  const uint64_t first = (uint64_t{1} << 62) + 3;
  // Doubles just above 2^62 are 1024 apart, so converting before subtracting would lose these
  // offsets of one and two ticks.
  const std::vector<audio::AudioTrack> tracks = {track("a.wav", first - 1), track("b.wav", first + 2)};
  const auto segs = place_audio_segments(tracks, first, 2.0, {}, 10.0);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].start, -0.5);
  EXPECT_EQ(segs[1].start, 1.0);
}

}  // namespace
}  // namespace morvix::capture
