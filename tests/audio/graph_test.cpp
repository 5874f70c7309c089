/*
 * Pins the exact text handed to ffmpeg: how numbers are written, the filter chain of one input,
 * the whole filter graph and the argument list. The comparisons are on strings, so a changed
 * order, rounding or label fails here even where ffmpeg would accept it. The graph does depend on
 * the disk, since a file without samples or a missing one turns into generated silence, so a small
 * set of WAV files is written before graphs are built. Input 0 is the video, which is why sound
 * inputs count from 1, system segments first and microphone segments after them.
 */
#include <gtest/gtest.h>

#include "audio_helpers.h"
#include "morvix/audio.h"

namespace morvix::audio {
namespace {

using morvix::testing::fresh_dir;
using morvix::testing::write_pcm_wav;

// Segment files: `sound` holds samples, `bare` only a header.
struct Files {
  std::filesystem::path dir, sound, bare;
  explicit Files(const std::string& name) : dir(fresh_dir(name)) {
    sound = dir / "capture.sys0.wav";
    bare = dir / "capture.sys1.wav";
    // Four samples over two channels, far less than the seconds the segments below claim. The
    // expected graphs still carry the claimed lengths, because those come from the AudioSegment
    // and not from the file.
    write_pcm_wav(sound, 48000, 2, {1, 2, 3, 4});
    write_pcm_wav(bare, 48000, 2, {});
  }
};

// Times go into the graph with three decimals and delays in whole milliseconds, so both roundings
// are fixed here. 0.0004 comes out as "0.000", which is why a segment that short counts as having
// no length in MixGraph.
TEST(Numbers, FixedThreeAndDelay) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0.12, "0.120"}, {10.12, "10.120"}, {-0.05, "-0.050"},
               {5.0, "5.000"},  {0.0004, "0.000"}, {1234567.8916, "1234567.892"}};
  for (const auto& c : cases) EXPECT_EQ(fixed3(c.v), c.text) << c.v;
  EXPECT_EQ(delay_ms(0.050), 50);
  EXPECT_EQ(delay_ms(0.0025), 3);  // halves away from zero
  // 12.3456 s is 12345.6 ms and goes up to 12346; cutting off the fraction would give 12345.
  EXPECT_EQ(delay_ms(12.3456), 12346);
  // A value beyond the range of int64_t has to be clamped before the conversion, as casting such a
  // double is undefined behaviour in C++.
  EXPECT_EQ(delay_ms(1e300), std::numeric_limits<int64_t>::max());
}

// A negative start is cut off the front with atrim, a positive one becomes adelay, and anything up
// to 2 ms either way is left alone. The limit itself belongs to the untouched side: 0.002 and
// -0.002 add no filter, while 0.0021 gives adelay=2 and -0.0021 gives a cut of 0.002. asetpts has
// to follow the cut, because atrim keeps the old timestamps and the sound would otherwise still
// begin late.
TEST(AlignInput, CutDelayOrNeither) {
  struct Case {
    // Seconds from the start of the video's time line; negative means the sound began earlier.
    double start;
    const char* chain;
  } cases[] = {
      {-0.120,
       "[1:a]atrim=start=0.120,asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo[s1]"},
      {0.050, "[1:a]asetpts=PTS-STARTPTS,adelay=50|50,aresample=48000,aformat=channel_layouts=stereo[s1]"},
      {0.001, "[1:a]asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo[s1]"},
      {0.002, "[1:a]asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo[s1]"},
      {-0.002, "[1:a]asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo[s1]"},
      {0.0021, "[1:a]asetpts=PTS-STARTPTS,adelay=2|2,aresample=48000,aformat=channel_layouts=stereo[s1]"},
      {-0.0021,
       "[1:a]atrim=start=0.002,asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo[s1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(align_input(1, c.start, "s1"), c.chain) << c.start;
}

// A lone segment writes straight to its source's label, s1 or m0. Several segments get that label
// plus their index, such as s10 and s11, and concat joins them into it. The microphone is then
// padded without end and split: m1 goes into the mix and m2 is kept as a stream of its own.
TEST(MixGraph, ExactGraphs) {
  Files f("g");
  const auto& S = f.sound;
  const auto& B = f.bare;
  // The closing apad makes the sound endless, so that -shortest in the argument list ends the
  // output with the video and not with the sound. The aresample after loudnorm brings the rate
  // back to 48 kHz, since loudnorm may put out a higher one.
  const std::string sys_only_final =
      "[s1]loudnorm=I=-14:TP=-1.5:LRA=11,aresample=48000,alimiter=limit=0.95,apad[aout]";
  // No apad at the end here: m1 is already endless, and duration=longest keeps the mix running as
  // long as it does. normalize=0 stops amix from turning each input down because there are two.
  const std::string both_final =
      "[s1][m1]amix=inputs=2:duration=longest:normalize=0,loudnorm=I=-14:TP=-1.5:LRA=11,aresample=48000,"
      "alimiter=limit=0.95[aout]";
  // Twelve segments take the input numbers and the indexes in the labels to two digits, where an
  // order by text instead of by number would show.
  std::vector<AudioSegment> twelve;
  std::string twelve_graph;
  std::string twelve_labels;
  for (int k = 0; k < 12; ++k) {
    twelve.push_back({S, k * 2.0, 2.0});
    const std::string i = std::to_string(k + 1);
    // The label has the index from 0 and the input number is one higher: k = 10 reads [11:a] and
    // writes [s110]. Each segment is both cut and padded to 2.000, so the following one begins
    // exactly at its own start.
    twelve_graph += "[" + i + ":a]asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo," +
                    "atrim=duration=2.000,apad=whole_dur=2.000[s1" + std::to_string(k) + "];";
    twelve_labels += "[s1" + std::to_string(k) + "]";
  }
  twelve_graph += twelve_labels + "concat=n=12:v=0:a=1[s1];" + sys_only_final;

  // With several segments each one lasts until the next begins: -0.120 with 10.120 s is cut by
  // 0.120 and held to 10.000. A late first segment is delayed after its padding, so 1.5 with 11.0
  // s fills 11.000 and then moves by 1500 ms, reaching 12.5. Segments of 0 or 0.0004 s are dropped
  // but keep their input number and index, so the kept ones read [2:a] and [4:a] into s11 and s13,
  // and the delay of 500 ms goes to the first one kept.
  struct Case {
    const char* name;
    std::vector<AudioSegment> sys, mic;
    std::string graph;
  } cases[] = {
      {"both sources, one segment each",
       {{S, -0.120, 10.120}},
       {{S, 0.050, 9.950}},
       "[1:a]atrim=start=0.120,asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo[s1];"
       "[2:a]asetpts=PTS-STARTPTS,adelay=50|50,aresample=48000,aformat=channel_layouts=stereo[m0];[m0]apad,"
       "asplit=2[m1][m2];" +
           both_final},
      {"system sound in two segments",
       {{S, -0.120, 10.120}, {S, 10.000, 5.000}},
       {},
       "[1:a]atrim=start=0.120,asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo,"
       "atrim=duration=10.000,apad=whole_dur=10.000[s10];"
       "[2:a]asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo,"
       "atrim=duration=5.000,apad=whole_dur=5.000[s11];[s10][s11]concat=n=2:v=0:a=1[s1];" +
           sys_only_final},
      {"system sound only",
       {{S, 0.001, 8.0}},
       {},
       "[1:a]asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo[s1];" + sys_only_final},
      {"microphone only",
       {},
       {{S, 0.3, 8.0}},
       "[1:a]asetpts=PTS-STARTPTS,adelay=300|300,aresample=48000,aformat=channel_layouts=stereo[m0];[m0]apad,"
       "asplit=2[m1][m2];[m1]anull["
       "aout]"},
      {"a delayed first segment and a later one at 12.5 s",
       {{S, 1.5, 11.0}, {S, 12.5, 3.0}},
       {},
       "[1:a]asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo,"
       "atrim=duration=11.000,apad=whole_dur=11.000,adelay=1500:all=1[s10];"
       "[2:a]asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo,"
       "atrim=duration=3.000,apad=whole_dur=3.000[s11];[s10][s11]concat=n=2:v=0:a=1[s1];" +
           sys_only_final},
      {"starts of exactly 0.002 and -0.002 in segments",
       {{S, 0.002, 1.0}, {S, 1.002, 1.0}},
       {{S, -0.002, 2.0}},
       "[1:a]asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo,"
       "atrim=duration=1.000,apad=whole_dur=1.000[s10];"
       "[2:a]asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo,"
       "atrim=duration=1.000,apad=whole_dur=1.000[s11];[s10][s11]concat=n=2:v=0:a=1[s1];"
       "[3:a]asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo[m0];[m0]apad,asplit=2[m1]["
       "m2];" +
           both_final},
      {"twelve segments", twelve, {}, twelve_graph},
      {"an empty second file becomes silence and still counts",
       {},
       {{S, 0.0, 4.0}, {B, 4.0, 2.5}},
       "[1:a]asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo,"
       "atrim=duration=4.000,apad=whole_dur=4.000[m00];"
       "anullsrc=r=48000:cl=stereo,atrim=duration=2.500,asetpts=PTS-STARTPTS[m01];"
       "[m00][m01]concat=n=2:v=0:a=1[m0];[m0]apad,asplit=2[m1][m2];[m1]anull[aout]"},
      {"a lone empty file becomes silence of its duration",
       {{B, 0.0, 6.0}},
       {},
       "anullsrc=r=48000:cl=stereo,atrim=duration=6.000,asetpts=PTS-STARTPTS[s1];" + sys_only_final},
      {"a missing file among several becomes silence",
       {{S, 0.0, 1.0}, {f.dir / "gone.wav", 1.0, 1.0}},
       {},
       "[1:a]asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo,"
       "atrim=duration=1.000,apad=whole_dur=1.000[s10];"
       "anullsrc=r=48000:cl=stereo,atrim=duration=1.000,asetpts=PTS-STARTPTS[s11];"
       "[s10][s11]concat=n=2:v=0:a=1[s1];" +
           sys_only_final},
      {"a segment of no length stays out of the concatenation",
       {{S, 0.5, 0.0}, {S, 0.5, 2.0}, {S, 2.5, 0.0004}, {S, 2.5, 1.0}},
       {},
       "[2:a]asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo,"
       "atrim=duration=2.000,apad=whole_dur=2.000,adelay=500:all=1[s11];"
       "[4:a]asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo,"
       "atrim=duration=1.000,apad=whole_dur=1.000[s13];[s11][s13]concat=n=2:v=0:a=1[s1];" +
           sys_only_final},
  };
  for (const auto& c : cases) EXPECT_EQ(mix_graph(c.sys, c.mic), c.graph) << c.name;
}

// Calls the chain builder directly, with input numbers and a label that mix_graph would otherwise
// choose.
TEST(SegmentChain, FirstSegmentBeforeTheTakeIsCutAndEndsWhereTheNextStarts) {
  Files f("c");
  // An entry already in the list shows that the chain is appended and that what stood there stays.
  std::vector<std::string> parts = {"earlier"};
  const std::vector<AudioSegment> segs = {{f.sound, -0.120, 10.120}, {f.sound, 10.0, 5.0}};
  // The input numbers come from the caller, so the chain reads [3:a] although it is the first
  // segment of its source.
  const std::vector<size_t> inputs = {3, 4};
  segment_chain(inputs, segs, "m0", parts);
  // One earlier entry, two segments and the concat make four. It is an ASSERT because the lines
  // below index into the list.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "earlier");
  EXPECT_EQ(parts[1],
            "[3:a]atrim=start=0.120,asetpts=PTS-STARTPTS,aresample=48000,aformat=channel_layouts=stereo,"
            "atrim=duration=10.000,apad=whole_dur=10.000[m00]");
  EXPECT_EQ(parts[3], "[m00][m01]concat=n=2:v=0:a=1[m0]");
}

// Order matters to ffmpeg: an option applies to the next file named, so each -f stands before its
// own -i and the codec options stand before the output.
TEST(MixArgs, ExactArgumentList) {
  Files f("a");
  const std::vector<AudioSegment> sys = {{f.dir / "capture.sys0.wav", -0.120, 10.120}};
  // This file is never written, yet it is expected among the inputs: the argument list names every
  // segment's path whether or not it holds sound.
  const std::vector<AudioSegment> mic = {{f.dir / "capture.mic0.wav", 0.050, 9.950}};
  const auto video = f.dir / "capture.video.mp4";
  const auto out = f.dir / "capture.mp4";
  const std::string d = f.dir.string();
  // The graph is taken from mix_graph because its text is pinned in MixGraph; here only its place
  // counts. [aout] is mapped before [m2], which makes the mix the first sound stream and the
  // microphone the second.
  std::vector<std::string> expected = {"-y",
                                       "-v",
                                       "error",
                                       "-f",
                                       "mov",
                                       "-i",
                                       d + "/capture.video.mp4",
                                       "-f",
                                       "wav",
                                       "-i",
                                       d + "/capture.sys0.wav",
                                       "-f",
                                       "wav",
                                       "-i",
                                       d + "/capture.mic0.wav",
                                       "-filter_complex",
                                       mix_graph(sys, mic),
                                       "-map",
                                       "0:v",
                                       "-map",
                                       "[aout]",
                                       "-map",
                                       "[m2]",
                                       "-c:v",
                                       "copy",
                                       "-c:a",
                                       "aac",
                                       "-b:a",
                                       "192k",
                                       "-movflags",
                                       "+faststart",
                                       "-shortest",
                                       d + "/capture.mp4"};
  EXPECT_EQ(mix_args(sys, mic, video, out), expected);
  // With the video's length known the output is cut there.
  expected.insert(expected.end() - 1, {"-t", "12.345"});
  // The insertion goes one before the end because the last entry is the output path, and an option
  // after it would not apply to that file.
  EXPECT_EQ(mix_args(sys, mic, video, out, 12.345), expected);

  // Without microphone there is no second stream; a relative path cannot pass for a protocol.
  const std::vector<std::string> sys_only = mix_args(sys, {}, "v:1.mp4", "out.mp4");
  // Index 6 is the video path, after -y, -v, error, -f, mov and -i.
  EXPECT_EQ(sys_only[6], "./v:1.mp4");
  // One -map for the picture and one for [aout]; a microphone would add a third for [m2].
  EXPECT_EQ(std::count(sys_only.begin(), sys_only.end(), std::string("-map")), 2);
  EXPECT_EQ(sys_only.back(), "./out.mp4");
}

}  // namespace
}  // namespace morvix::audio
