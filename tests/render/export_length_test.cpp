// Real exports of takes whose sound, slices or events document do not match their picture: every
// export lasts its edited timeline (the sound cut or padded to it), or it fails with a message that
// says why and leaves nothing in the folder. Checked by probing the results and listing the folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "morvix/common/text.h"
#include "morvix/process.h"
#include "morvix/render/export.h"
#include "take_dir.h"

namespace morvix::render {
namespace {

namespace fs = std::filesystem;
using morvix::testing::kFfmpeg;
using morvix::testing::kFfprobe;

class ExportLength : public morvix::testing::TakeDir {
 protected:
  // capture.mp4 with `frames` frames of 320x240 picture at 60 a second and `sound` seconds of one
  // sound stream (none at 0), whatever the picture's length; its events document claims to end at
  // `last_sample` (no cursor samples without one).
  fs::path take(int frames, double sound, std::optional<double> last_sample = std::nullopt,
                uint32_t doc_w = 320, uint32_t doc_h = 240) {
    const fs::path src = dir_ / "capture.mp4";
    std::vector<std::string> argv = {kFfmpeg, "-v",    "error", "-y",
                                     "-f",    "lavfi", "-i",    "testsrc2=s=320x240:r=60"};
    if (sound > 0)
      argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:d=" + std::to_string(sound)});
    argv.insert(argv.end(), {"-map", "0:v", "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset",
                             "ultrafast", "-pix_fmt", "yuv420p"});
    if (sound > 0) argv.insert(argv.end(), {"-map", "1:a", "-c:a", "aac"});
    argv.push_back(src.string());
    run_ok(argv);
    timeline::EventsDoc doc = doc_of(doc_w, doc_h);
    if (last_sample) doc.samples = {{0.0, 2, 2}, {*last_sample, 2, 2}};
    write_events(doc);
    return src;
  }

  static double seconds_of(const fs::path& media, const std::string& select) {
    const std::string entries = select.empty() ? "format=duration" : "stream=duration";
    std::vector<std::string> argv = {kFfprobe, "-v", "error"};
    if (!select.empty()) argv.insert(argv.end(), {"-select_streams", select});
    argv.insert(argv.end(), {"-show_entries", entries, "-of", "csv=p=0", media.string()});
    return std::stod(std::string(trim_unicode(run_ok(argv))));
  }

  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  const std::vector<std::string> take_files = {"capture.events.json", "capture.mp4"};
  std::vector<std::string> with_export(const std::string& name) const {
    std::vector<std::string> v = take_files;
    v.push_back(name);
    std::sort(v.begin(), v.end());
    return v;
  }

  // The export renderer as the job runs it for an MP4, on a small canvas so the tests stay quick
  // on a busy machine; `totals` gets every total the progress was given.
  Result<RenderStats> render(const std::vector<timeline::EditSlice>& slices,
                             std::vector<uint64_t>* totals = nullptr,
                             media::EncoderKind encoder = media::default_h264_encoder(),
                             const std::string& output = "export_slack.mp4") {
    RenderConfig cfg;
    cfg.ffmpeg = kFfmpeg;
    cfg.canvas_w = 320;
    cfg.canvas_h = 180;
    cfg.slices = slices;
    cfg.total_frames = 7;  // the job's estimate; the renderer knows better
    cfg.encoder = encoder;
    cfg.bitrate = 2'000'000;
    if (totals) cfg.progress = [totals](uint64_t, uint64_t total) { totals->push_back(total); };
    return render_export(dir_ / "capture.mp4", dir_ / "capture.events.json", dir_ / output, cfg);
  }
};

// The picture lasts the timeline whatever the sound does: a take's sound shorter than its
// picture, longer, or none; without slices (the sound copied) and with them (the sound cut,
// encoded and padded with silence).
TEST_F(ExportLength, SoundShorterLongerOrAbsentKeepsThePictureLength) {
  struct C {
    const char* name;
    double sound;
    std::vector<timeline::EditSlice> slices;
    uint64_t frames;      // of the picture: the timeline's length
    double sound_length;  // of the output's sound stream, 0 for none
  };
  const C cases[] = {
      // The sound is encoded again (levelled) in every export, so a short one is padded to the picture.
      {"shorter, unsliced", 0.5, {}, 120, 2.0},
      {"longer, unsliced", 4.0, {}, 120, 2.0},
      {"none", 0, {}, 120, 0},
      {"shorter, sliced", 0.5, {{0, 1, 1}, {1.5, 2, 0.5}}, 120, 2.0},
      {"longer, sliced", 4.0, {{0, 1, 1}, {1.5, 2, 0.5}}, 120, 2.0},
      {"none, sliced", 0, {{0, 1, 1}, {1.5, 2, 0.5}}, 120, 0},
      // A speed of 0 plays at the slowest speed, picture and sound alike.
      {"speed 0", 4.0, {{0, 0.5, 0}}, 120, 2.0},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    take(120, c.sound);
    auto stats = render(c.slices);
    ASSERT_TRUE(stats) << stats.error().full();
    const fs::path out = dir_ / "export_slack.mp4";
    EXPECT_EQ(count_frames(out), c.frames);
    EXPECT_NEAR(seconds_of(out, ""), c.frames / 60.0, 0.05);
    EXPECT_EQ(count_audio(out), c.sound_length > 0 ? 1u : 0u);
    // Encoded sound is padded to the frame.
    if (c.sound_length > 0) {
      EXPECT_NEAR(seconds_of(out, "a:0"), c.sound_length, 0.05);
    }
    EXPECT_EQ(folder(), with_export("export_slack.mp4"));
  }
}

// Slices before, across and past the end of the video, and events documents that claim more than
// was recorded: the video's own length bounds the export.
TEST_F(ExportLength, SlicesAndClaimedLengthsAreBoundedByTheVideo) {
  struct C {
    const char* name;
    std::optional<double> last_sample;
    std::vector<timeline::EditSlice> slices;
    std::optional<uint64_t> frames;  // none: the export fails
    const char* error = "";
  };
  const C cases[] = {
      {"before the end", std::nullopt, {{0, 1, 1}}, 60},
      // Without cursor samples a slice keeps its own end, the last frame shown to it.
      {"across the end, no samples", std::nullopt, {{1.5, 3, 1}}, 90},
      {"across the end, samples claim ten hours", 36000.0, {{1.5, 3, 1}}, 30},
      {"no slices, samples claim ten hours", 36000.0, {}, 120},
      {"wholly past the end",
       std::nullopt,
       {{2.5, 3.5, 1}},
       std::nullopt,
       "所选片段都在视频结尾（2.00 秒）之后，没有画面可导出"},
      {"wholly past the end, samples claim ten hours",
       36000.0,
       {{100, 200, 1}, {300, 301, 2}},
       std::nullopt,
       "所选片段都在视频结尾（2.00 秒）之后，没有画面可导出"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    take(120, 0, c.last_sample);
    std::vector<uint64_t> totals;
    auto stats = render(c.slices, &totals);
    if (!c.frames) {
      ASSERT_FALSE(stats);
      EXPECT_EQ(stats.error().message(), c.error);
      EXPECT_EQ(folder(), take_files);
      continue;
    }
    ASSERT_TRUE(stats) << stats.error().full();
    const fs::path out = dir_ / "export_slack.mp4";
    EXPECT_EQ(count_frames(out), *c.frames);
    EXPECT_NEAR(seconds_of(out, ""), *c.frames / 60.0, 0.05);
    EXPECT_EQ(folder(), with_export("export_slack.mp4"));
    // The progress counts the frames that are written, not the caller's estimate.
    EXPECT_EQ(totals, std::vector<uint64_t>(*c.frames / 30 + 1, *c.frames));
  }
}

// A frame size the video does not have, however large, ends with a message that names both.
TEST_F(ExportLength, AFrameSizeTheVideoDoesNotHaveFailsClearly) {
  take(30, 0, std::nullopt, 100000, 100000);
  auto stats = render({});
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message(), "事件文件里的画面尺寸 100000x100000 与视频的 320x240 不符");
  EXPECT_EQ(folder(), take_files);
}

// An export killed mid-way leaves its render file; the next export in that folder removes it,
// and a render file in the making (locked by its process) is never taken for a stale one.
TEST_F(ExportLength, AKilledExportsRenderFileGoesAtTheNextStart) {
  constexpr const char* kChildDir = "MORVIX_TEST_KILLED_EXPORT_DIR";
  if (const char* child_dir = std::getenv(kChildDir)) {
    // The child: a long render that the parent kills.
    RenderConfig cfg;
    cfg.ffmpeg = kFfmpeg;
    cfg.canvas_w = 1280;
    cfg.canvas_h = 720;
    cfg.with_audio = false;
    cfg.slices = {{0, 2, 0.25}, {0, 2, 0.25}, {0, 2, 0.25}, {0, 2, 0.25}};
    const fs::path d(child_dir);
    (void)render_export(d / "capture.mp4", d / "capture.events.json", d / "export_slack.mp4", cfg);
    ::_exit(7);
  }
  take(120, 1.0);
  const fs::path render_file = dir_ / "export_slack.render.mp4";
  process::SpawnOptions o;
  o.argv = {fs::read_symlink("/proc/self/exe").string(),
            "--gtest_filter=ExportLength.AKilledExportsRenderFileGoesAtTheNextStart"};
  o.out = process::Stdio::Null;
  o.err = process::Stdio::Null;
  o.env = {{kChildDir, dir_.string()}};
  auto child = process::Child::spawn(o);
  ASSERT_TRUE(child) << child.error().full();
  // The encoder has begun its file: the render is under way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::error_code ec;
  while (!(fs::exists(render_file, ec) && fs::file_size(render_file, ec) > 0) &&
         std::chrono::steady_clock::now() < deadline && !child->try_wait())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(fs::file_size(render_file, ec), 0u);
  ::kill(child->pid(), SIGKILL);
  (void)child->wait();
  // The kill left it; its encoder, left without its parent, is gone too.
  EXPECT_TRUE(fs::exists(render_file));
  EXPECT_EQ(folder(), with_export("export_slack.render.mp4"));

  auto stats = render({});
  ASSERT_TRUE(stats) << stats.error().full();
  EXPECT_EQ(folder(), with_export("export_slack.mp4"));
  EXPECT_EQ(count_frames(dir_ / "export_slack.mp4"), 120u);
}

// Every export says how its colours were converted, so players do not guess BT.709 for HD; the
// colours then read back as made (the web view's own read-back is in the page suite).
TEST_F(ExportLength, EveryFormatCarriesItsColourTags) {
  const fs::path src = dir_ / "capture.mp4";
  run_ok({kFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x00c060:s=320x240:r=60", "-frames:v",
          "30", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-colorspace", "smpte170m",
          src.string()});
  write_events(doc_of(320, 240));
  for (auto [encoder, output] : {std::pair{media::default_h264_encoder(), "export_slack.mp4"},
                                 std::pair{media::EncoderKind::ProResKs, "export_slack.mov"}}) {
    SCOPED_TRACE(output);
    auto stats = render({}, nullptr, encoder, output);
    ASSERT_TRUE(stats) << stats.error().full();
    const fs::path out = dir_ / output;
    // ProRes can say no sRGB curve: BT.709's is the nearest.
    EXPECT_EQ(probe(out, "v:0", "stream=color_range,color_space,color_transfer,color_primaries"),
              encoder == media::EncoderKind::ProResKs ? "tv,smpte170m,bt709,bt709"
                                                      : "tv,smpte170m,iec61966-2-1,bt709");
    // ffmpeg decodes by the tags: the screen's centre is the colour of the take.
    const std::string px = run_ok({kFfmpeg, "-v", "error", "-i", out.string(), "-vf", "crop=2:2:iw/2:ih/2",
                                   "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_GE(px.size(), 3u);
    const int made[3] = {0x00, 0xc0, 0x60};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(static_cast<uint8_t>(px[k]), made[k], 4) << k;
  }
}

}  // namespace
}  // namespace morvix::render
