#include "morvix/render/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "morvix/media/video_reader.h"
#include "morvix/process.h"
#include "take_dir.h"

namespace morvix::render {
namespace {

namespace fs = std::filesystem;
using testing::kFfmpeg;

TEST(DecodeFormat, OnlyPlainBt601FourTwoZeroOfTheExpectedSizeIsDecodedAsI420) {
  const std::string head =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'capture.mp4':\n  Duration: 00:00:10.00\n";
  auto stream = [](std::string pix, std::string size = "1920x1080") {
    return "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), " + pix + ", " + size +
           " [SAR 1:1 DAR 16:9], 27983 kb/s, 60 fps, 60 tbr, 15360 tbn (default)\n";
  };
  const std::string audio =
      "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo\n";
  struct Case {
    const char* name;
    std::string text;
    uint32_t w, h;
    DecodeFormat want;
  } cases[] = {
      {"untagged", head + stream("yuv420p(progressive)") + audio, 1920, 1080, DecodeFormat::i420_bt601},
      {"no details", head + stream("yuv420p"), 1920, 1080, DecodeFormat::i420_bt601},
      {"limited, 601", head + stream("yuv420p(tv, smpte170m/unknown/unknown, progressive)"), 1920, 1080,
       DecodeFormat::i420_bt601},
      {"limited, 601 everywhere", head + stream("yuv420p(tv, bt470bg, progressive)"), 1920, 1080,
       DecodeFormat::i420_bt601},
      {"709 matrix", head + stream("yuv420p(tv, bt709, progressive)"), 1920, 1080, DecodeFormat::bgra},
      {"709 matrix only", head + stream("yuv420p(tv, bt709/unknown/unknown, progressive)"), 1920, 1080,
       DecodeFormat::bgra},
      {"full range", head + stream("yuv420p(pc, progressive)"), 1920, 1080, DecodeFormat::bgra},
      {"jpeg range", head + stream("yuvj420p(pc, progressive)"), 1920, 1080, DecodeFormat::bgra},
      {"4:4:4", head + stream("yuv444p(progressive)"), 1920, 1080, DecodeFormat::bgra},
      {"10 bit", head + stream("yuv420p10le(tv, progressive)"), 1920, 1080, DecodeFormat::bgra},
      {"interlaced", head + stream("yuv420p(tv, top first)"), 1920, 1080, DecodeFormat::bgra},
      {"other size", head + stream("yuv420p(progressive)", "1280x720"), 1920, 1080, DecodeFormat::bgra},
      {"odd size asked", head + stream("yuv420p(progressive)", "1921x1080"), 1921, 1080, DecodeFormat::bgra},
      {"two pictures", head + stream("yuv420p(progressive)") + stream("yuv420p(progressive)"), 1920, 1080,
       DecodeFormat::bgra},
      {"no picture", head + audio, 1920, 1080, DecodeFormat::bgra},
      {"title naming a picture",
       head + "    title           : Video: h264, yuv444p, 640x480\n" + stream("yuv420p(progressive)"), 1920,
       1080, DecodeFormat::i420_bt601},
      {"not ffmpeg", "No such file or directory\n", 1920, 1080, DecodeFormat::bgra},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_format_from_probe(c.text, c.w, c.h), c.want) << c.name;
}

TEST(DecodeFormat, ArgumentsNameTheRawFormat) {
  EXPECT_EQ(decoder_argv("/t/capture.mp4", DecodeFormat::i420_bt601),
            (std::vector<std::string>{"-v", "error", "-f", "mov", "-i", "/t/capture.mp4", "-f", "rawvideo",
                                      "-pix_fmt", "yuv420p", "-"}));
}

class Decode : public testing::TakeDir {
 protected:
  // Not a multiple of the 16 pixels the converter takes at a time, so its last pixels go the plain way.
  static constexpr uint32_t kW = 318;

  fs::path encode(const std::string& name, const std::vector<std::string>& colour) {
    const fs::path out = dir_ / name;
    std::vector<std::string> argv = {
        kFfmpeg,     "-v",    "error", "-y",
        "-f",        "lavfi", "-i",    "testsrc2=s=" + std::to_string(kW) + "x240:r=30,noise=alls=30:allf=t",
        "-frames:v", "12",    "-c:v",  "libx264",
        "-crf",      "12"};
    for (const auto& a : colour) argv.push_back(a);
    argv.push_back(out.string());
    run_ok(argv);
    return out;
  }

  static std::vector<std::vector<uint8_t>> frames(const fs::path& video, DecodeFormat format) {
    std::vector<std::vector<uint8_t>> out;
    auto d = FrameDecoder::start(kFfmpeg, video, kW, 240, format);
    EXPECT_TRUE(d) << d.error().full();
    if (!d) return out;
    for (;;) {
      std::vector<uint8_t> f(kW * 240 * 4);
      auto got = d->read(f);
      EXPECT_TRUE(got);
      if (!got || !*got) break;
      out.push_back(std::move(f));
    }
    return out;
  }
};

// The fast path against ffmpeg's own conversion (the reference), on real noisy files whose values
// reach past the nominal range: a take as this program records it is converted by us within 2 of
// ffmpeg (measured: equal); a file we cannot convert the same way keeps ffmpeg's conversion.
TEST_F(Decode, FastPathStaysWithinTwoOfFfmpegsOwnConversion) {
  struct Case {
    const char* name;
    std::vector<std::string> colour;
    DecodeFormat chosen;
  } cases[] = {
      {"as recorded", {"-pix_fmt", "yuv420p"}, DecodeFormat::i420_bt601},
      {"601 tagged",
       {"-pix_fmt", "yuv420p", "-colorspace", "smpte170m", "-color_range", "tv"},
       DecodeFormat::i420_bt601},
      {"709 tagged",
       {"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_range", "tv"},
       DecodeFormat::bgra},
      {"full range", {"-pix_fmt", "yuvj420p"}, DecodeFormat::bgra},
      {"4:4:4", {"-pix_fmt", "yuv444p"}, DecodeFormat::bgra},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path video = encode(std::string(c.name) + ".mp4", c.colour);
    const DecodeFormat chosen = probe_decode_format(kFfmpeg, video, kW, 240);
    ASSERT_EQ(chosen, c.chosen);
    const auto reference = frames(video, DecodeFormat::bgra);
    const auto fast = frames(video, chosen);
    ASSERT_EQ(reference.size(), 12u);
    ASSERT_EQ(fast.size(), reference.size());
    int worst = 0;
    for (size_t f = 0; f < fast.size(); ++f) {
      for (size_t k = 0; k < fast[f].size(); ++k) {
        const int d = std::abs(int(fast[f][k]) - int(reference[f][k]));
        worst = std::max(worst, d);
      }
    }
    EXPECT_LE(worst, chosen == DecodeFormat::bgra ? 0 : 2);
  }
}

TEST_F(Decode, APartialLastFrameEndsTheStream) {
  const fs::path video = encode("short.mp4", {"-pix_fmt", "yuv420p"});
  // Asking for a larger picture than the file has: the first read already runs out.
  auto d = FrameDecoder::start(kFfmpeg, video, 640, 480, DecodeFormat::i420_bt601);
  ASSERT_TRUE(d);
  std::vector<uint8_t> f(640 * 480 * 4);
  size_t whole = 0;
  for (;;) {
    auto got = d->read(f);
    ASSERT_TRUE(got);
    if (!*got) break;
    ++whole;
  }
  // 12 frames of 318 x 240 are 2.98 frames of 640 x 480 worth of bytes.
  EXPECT_EQ(whole, 2u);
}

// A take decoded in our process gives the very frames of the ffmpeg child, byte for byte and as
// many, on one decoding thread or on frame threads (which hold pictures back until the end of the
// stream flushes them): where the file's timestamps would make ffmpeg repeat or drop a picture (a
// gap, a picture that starts after the sound), the child decodes instead.
TEST_F(Decode, InProcessFramesAreFfmpegsOwnOrTheChildDecodes) {
  const std::string src = "testsrc2=s=320x240:r=60,noise=alls=20:allf=t";
  const std::string tone = "sine=f=440:d=2";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "ffmpeg -v error -y"
    bool in_process;
  } cases[] = {
      {"as recorded, with sound",
       {"-f",      "lavfi",     "-i",       src,       "-f",        "lavfi", "-i",   tone,
        "-map",    "0:v",       "-map",     "1:a",     "-frames:v", "40",    "-c:v", "libx264",
        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",      "aac"},
       true},
      {"B-frames",
       {"-f", "lavfi", "-i", src, "-frames:v", "40", "-c:v", "libx264", "-preset", "medium", "-bf", "3",
        "-pix_fmt", "yuv420p"},
       true},
      {"a gap of one picture",
       {"-f", "lavfi", "-i", src, "-frames:v", "40", "-vf", "select='not(eq(n,10))'", "-fps_mode",
        "passthrough", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
       false},
      // The index of a fragmented file is read fragment by fragment: nothing says what comes later.
      {"fragmented",
       {"-f", "lavfi", "-i", src, "-frames:v", "40", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
        "yuv420p", "-movflags", "+frag_keyframe+empty_moov", "-frag_duration", "200000"},
       false},
      // ffmpeg's output starts with the sound: six more pictures, the first one repeated.
      {"picture 0.1 s after the sound",
       {"-f",   "lavfi",   "-i",      src,         "-f",        "lavfi",   "-i",   tone,
        "-map", "0:v",     "-map",    "1:a",       "-frames:v", "40",      "-vf",  "setpts=PTS+6/(60*TB)",
        "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",  "yuv420p", "-c:a", "aac"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path video = dir_ / "take.mp4";
    std::vector<std::string> argv = {kFfmpeg, "-v", "error", "-y"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(video.string());
    run_ok(argv);
    const std::string reference = run_ok({kFfmpeg, "-v", "error", "-f", "mov", "-i", video.string(), "-f",
                                          "rawvideo", "-pix_fmt", "yuv420p", "-"});
    const size_t bytes = 320 * 240 * 3 / 2;
    ASSERT_GT(reference.size(), 0u);
    ASSERT_EQ(reference.size() % bytes, 0u);
    for (unsigned threads : {1u, 2u, 5u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      auto d = FrameDecoder::start(kFfmpeg, video, 320, 240, DecodeFormat::i420_bt601, true, threads);
      ASSERT_TRUE(d) << d.error().full();
      EXPECT_EQ(d->in_process(), c.in_process);
      std::string got;
      std::vector<uint8_t> f(d->raw_frame_bytes());
      for (;;) {
        auto r = d->read_raw(f);
        ASSERT_TRUE(r) << r.error().full();
        if (!*r) break;
        got.append(reinterpret_cast<const char*>(f.data()), f.size());
      }
      EXPECT_EQ(got.size() / bytes, reference.size() / bytes);
      EXPECT_TRUE(got == reference);
    }
  }
}

// The export's probe describes its source in our process with ffmpeg's own words: the text of
// `ffmpeg -f mov -i FILE` up to its complaint that no output was given, so every rule read from that
// text (the size, the length, the sound streams, the decode format) holds as before. A file the
// library cannot open is left to ffmpeg, and the probe still says what ffmpeg says.
TEST_F(Decode, SourceProbeInOurProcessReadsWhatFfmpegSays) {
  const std::string src = "testsrc2=s=320x240:r=30";
  const std::string tone = "sine=f=440:d=1";
  struct Case {
    const char* name;               // of the file: spaces, a colon and a size in it are ffmpeg's to print
    std::vector<std::string> args;  // after "ffmpeg -v error -y"; none writes a file that is no video
    bool described;
  } cases[] = {
      {"as recorded.mp4",
       {"-f", "lavfi", "-i", src, "-f", "lavfi", "-i", tone, "-frames:v", "20", "-c:v", "libx264", "-pix_fmt",
        "yuv420p", "-x264-params", "sar=1/1", "-c:a", "aac", "-shortest"},
       true},
      {"709 at 1920x1080: tagged.mp4",
       {"-f", "lavfi", "-i", src, "-frames:v", "20", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-colorspace",
        "bt709", "-color_range", "tv"},
       true},
      {"two sound streams, 4:4:4.mp4",
       {"-f",   "lavfi",   "-i",       src,       "-f",   "lavfi", "-i",        tone,
        "-map", "0:v",     "-map",     "1:a",     "-map", "1:a",   "-frames:v", "20",
        "-c:v", "libx264", "-pix_fmt", "yuv444p", "-c:a", "aac",   "-shortest"},
       true},
      {"two pictures.mp4",
       {"-f", "lavfi", "-i", src, "-f", "lavfi", "-i", "color=red:s=64x64:r=30", "-map", "0:v", "-map", "1:v",
        "-frames:v", "20", "-c:v", "libx264", "-pix_fmt", "yuv420p"},
       true},
      {"sound only.mp4", {"-f", "lavfi", "-i", tone, "-c:a", "aac"}, true},
      {"no video.mp4", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path video = dir_ / c.name;
    if (c.args.empty()) {
      std::FILE* f = std::fopen(video.c_str(), "wb");
      ASSERT_TRUE(f);
      std::fputs("not a video", f);
      std::fclose(f);
    } else {
      std::vector<std::string> argv = {kFfmpeg, "-v", "error", "-y"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      argv.push_back(video.string());
      run_ok(argv);
    }
    process::SpawnOptions opts;
    opts.argv = {kFfmpeg, "-hide_banner", "-f", "mov", "-i", video.string()};
    opts.err = process::Stdio::Pipe;
    auto said = process::run(opts);
    ASSERT_TRUE(said);
    const std::string& ffmpeg_text = said->err;
    const std::optional<std::string> ours = media::describe_mov_input(video);
    ASSERT_EQ(ours.has_value(), c.described);
    if (ours) {
      const size_t end = ffmpeg_text.find("At least one output file must be specified");
      ASSERT_NE(end, std::string::npos) << ffmpeg_text;
      EXPECT_EQ(*ours, ffmpeg_text.substr(0, end));
    }
    const SourceProbe want = source_probe_from(ffmpeg_text, 320, 240);
    const std::optional<SourceProbe> got = probe_source(kFfmpeg, video, 320, 240);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->format, want.format);
    EXPECT_EQ(got->has_video, want.has_video);
    EXPECT_EQ(got->seconds, want.seconds);
    EXPECT_EQ(got->audio_streams, want.audio_streams);
    EXPECT_EQ(got->size, want.size);
  }
}

}  // namespace
}  // namespace morvix::render
