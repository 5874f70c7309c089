#include "morvix/timeline/subtitles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "morvix/common/files.h"
#include "temp_dir.h"

namespace morvix::timeline {
namespace {

namespace fs = std::filesystem;

std::string srt_fixture(const char* name) {
  return read_file(fs::path(MORVIX_FIXTURES) / "srt" / name).value();
}

TEST(Srt, ParsesBlocks) {
  const std::vector<SubtitleCue> expected = {
      {"Hello", 1.0, 2.5},
      {"第二行\nworld", 3.0, 4.0},
      {"last --> still text", 8.0, 9.0},
  };
  EXPECT_EQ(parse_srt(srt_fixture("plain.srt")), expected);
  // A byte-order mark and CRLF line ends change nothing.
  EXPECT_EQ(parse_srt(srt_fixture("bom_crlf.srt")), expected);
  EXPECT_EQ(parse_srt("\xEF\xBB\xBF\xEF\xBB\xBF" + srt_fixture("plain.srt")), expected);
}

TEST(Srt, BlankOnlyLineDoesNotSeparateBlocks) {
  const auto cues =
      parse_srt("1\n00:00:01,000 --> 00:00:02,000\nA\n \t\n2\n00:00:03,000 --> 00:00:04,000\nB\n");
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].text, "A\n2\n00:00:03,000 --> 00:00:04,000\nB");
  EXPECT_EQ(cues[0].end, 2.0);
  // Full-width spaces are white space too.
  const auto wide = parse_srt("\u3000\u30001\n\u300000:00:01,000 --> 00:00:02,000\u3000\n\u3000字幕\u3000\n");
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].text, "字幕");
  EXPECT_TRUE(parse_srt("").empty());
  EXPECT_TRUE(parse_srt("\n\n   \n\n").empty());
}

TEST(Srt, Times) {
  const struct {
    std::string_view text;
    std::optional<double> seconds;
  } cases[] = {
      {"01:02:03,004", 3723.004},   {"00:00:01.500", 1.5},       {"1:2:3:4", 3723.0},
      {"0.5:0:0", 1800.0},          {"00:00:1e1", 10.0},         {"-0:00:01", 1.0},
      {"00:01,500", std::nullopt},  {"00:00: 01", std::nullopt}, {"00:00:01 ", std::nullopt},
      {"00:00:inf", std::nullopt},  {"00:00:nan", std::nullopt}, {"00:00:infinity", std::nullopt},
      {"00:00:0x10", std::nullopt}, {"00:00:", std::nullopt},    {"00:00:.", std::nullopt},
      {"00:00:1e", std::nullopt},   {"1e308:0:0", std::nullopt},  // overflows to infinity
  };
  for (const auto& c : cases) EXPECT_EQ(parse_srt_time(c.text), c.seconds) << c.text;
}

TEST(Srt, MapsCuesThroughSlices) {
  const SubtitleCue cue{"x", 1.0, 3.0};
  const EditSlice cut[] = {{0.0, 2.0, 1.0}, {2.5, 5.0, 2.0}};
  auto pieces = map_cues_to_output({&cue, 1}, cut, 10.0);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], (SubtitleCue{"x", 1.0, 2.0}));
  EXPECT_DOUBLE_EQ(pieces[1].start, 2.0);
  EXPECT_DOUBLE_EQ(pieces[1].end, 2.25);

  // Overlap under 0.05 s; a 0.3 s overlap at speed 2 lasts 0.15 s on output.
  const SubtitleCue brief{"b", 1.96, 2.5};
  const EditSlice first[] = {{0.0, 2.0, 1.0}};
  EXPECT_TRUE(map_cues_to_output({&brief, 1}, first, 10.0).empty());
  const SubtitleCue fast{"f", 4.7, 6.0};
  const EditSlice quick[] = {{0.0, 5.0, 2.0}};
  EXPECT_TRUE(map_cues_to_output({&fast, 1}, quick, 10.0).empty());

  // No slices: the whole source, clipped to the duration, sorted by start.
  const std::vector<SubtitleCue> cues = {{"late", 8.0, 12.0}, {"early", 0.5, 1.0}, {"gone", 9.98, 11.0}};
  const std::vector<SubtitleCue> expected = {{"early", 0.5, 1.0}, {"late", 8.0, 10.0}};
  EXPECT_EQ(map_cues_to_output(cues, {}, 10.0), expected);

  // A NaN time is clamped away like a missing bound: no piece carries it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<SubtitleCue> bad = {{"n", nan, 2.0}, {"m", 1.0, nan}, {"o", nan, nan}};
  for (const auto& p : map_cues_to_output(bad, {}, 10.0)) {
    EXPECT_TRUE(std::isfinite(p.start) && std::isfinite(p.end)) << p.text;
  }
  const EditSlice nan_slices[] = {{nan, 2.0, 1.0}, {3.0, nan, 1.0}, {4.0, 6.0, nan}};
  const SubtitleCue wide{"w", 0.0, 10.0};
  for (const auto& p : map_cues_to_output({&wide, 1}, nan_slices, 10.0)) {
    EXPECT_TRUE(std::isfinite(p.start) && std::isfinite(p.end)) << p.start << " " << p.end;
  }
}

// The .srt written beside an export: what parse_srt reads back, to the millisecond.
TEST(Srt, WritesWhatItReadsBack) {
  const std::vector<SubtitleCue> cues = {
      {"你好", 0.0004, 1.2346},
      {"两行\n\n  第二行  ", 61.5, 3725.0016},
      {"  ", 5, 6},          // nothing to show: left out, and the numbers stay in a row
      {"早", -2, 0.25},      // before the start: at 0
      {"晚", 4e8, 4e8 + 1},  // past what SubRip can write: at its last stamp
  };
  EXPECT_EQ(format_srt(cues),
            "1\n00:00:00,000 --> 00:00:01,235\n你好\n\n"
            "2\n00:01:01,500 --> 01:02:05,002\n两行\n第二行\n\n"
            "3\n00:00:00,000 --> 00:00:00,250\n早\n\n"
            "4\n99999:59:59,999 --> 99999:59:59,999\n晚\n\n");
  const auto back = parse_srt(format_srt(std::span(cues).first(2)));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].text, "两行\n第二行");
  EXPECT_DOUBLE_EQ(back[1].start, 61.5);
  EXPECT_EQ(format_srt({}), "");
}

TEST(Srt, ReadSrtAndTheAnswer) {
  const fs::path dir = morvix::testing::fresh_dir("srt_answer");
  const fs::path source = dir / "capture.mp4";
  EXPECT_EQ(read_subtitles(source), "null");
  auto missing = read_srt(dir / "capture.srt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "读取字幕失败：" + (dir / "capture.srt").string());

  ASSERT_TRUE(write_file_atomic(dir / "capture.srt",
                                "1\n00:00:01,000 --> 00:00:02,500\nHello \"you\"\n\n"
                                "2\n00:00:03,000 --> 00:00:04,000\n第一\n第二\n"));
  EXPECT_EQ(
      read_subtitles(source),
      R"([{"start":1.0,"end":2.5,"text":"Hello \"you\""},{"start":3.0,"end":4.0,"text":"第一\n第二"}])");
  EXPECT_EQ(read_srt(dir / "capture.srt").value().size(), 2u);

  ASSERT_TRUE(write_file_atomic(dir / "capture.srt", "\n \n\n garbage\n\n"));
  EXPECT_EQ(read_subtitles(source), "null");
  // A legacy 8-bit file is not UTF-8: null, and read_srt fails.
  ASSERT_TRUE(write_file_atomic(dir / "capture.srt", "1\n00:00:01,000 --> 00:00:02,000\ncaf\xE9\n"));
  EXPECT_EQ(read_subtitles(source), "null");
  EXPECT_FALSE(read_srt(dir / "capture.srt"));
}

}  // namespace
}  // namespace morvix::timeline
