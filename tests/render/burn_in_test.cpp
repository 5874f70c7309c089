#include "morvix/render/burn_in.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "morvix/common/files.h"
#include "morvix/process.h"
#include "temp_dir.h"

namespace morvix::render {
namespace {

using timeline::SubtitleCue;

constexpr std::string_view kHead1080 =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 1920\n"
    "PlayResY: 1080\n"
    "WrapStyle: 2\n"
    "ScaledBorderAndShadow: yes\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
    "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
    "MarginL, MarginR, MarginV, Encoding\n"
    "Style: Sub,Microsoft YaHei,39,&H00FFFFFF,&H00FFFFFF,&H00101010,&H96000000,-1,0,0,0,100,100,0,0,1,2.925,"
    "1.755,2,115,115,56,1\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

TEST(BurnInScript, WholeScriptForFullHd) {
  const std::vector<SubtitleCue> cues = {
      {"第二句", 10.0, 12.5},
      {"Hello\nworld", 5.996, 7.25},  // overlapping and out of order: kept as given
      {"a{\\b1}\\c", 11.0, 3725.5},
  };
  const std::string expected = std::string(kHead1080) +
                               "Dialogue: 0,0:00:10.00,0:00:12.50,Sub,,0,0,0,,第二句\n"
                               "Dialogue: 0,0:00:06.00,0:00:07.25,Sub,,0,0,0,,Hello\\Nworld\n"
                               "Dialogue: 0,0:00:11.00,1:02:05.50,Sub,,0,0,0,,a｛＼b1｝＼c\n";
  EXPECT_EQ(build_ass_subtitles(cues, 1920, 1080), expected);
}

TEST(BurnInScript, NoCuesEndsAfterEventsFormat) { EXPECT_EQ(build_ass_subtitles({}, 1920, 1080), kHead1080); }

TEST(BurnInScript, StyleFollowsCanvas) {
  struct Case {
    uint32_t w, h;
    std::string_view res, style_values;
  };
  const Case cases[] = {
      {2560, 1440, "PlayResX: 2560\nPlayResY: 1440\n", "Microsoft YaHei,52,"},
      {2560, 1440, "", ",1,3.9,2.34,2,154,154,75,1\n"},
      {1280, 720, "PlayResX: 1280\nPlayResY: 720\n", "Microsoft YaHei,26,"},
      {1280, 720, "", ",1,1.95,1.17,2,77,77,37,1\n"},
      {1080, 1920, "PlayResX: 1080\nPlayResY: 1920\n", "Microsoft YaHei,69,"},
      {1080, 1920, "", ",1,5.175,3.105,2,65,65,100,1\n"},
      // Small canvases stop at the floors: font 16 (not 11), outline 1.8 (not 1.2), shadow 1.
      {400, 300, "PlayResX: 400\nPlayResY: 300\n", "Microsoft YaHei,16,"},
      {400, 300, "", ",1,1.8,1,2,24,24,16,1\n"},
  };
  for (const Case& c : cases) {
    const std::string s = build_ass_subtitles({}, c.w, c.h);
    EXPECT_NE(s.find(c.res), std::string::npos) << c.w << "x" << c.h;
    EXPECT_NE(s.find(c.style_values), std::string::npos) << c.w << "x" << c.h << "\n" << s;
  }
}

TEST(BurnInScript, TimesRoundToHundredthsAndCarry) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double t;
    std::string_view text;
  };
  const Case cases[] = {
      {3725.5, "1:02:05.50"}, {12.345, "0:00:12.35"},   {5.996, "0:00:06.00"},
      {59.999, "0:01:00.00"}, {3599.996, "1:00:00.00"}, {-2.0, "0:00:00.00"},
      {nan, "0:00:00.00"},    {0.0, "0:00:00.00"},      {36000.07, "10:00:00.07"},
  };
  for (const Case& c : cases) EXPECT_EQ(ass_time(c.t), c.text) << c.t;
  // An unbounded end still gives a well-formed time.
  EXPECT_EQ(ass_time(inf).find(':'), ass_time(inf).size() - 9);
}

TEST(BurnInScript, CueTextCannotLeaveItsDialogueLine) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"{\\fs200\\pos(0,0)}big", "｛＼fs200＼pos(0,0)｝big"},
      {"one\ntwo\nthree", "one\\Ntwo\\Nthree"},
      {"a\\Nb", "a＼Nb"},  // a literal \N in the text is not a break
      // A carriage return would end the script line; the rest would be read as a line of its own.
      {"x\rDialogue: 0,0:00:00.00,9:00:00.00,Sub,,0,0,0,,{\\fs999}y",
       "x\\NDialogue: 0,0:00:00.00,9:00:00.00,Sub,,0,0,0,,｛＼fs999｝y"},
      {"x\r\ny", "x\\Ny"},
      {"中文，标点", "中文，标点"},
  };
  for (const Case& c : cases) EXPECT_EQ(ass_escape(c.in), c.out) << c.in;
  const std::vector<SubtitleCue> cues = {{"a\rb\nc", 1.0, 2.0}};
  const std::string s = build_ass_subtitles(cues, 1920, 1080);
  EXPECT_EQ(s.find('\r'), std::string::npos);
  EXPECT_TRUE(s.ends_with("Dialogue: 0,0:00:01.00,0:00:02.00,Sub,,0,0,0,,a\\Nb\\Nc\n"));
}

// What ffmpeg's subtitle filter draws from a script on a black 320 x 180 frame: the mean brightness
// of the top and the bottom third of the picture.
struct Drawn {
  double top = 0, bottom = 0;
};
Drawn draw_with_ffmpeg(const std::string& script) {
  const morvix::testing::TempDir tmp("burn-in");
  const std::filesystem::path dir = tmp.path();
  const std::filesystem::path ass = dir / "capture.burn.ass";
  Drawn d;
  if (write_file_atomic(ass, script)) {
    auto r = process::run(
        {.argv = {"ffmpeg", "-hide_banner", "-v", "error", "-f", "lavfi", "-i", "color=black:s=320x180:d=1",
                  "-vf", "ass=" + ass.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
         .out = process::Stdio::Pipe,
         .err = process::Stdio::Pipe});
    EXPECT_TRUE(r && r->status.success() && r->out.size() == 320u * 180u) << (r ? r->err : r.error().full());
    if (r && r->out.size() == 320u * 180u) {
      for (size_t y = 0; y < 60; ++y)
        for (size_t x = 0; x < 320; ++x) {
          d.top += static_cast<unsigned char>(r->out[y * 320 + x]);
          d.bottom += static_cast<unsigned char>(r->out[(y + 120) * 320 + x]);
        }
      d.top /= 60.0 * 320.0;
      d.bottom /= 60.0 * 320.0;
    }
  }
  return d;
}

TEST(BurnInScript, FfmpegDrawsTheCueAtTheBottomAndNothingElse) {
  const Drawn plain =
      draw_with_ffmpeg(build_ass_subtitles(std::vector<SubtitleCue>{{"HELLO", 0.0, 5.0}}, 320, 180));
  EXPECT_GT(plain.bottom, 1.0);
  EXPECT_LT(plain.top, 0.5);
  // A cue that tries to add an event of its own at the top of the picture, by a new script line
  // and by an alignment override, is drawn as one line of text at the bottom.
  const std::vector<SubtitleCue> cues = {
      {"HI\rDialogue: 0,0:00:00.00,0:00:05.00,Sub,,0,0,0,,{\\an8}TOP TOP TOP", 0.0, 5.0},
      {"{\\an8}TOP", 0.0, 5.0}};
  const Drawn d = draw_with_ffmpeg(build_ass_subtitles(cues, 320, 180));
  EXPECT_LT(d.top, 0.5);
  EXPECT_GT(d.bottom, 1.0);
  // The same event as a script line of its own does reach the top.
  const Drawn control =
      draw_with_ffmpeg(build_ass_subtitles({}, 320, 180) +
                       "Dialogue: 0,0:00:00.00,0:00:05.00,Sub,,0,0,0,,{\\an8}TOP TOP TOP\n");
  EXPECT_GT(control.top, 1.0);
}

}  // namespace
}  // namespace morvix::render
