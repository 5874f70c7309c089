// The export's numbers and texts without any process: presets, formats, bit rates, the size-fitting
// rates and command lines, the length estimates and the exact bytes of its events.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/export_commands.h"
#include "morvix/common/files.h"

namespace morvix::commands {
namespace {

namespace fs = std::filesystem;
using media::EncoderKind;

// Lookups are exact: case, a trailing space and the empty string all miss. Presets fix the frame
// size and the optional byte target, while formats decide the encoder and whether a target, sound
// or the palette stage applies at all.
TEST(ExportTables, PresetsAndFormatsByExactName) {
  struct P {
    const char* name;
    uint32_t w, h;
    // Empty means the preset has no size limit, as with portal, which is different from a target
    // of zero bytes.
    std::optional<uint64_t> target;
  };
  for (const P& p : {P{"slack", 1280, 720, 9'500'000}, P{"email", 1920, 1080, 24'000'000},
                     P{"portal", 2560, 1440, std::nullopt}, P{"vertical", 1080, 1920, 18'000'000}}) {
    const ExportPreset* found = find_preset(p.name);
    // This has to be an assertion that stops the test, because the lines below dereference the
    // pointer.
    ASSERT_NE(found, nullptr) << p.name;
    EXPECT_EQ(found->width, p.w) << p.name;
    EXPECT_EQ(found->height, p.h) << p.name;
    EXPECT_EQ(found->target_bytes, p.target) << p.name;
  }
  for (const char* name : {"Slack", "4k", "", "portal "}) EXPECT_EQ(find_preset(name), nullptr) << name;

  const auto mp4 = find_format("mp4");
  const auto gif = find_format("gif");
  const auto prores = find_format("prores");
  ASSERT_TRUE(mp4 && gif && prores);
  // GIF shares the H.264 encoder with mp4 because its render is an intermediate mp4 that the
  // palette stage then turns into the GIF.
  EXPECT_EQ(mp4->encoder(), media::default_h264_encoder());
  EXPECT_EQ(gif->encoder(), media::default_h264_encoder());
  EXPECT_EQ(prores->encoder(), EncoderKind::ProResKs);
  // Only mp4 is sized. A preset's byte target therefore has no effect on GIF or ProRes, even for a
  // preset such as slack that carries one.
  EXPECT_TRUE(mp4->sized && mp4->with_audio && !mp4->gif);
  EXPECT_TRUE(!gif->sized && !gif->with_audio && gif->gif);
  EXPECT_TRUE(!prores->sized && prores->with_audio && !prores->gif);
  for (const char* name : {"MP4", "mov", "", "gif "}) EXPECT_FALSE(find_format(name)) << name;

  struct F {
    const char* format;
    const char* output;
    const char* render;
    const char* palette;
  };
  // Only the GIF row has a render path that differs from its output. For mp4 and prores the two
  // are equal, so the render writes the final file directly. The palette path is filled in for
  // every format, whether or not a palette is made.
  for (const F& f :
       {F{"mp4", "/d/export_slack.mp4", "/d/export_slack.mp4", "/d/export_slack.palette.png"},
        F{"gif", "/d/export_slack.gif", "/d/export_slack.tmp.mp4", "/d/export_slack.palette.png"},
        F{"prores", "/d/export_slack.mov", "/d/export_slack.mov", "/d/export_slack.palette.png"}}) {
    const PresetFiles files = preset_files("/d", "slack", *find_format(f.format));
    EXPECT_EQ(files.output, f.output);
    EXPECT_EQ(files.render, f.render);
    EXPECT_EQ(files.palette, f.palette);
    EXPECT_EQ(files.burn, "/d/export_slack.burn.ass");
    // The fitting file is named from the output, not from the preset, so an output that was given
    // a numbered name gets a matching side file.
    EXPECT_EQ(files.fit, side_file(files.output, ".fit.mp4"));
  }
}

// The expected rate is 88 % of the target's bits spread over the length, held between 1.2 and 16
// Mbit/s. For email at 60 s, 24,000,000 * 8 / 60 = 3,200,000, and 88 % of that is 2,816,000. Slack
// over the same minute comes to about 1,114,667, which the floor raises to 1,200,000. No target at
// all gives the ceiling.
TEST(ExportTables, BitRatesForTargetsAndLengths) {
  struct C {
    std::optional<uint64_t> target;
    double seconds;
    uint32_t expected;
  };
  // NaN fails every ordered comparison, so a plain clamp can let it through. Infinity divides the
  // target down to zero. Both need a row of their own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const C& c : {
           C{24'000'000, 60, 2'816'000},                            // email
           C{18'000'000, 60, 2'112'000},                            // vertical
           C{9'500'000, 60, 1'200'000},                             // slack: the floor
           C{std::nullopt, 60, 16'000'000},                         // portal, and every prores
           C{24'000'000, 0.1, 16'000'000},                          // short takes count as 1 s
           C{24'000'000, nan, 16'000'000},                          // NaN counts as 1 s too
           C{24'000'000, inf, 1'200'000},                           // endless: the floor
           C{std::numeric_limits<uint64_t>::max(), 1, 16'000'000},  // past 32 bits: the ceiling
       }) {
    EXPECT_EQ(render_bitrate(c.target, c.seconds), c.expected) << c.seconds;
  }
}

TEST(ExportTables, FitRatesAndBothCommandLines) {
  // The fitting rate takes 92 % of the target: 9,500,000 * 8 / 60 * 0.92 = 1,165,333 after
  // truncation. The peak rate is 1.35 times that, again truncated, and the buffer is twice it,
  // which is two seconds of picture at the chosen rate.
  const FitRate r = fit_rate(12'000'000, 9'500'000, 60);
  EXPECT_EQ(r.bitrate, 1'165'333u);
  EXPECT_EQ(r.maxrate, 1'573'199u);
  EXPECT_EQ(r.bufsize, 2'330'666u);
  // A far-off target bottoms out at 100 kbit/s (a 500 kbit/s floor was above what long takes were
  // rendered at, so the re-encode made them larger); a rate past 32 bits stops at 16 Mbit/s.
  EXPECT_EQ(fit_rate(2'000'000, 10, 1).bitrate, 100'000u);
  EXPECT_EQ(fit_rate(900'000'000, 899'000'000, 1).bitrate, 16'000'000u);
  // The copied sound keeps its bytes: the picture gets what the target leaves of them. A 250 s
  // take of 12 MB of which 3 MB sound, aimed at 9.5 MB: 6.5 MB of picture, not 9.5.
  EXPECT_EQ(fit_rate(12'000'000, 9'500'000, 250, 3'000'000).bitrate, 191'360u);
  EXPECT_EQ(fit_rate(12'000'000, 9'500'000, 250, 0).bitrate, 279'680u);
  // Sound over the target leaves the picture the floor.
  EXPECT_EQ(fit_rate(12'000'000, 9'500'000, 250, 10'000'000).bitrate, 100'000u);

  // The order matters because the whole vector is compared. All sound tracks are mapped and
  // copied, which is why their bytes must come off the picture's budget. The question mark in 0:a?
  // lets a file without sound pass instead of failing the run.
  const std::vector<std::string> nvenc = {"-y",
                                          "-v",
                                          "error",
                                          "-i",
                                          "/out/export_slack.mp4",
                                          "-c:v",
                                          "h264_nvenc",
                                          "-preset",
                                          "p5",
                                          "-b:v",
                                          "1165333",
                                          "-maxrate",
                                          "1573199",
                                          "-bufsize",
                                          "2330666",
                                          "-map",
                                          "0:v:0",
                                          "-map",
                                          "0:a?",
                                          "-c:a",
                                          "copy",
                                          "-movflags",
                                          "+faststart",
                                          "/out/export_slack.fit.mp4"};
  EXPECT_EQ(fit_argv("/out/export_slack.mp4", "/out/export_slack.fit.mp4", r, EncoderKind::H264Nvenc), nvenc);
  std::vector<std::string> x264 = nvenc;
  // Indexes 6 and 8 are the values after -c:v and -preset, the only two arguments that depend on
  // the encoder. Inserting an argument earlier in the list shifts both.
  x264[6] = "libx264";
  x264[8] = "medium";
  EXPECT_EQ(fit_argv("/out/export_slack.mp4", "/out/export_slack.fit.mp4", r, EncoderKind::Libx264), x264);
  // A relative output (a bare source name) cannot be read as an option or a protocol.
  const auto rel = fit_argv("-i.mp4", "-i.fit.mp4", r, EncoderKind::Libx264);
  EXPECT_EQ(rel[4], "./-i.mp4");
  EXPECT_EQ(rel.back(), "./-i.fit.mp4");
}

TEST(ExportTables, LengthEstimatesAndFrameTotals) {
  timeline::EventsDoc doc;
  doc.samples = {{0.0, 1, 1}, {12.34, 2, 2}};
  timeline::EventsDoc empty;
  timeline::EventsDoc at_zero;
  at_zero.samples = {{0.0, 1, 1}};
  // Frames are counted at 60 a second and rounded up: 12.34 * 60 = 740.4 gives 741. A missing or
  // empty document falls back to ten seconds, hence 600, but a single sample at zero is a real
  // length of 0 and gets no fallback.
  EXPECT_EQ(frames_for(output_estimate({}, source_estimate(doc))), 741u);
  EXPECT_EQ(frames_for(output_estimate({}, source_estimate(std::nullopt))), 600u);
  EXPECT_EQ(frames_for(output_estimate({}, source_estimate(empty))), 600u);
  EXPECT_EQ(frames_for(output_estimate({}, source_estimate(at_zero))), 0u);

  // Each slice adds its length divided by its speed, with speeds below 0.25 raised to 0.25: 10 / 2
  // + 5 / 0.25 = 25. The source length of 99 plays no part once there are slices.
  const std::vector<timeline::EditSlice> sped = {{0, 10, 2}, {20, 25, 0.1}};
  EXPECT_DOUBLE_EQ(output_estimate(sped, 99), 25.0);
  // Empty and reversed slices add nothing, and the sum is then held at 0.1 s, so the total is 6
  // frames rather than 0.
  const std::vector<timeline::EditSlice> nothing = {{5, 5, 1}, {9, 3, 1}};
  EXPECT_DOUBLE_EQ(output_estimate(nothing, 99), 0.1);
  EXPECT_EQ(frames_for(output_estimate(nothing, 99)), 6u);
  // The slice's length overflows a double to infinity. The frame count must saturate, since
  // converting an out-of-range double to an integer is undefined behaviour.
  const std::vector<timeline::EditSlice> endless = {{-1e308, 1e308, 0.25}};
  EXPECT_EQ(frames_for(output_estimate(endless, 99)), std::numeric_limits<uint64_t>::max());

  EXPECT_EQ(frames_for(-3), 0u);
  EXPECT_EQ(frames_for(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(frames_for(1e300), std::numeric_limits<uint64_t>::max());

  // The renderer plays half a second past the last sample, and everything without samples.
  EXPECT_DOUBLE_EQ(render_source_length(doc), 12.84);
  EXPECT_TRUE(std::isinf(render_source_length(empty)));
  EXPECT_TRUE(std::isinf(render_source_length(std::nullopt)));
}

TEST(ExportTables, DestinationFolder) {
  struct C {
    const char* source;
    std::optional<std::string> dest;
    const char* expected;
  };
  // A destination that is blank, including one made of the ideographic space U+3000, falls back to
  // the source's folder. Any other text is used untrimmed, so " /o " keeps its spaces. A bare file
  // name gives an empty path, and the root gives ".".
  for (const C& c : {C{"/t/1/capture.mp4", std::nullopt, "/t/1"}, C{"/t/1/capture.mp4", "   ", "/t/1"},
                     C{"/t/1/capture.mp4", "\u3000\t", "/t/1"}, C{"/t/1/capture.mp4", "", "/t/1"},
                     C{"/t/1/capture.mp4", " /o ", " /o "}, C{"capture.mp4", std::nullopt, ""},
                     C{"/", std::nullopt, "."}}) {
    EXPECT_EQ(export_dest_dir(c.source, c.dest), fs::path(c.expected))
        << c.source << " " << c.dest.value_or("-");
  }
}

TEST(ExportEvents, ProgressDoneAndPaletteBytes) {
  struct C {
    uint64_t done, total;
    double elapsed;
    const char* expected;
  };
  // The time left is elapsed * (total - done) / done: 4 * 570 / 30 = 76. At 1 % it is null, as too
  // little has been done to judge the pace. A done count past the total caps at 100 %, a total of
  // 0 is reported as 1, and a negative elapsed time gives 0 instead of a negative estimate.
  for (const C& c : {
           C{30, 600, 4,
             R"({"done":30,"eta_secs":76.0,"format":"mp4","pct":5.0,"preset":"slack","total":600})"},
           C{6, 600, 4,
             R"({"done":6,"eta_secs":null,"format":"mp4","pct":1.0,"preset":"slack","total":600})"},
           C{700, 600, 9,
             R"({"done":700,"eta_secs":0.0,"format":"mp4","pct":100.0,"preset":"slack","total":600})"},
           C{1, 0, 2, R"({"done":1,"eta_secs":0.0,"format":"mp4","pct":100.0,"preset":"slack","total":1})"},
           C{1, 3, -1, R"({"done":1,"eta_secs":0.0,"format":"mp4","pct":33.3,"preset":"slack","total":3})"},
       }) {
    EXPECT_EQ(render_progress_json(c.done, c.total, c.elapsed, "mp4", "slack"), c.expected);
  }
  // The stage key sets this event apart from frame progress. Its done and total are both 0, so a
  // reader must not work out a percentage from them.
  EXPECT_EQ(
      palette_progress_json("email"),
      R"({"done":0,"eta_secs":0.0,"format":"gif","pct":100.0,"preset":"email","stage":"palette","total":0})");

  // Unlike the progress events, whose keys are in alphabetical order, this one keeps the order ok,
  // path, preset, format, seconds, error. The strings are compared byte for byte, so reordering
  // keys fails the test. An absent error is written as null, not left out.
  RenderDone ok{true, "/d/export_slack.mp4", "slack", "mp4", 12.5, std::nullopt};
  EXPECT_EQ(
      render_done_json(ok),
      R"({"ok":true,"path":"/d/export_slack.mp4","preset":"slack","format":"mp4","seconds":12.5,"error":null})");
  RenderDone bad{false, "/d/export_x.gif", "x", "gif", 0.0, "已取消"};
  EXPECT_EQ(
      render_done_json(bad),
      R"({"ok":false,"path":"/d/export_x.gif","preset":"x","format":"gif","seconds":0.0,"error":"已取消"})");
}

}  // namespace
}  // namespace morvix::commands
