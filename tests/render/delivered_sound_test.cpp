// The sound of real renders, decoded as a player decodes it: every track at -14 LUFS with its true
// peak at or below -1 dBTP whatever the take's sources were, sliced or not, MP4 or ProRes, and the
// mix the one track marked to play.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvix/common/text.h"
#include "morvix/render/export.h"
#include "take_dir.h"

namespace morvix::render {
namespace {

namespace fs = std::filesystem;
using testing::kFfmpeg;
using testing::kFfprobe;

// Sound as the recordings make it, at its worst for a limiter: the system sound a quiet tone under
// clicks that reach full scale (raised to -14 LUFS, the clicks go far past the ceiling, and between
// samples further still), the microphone alone at about -21 LUFS, its input level.
constexpr const char* kSystem = "aevalsrc=0.06*sin(2*PI*440*t)+0.94*lt(mod(n\\,4800)\\,3):s=48000:c=stereo";
constexpr const char* kMic = "sine=frequency=300:sample_rate=48000,volume=0.12";
constexpr const char* kSilence = "anullsrc=r=48000:cl=stereo";

struct Combination {
  const char* name;
  std::vector<const char*> tracks;  // the take's tracks, the mix first
  bool silent;
};

class DeliveredSound : public testing::TakeDir {
 protected:
  fs::path make_take(const Combination& c, double seconds) {
    const fs::path out = dir_ / (std::string(c.name) + ".mp4");
    std::vector<std::string> argv = {kFfmpeg, "-v",    "error", "-y",
                                     "-f",    "lavfi", "-i",    "testsrc2=s=160x90:r=60"};
    for (const char* t : c.tracks) argv.insert(argv.end(), {"-f", "lavfi", "-i", t});
    argv.insert(argv.end(), {"-map", "0:v"});
    for (size_t i = 0; i < c.tracks.size(); ++i)
      argv.insert(argv.end(), {"-map", std::to_string(i + 1) + ":a"});
    argv.insert(argv.end(), {"-t", fixed_decimals(seconds, 3), "-c:v", "libx264", "-preset", "ultrafast",
                             "-c:a", "aac", "-b:a", "192k", out.string()});
    run_ok(argv);
    return out;
  }

  static SoundLevel level_of(const fs::path& media, size_t track) {
    process::SpawnOptions o;
    o.argv = {kFfmpeg,
              "-nostdin",
              "-nostats",
              "-v",
              "info",
              "-i",
              media.string(),
              "-map",
              "0:a:" + std::to_string(track),
              "-af",
              "ebur128=peak=true:framelog=verbose",
              "-f",
              "null",
              "-"};
    o.err = process::Stdio::Pipe;
    auto out = process::run(o);
    EXPECT_TRUE(out && out->status.success());
    auto level = out ? parse_loudness_summary(out->err) : std::nullopt;
    EXPECT_TRUE(level) << (out ? out->err : "");
    return level.value_or(SoundLevel{0, 100});
  }
};

TEST_F(DeliveredSound, EveryTrackIsLevelledAndUnderTheCeilingAndOnlyTheMixPlaysByDefault) {
  const Combination combinations[] = {
      {"system", {kSystem}, false},
      {"mic", {kMic, kMic}, false},
      {"both", {kSystem, kMic}, false},
      {"silence", {kSilence}, true},
  };
  struct Delivery {
    const char* name;
    media::EncoderKind encoder;
    std::vector<timeline::EditSlice> slices;
    SoundPlan plan;
  };
  const Delivery deliveries[] = {
      {"mp4", media::default_h264_encoder(), {}, {}},
      {"mp4-sliced", media::default_h264_encoder(), {{0.2, 1.2, 1}, {1.6, 3, 2}}, {}},
      {"prores-sliced", media::EncoderKind::ProResKs, {{0, 0.8, 0.5}, {2, 3, 1.5}}, {}},
  };
  timeline::EventsDoc doc = doc_of(160, 90);
  doc.samples = {{0.0, 2, 2}, {2.5, 2, 2}};
  const fs::path events = write_events(doc);
  for (const Combination& c : combinations) {
    const fs::path take = make_take(c, 3.0);
    for (const Delivery& d : deliveries) {
      SCOPED_TRACE(std::string(c.name) + " " + d.name);
      RenderConfig cfg;
      cfg.ffmpeg = kFfmpeg;
      cfg.canvas_w = 160;
      cfg.canvas_h = 90;
      cfg.encoder = d.encoder;
      cfg.bitrate = 1'000'000;
      cfg.slices = d.slices;
      const fs::path out = dir_ / (std::string(c.name) + "-" + d.name +
                                   (d.encoder == media::EncoderKind::ProResKs ? ".mov" : ".mp4"));
      auto stats = render_export(take, events, out, cfg);
      ASSERT_TRUE(stats) << stats.error().full();
      EXPECT_GT(stats->sound_bytes, 0u);
      std::string defaults;
      for (size_t j = 0; j < c.tracks.size(); ++j) {
        const SoundLevel got = level_of(out, j);
        std::printf("[ measure ] %s %s track %zu: %.1f LUFS, %.1f dBTP\n", c.name, d.name, j, got.integrated,
                    got.true_peak);
        EXPECT_LE(got.true_peak, kSoundTruePeak) << "track " << j;
        if (c.silent) {
          EXPECT_LE(got.integrated, -70.0) << "track " << j;
        } else {
          EXPECT_NEAR(got.integrated, kSoundLoudness, 1.0) << "track " << j;
        }
        defaults += j == 0 ? "1\n" : "0\n";
      }
      EXPECT_EQ(run_ok({kFfprobe, "-v", "error", "-select_streams", "a", "-show_entries",
                        "stream_disposition=default", "-of", "csv=p=0", out.string()}),
                defaults);
      EXPECT_FALSE(fs::exists(sound_track_path(out, 0)));
    }
  }
}

// What a size target leaves for the sound: the mix alone at the plan's rate, one channel at the
// lowest rates.
TEST_F(DeliveredSound, APlanKeepsTheMixAloneAtItsRate) {
  const Combination both{"both", {kSystem, kMic}, false};
  const fs::path take = make_take(both, 2.0);
  const fs::path render = make_video("r.mp4", "testsrc2=s=160x90:r=60", 120);
  const fs::path out = dir_ / "planned.mp4";
  auto bytes = mux_sound(kFfmpeg, render, take, out, {}, "aac", SoundPlan{1, 32'000}, 2.0);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(run_ok({kFfprobe, "-v", "error", "-select_streams", "a", "-show_entries",
                    "stream=codec_name,channels:stream_disposition=default", "-of", "csv=p=0", out.string()}),
            "aac,1,1\n");
  // Two seconds at 32 kbit/s, give or take the encoder's own slack and the container.
  EXPECT_LT(*bytes, 2 * 2 * 32'000 / 8);
  const SoundLevel got = level_of(out, 0);
  EXPECT_LE(got.true_peak, kSoundTruePeak);
  EXPECT_NEAR(got.integrated, kSoundLoudness, 1.0);
}

}  // namespace
}  // namespace morvix::render
