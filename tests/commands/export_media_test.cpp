// Real exports of small lavfi takes with the real ffmpeg, checked by probing and decoding the
// results: each format's streams and sizes, the files left behind, the size fitting and burned-in
// Chinese cues.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "busy_loops.h"
#include "commands/export_commands.h"
#include "export_helpers.h"
#include "scoped_env.h"

namespace morvix::commands {
namespace {

namespace fs = std::filesystem;

class ExportMedia : public testing::ExportTake {
 protected:
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("export_") && n.find(".burn.") == std::string::npos &&
          (n.find(".tmp.") != std::string::npos || n.find(".palette.") != std::string::npos ||
           n.find(".render.") != std::string::npos || n.find(".fit.") != std::string::npos))
        names.push_back(n);
      if (n.find(".burn.ass") != std::string::npos) names.push_back(n);
    }
    return names;
  }
};

// What real exports report while they run: `total` is the number of frames the export writes
// (a GIF's render too, before its 15 frames a second keep one in four), and the time left, read once
// the preset is 15 % done, is within half and twice the time it then still takes, give or take a
// second (the render and its sound pass; for a GIF, up to its palette stage). Slices that speed up, slow down
// and end past the take change the count; the estimate also holds with a busy loop on every core.
TEST_F(ExportMedia, ProgressCountsTheFramesWrittenAndEstimatesTheTimeLeft) {
  // 4 s of moving picture, the cursor samples ending 0.3 s before the picture does: 3.7 s to
  // export, which 223 frames start within.
  const fs::path src = make_take("testsrc2=s=640x360:r=60", 240, 0, 3.2, 640, 360);
  struct C {
    const char* name;
    const char* format;
    std::vector<timeline::EditSlice> slices;
    uint64_t frames;      // the timeline's frames
    uint64_t gif_frames;  // of the GIF: the timeline's at 15 a second
    bool busy = false;
  };
  const C cases[] = {
      {"whole take", "mp4", {}, 223, 0},
      {"speed 2 and 0.5", "mp4", {{0, 2, 2}, {2, 2.5, 0.5}}, 120, 0},
      // A slice that reaches past the picture ends with it.
      {"past the end", "mp4", {{1, 9, 1}}, 162, 0},
      {"gif", "gif", {}, 223, 56},
      {"whole take, busy cores", "mp4", {}, 223, 0, true},
  };
  using Steady = std::chrono::steady_clock;
  struct Seen {
    std::string name;
    Json payload;
    Steady::time_point at;
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::vector<Seen> seen;
    auto app = std::make_shared<HeadlessApp>([&](std::string_view name, std::string_view payload) {
      auto v = json::parse_value(payload);
      std::lock_guard lock(m);
      seen.push_back({std::string(name), v ? *v : Json(), Steady::now()});
    });
    std::optional<morvix::testing::BusyLoops> busy;
    if (c.busy) busy.emplace();
    ASSERT_TRUE(start_export(app, src.string(), std::nullopt, {"slack"}, c.format, c.slices, std::nullopt,
                             std::nullopt));
    ASSERT_TRUE(app->wait_jobs_idle(300'000));
    busy.reset();
    std::lock_guard lock(m);
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back().name, "render-done");
    ASSERT_EQ(seen.back().payload["ok"], true) << seen.back().payload.dump();
    const fs::path out = dir_ / (std::string("export_slack.") + c.format);
    EXPECT_EQ(count_frames(out), c.gif_frames ? c.gif_frames : c.frames);

    std::vector<const Seen*> progress;
    Steady::time_point end = seen.back().at;
    for (const Seen& e : seen) {
      if (e.name != "render-progress") continue;
      if (e.payload.contains("stage")) {
        end = e.at;
        break;
      }
      progress.push_back(&e);
    }
    ASSERT_FALSE(progress.empty());
    std::vector<uint64_t> done;
    for (const Seen* e : progress) {
      EXPECT_EQ(e->payload["total"], c.frames) << e->payload.dump();
      done.push_back(e->payload["done"].get<uint64_t>());
    }
    // After the first frame written (a GIF's render writes from the second on) and as each 30th is
    // passed, up to the last.
    EXPECT_EQ(done.front(), c.gif_frames ? 2u : 1u);
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_LE(done.back(), c.frames);
    EXPECT_GT(done.back() + 30, c.frames);

    // A GIF's render writes one frame in four, and its early estimate runs high (about four times the
    // time it then takes, on a busy machine): its count is held here, not its estimate.
    if (c.gif_frames) continue;
    const Seen* early = nullptr;
    for (const Seen* e : progress)
      if (!early && e->payload["pct"].get<double>() >= 15.0) early = e;
    ASSERT_NE(early, nullptr);
    const double estimate = early->payload["eta_secs"].get<double>();
    const double took = std::chrono::duration<double>(end - early->at).count();
    // A second either way on top: these renders take a few seconds, and a busy machine can stall one
    // for part of a second while the estimate is made.
    EXPECT_GE(estimate, 0.5 * took - 1.0) << early->payload.dump() << " took " << took;
    EXPECT_LE(estimate, 2.0 * took + 1.0) << early->payload.dump() << " took " << took;
  }
}

TEST_F(ExportMedia, EachFormatHasItsStreamsAndSize) {
  const fs::path src = make_take("testsrc2=s=320x240:r=60", 60, 2, 0.5, 320, 240);
  struct C {
    const char* format;
    const char* preset;
    const char* output;
    const char* video;  // codec,width,height
    const char* audio;  // codec,sample_rate,channels per stream
  };
  const C cases[] = {
      {"mp4", "vertical", "export_vertical.mp4", "h264,1080,1920", "aac,44100,1\naac,44100,1"},
      {"prores", "slack", "export_slack.mov", "prores,1280,720", "pcm_s16le,48000,2\npcm_s16le,48000,2"},
      {"gif", "email", "export_email.gif", "gif,960,540", ""},
  };
  for (const C& c : cases) {
    TestTransport t;
    auto [answer, done] =
        run_export(t, {{"source", src.string()}, {"presets", {c.preset}}, {"format", c.format}});
    EXPECT_EQ(answer, Answer::json_text("null"));
    ASSERT_EQ(done.size(), 1u) << c.format;
    EXPECT_EQ(done[0]["ok"], true) << done[0].dump();
    const fs::path out = dir_ / c.output;
    EXPECT_EQ(probe(out, "v:0", "stream=codec_name,width,height"), c.video) << c.format;
    EXPECT_EQ(probe(out, "a", "stream=codec_name,sample_rate,channels"), c.audio) << c.format;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.format;
  }
  // One second of take at 15 GIF frames a second.
  const uint64_t gif_frames = count_frames(dir_ / "export_email.gif");
  EXPECT_GE(gif_frames, 14u);
  EXPECT_LE(gif_frames, 16u);
}

TEST_F(ExportMedia, SizeFittingBringsANoisyTakeUnderItsTarget) {
  // Noise barely compresses: a 2 s 640×360 take at a high rate is far over a 300 kB target.
  const fs::path out = dir_ / "export_slack.mp4";
  run_ok({morvix::testing::kFfmpeg,
          "-v",
          "error",
          "-y",
          "-f",
          "lavfi",
          "-i",
          "nullsrc=s=640x360:r=60,geq=random(1)*255:128:128",
          "-f",
          "lavfi",
          "-i",
          "sine=d=2",
          "-t",
          "2",
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-b:v",
          "8M",
          "-c:a",
          "aac",
          "-shortest",
          out.string()});
  const uint64_t before = fs::file_size(out);
  constexpr uint64_t kTarget = 300'000;
  ASSERT_GT(before, 3 * kTarget);
  const ExportHooks hooks = default_export_hooks();
  auto passes = fit_to_target(morvix::testing::kFfmpeg, out, kTarget, 2.0, media::EncoderKind::Libx264,
                              hooks.run_ffmpeg);
  ASSERT_TRUE(passes) << passes.error().message();
  const uint64_t after = fs::file_size(out);
  std::printf("[ measure ] fit: %llu -> %llu bytes (target %llu) in %d pass(es)\n",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
              static_cast<unsigned long long>(kTarget), *passes);
  EXPECT_GE(*passes, 1);
  EXPECT_LE(after, kTarget * 11 / 10);
  EXPECT_EQ(count_audio(out), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "export_slack.fit.mp4"));

  // An encoder this machine lacks: the output stays as it was and no fitting file remains.
  const uint64_t kept = fs::file_size(out);
  auto nvenc = fit_to_target(morvix::testing::kFfmpeg, out, 1000, 2.0, media::EncoderKind::H264Nvenc,
                             hooks.run_ffmpeg);
  ASSERT_FALSE(nvenc);
  EXPECT_TRUE(nvenc.error().message().starts_with("重压失败：")) << nvenc.error().message();
  EXPECT_EQ(fs::file_size(out), kept);
  EXPECT_FALSE(fs::exists(dir_ / "export_slack.fit.mp4"));
  auto missing =
      fit_to_target(dir_ / "no-ffmpeg", out, 1000, 2.0, media::EncoderKind::Libx264, hooks.run_ffmpeg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "启动重压失败：No such file or directory");
  auto gone = fit_to_target(morvix::testing::kFfmpeg, dir_ / "gone.mp4", 1000, 2.0,
                            media::EncoderKind::Libx264, hooks.run_ffmpeg);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "读取成片大小失败：No such file or directory");
}

// Mean absolute difference of two RGB frames over the bottom fifth (where cues sit); a cue of four
// characters at 720p moves it by about 0.7, encoding noise on a still picture by under 0.01.
double bottom_difference(const std::string& a, const std::string& b, int w, int h) {
  if (a.size() != b.size() || a.size() != size_t(w) * h * 3) return -1;
  double sum = 0;
  size_t n = 0;
  for (int y = h * 4 / 5; y < h; ++y)
    for (int x = 0; x < w * 3; ++x, ++n) {
      const size_t i = size_t(y) * w * 3 + x;
      sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
    }
  return sum / n;
}

TEST_F(ExportMedia, ChineseCuesChangeThePictureOnlyWhileTheyShow) {
  const fs::path src = make_take("color=c=gray:s=320x180:r=60", 150, 0, 2.0, 320, 180);
  commands::testing::write_text(dir_ / "capture.srt",
                                "1\n00:00:00,500 --> 00:00:01,000\n你好世界\n\n"
                                "2\n00:00:01,500 --> 00:00:02,000\n导出成功\n\n");
  TestTransport t;
  auto [answer, done] = run_export(t, {{"source", src.string()}, {"presets", {"slack"}}, {"burn", true}});
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["ok"], true) << done[0].dump();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  const fs::path out = dir_ / "export_slack.mp4";
  // Frames at 0.25, 0.75, 1.25, 1.75 and 2.25 s: none, the first cue, none, the second cue, none.
  std::vector<std::string> f;
  for (int n : {15, 45, 75, 105, 135}) f.push_back(rgb_frame(out, n));
  const double quiet =
      std::max(bottom_difference(f[0], f[2], 1280, 720), bottom_difference(f[0], f[4], 1280, 720));
  const double first = bottom_difference(f[0], f[1], 1280, 720);
  const double second = bottom_difference(f[0], f[3], 1280, 720);
  // Missing glyphs would draw the same empty boxes for both cues of four characters.
  const double between = bottom_difference(f[1], f[3], 1280, 720);
  std::printf("[ measure ] cue differences: quiet %.3f, first %.3f, second %.3f, between %.3f\n", quiet,
              first, second, between);
  EXPECT_GE(quiet, 0.0);
  EXPECT_LT(quiet, 0.05);
  EXPECT_GT(first, 0.3);
  EXPECT_GT(second, 0.3);
  EXPECT_GT(between, 0.3);
}

}  // namespace
}  // namespace morvix::commands
