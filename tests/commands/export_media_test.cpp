// Real exports of small lavfi takes with the real ffmpeg, checked by probing and decoding the
// results: each format's streams and sizes, the files left behind, the size fitting and burned-in
// Chinese cues.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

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
      {"mp4", "vertical", "export_vertical.mp4", "h264,1080,1920", "aac,48000,2\naac,48000,2"},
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
  // Noise barely compresses: a 6 s 640×360 take at a high rate is far over a 900 kB target. Six
  // seconds, not two: the fitting's buffer holds two seconds at its rate, so on a clip of two
  // seconds where the encoder spends it depends on its thread count, and with it the machine.
  const fs::path out = dir_ / "export_slack.mp4";
  run_ok({morvix::testing::kFfmpeg,
          "-v",
          "error",
          "-y",
          "-f",
          "lavfi",
          "-i",
          "nullsrc=s=640x360:r=30,geq=random(1)*255:128:128",
          "-f",
          "lavfi",
          "-i",
          "sine=d=6",
          "-f",
          "lavfi",
          "-i",
          "sine=f=300:d=6",
          "-map",
          "0:v",
          "-map",
          "1:a",
          "-map",
          "2:a",
          "-disposition:a:1",
          "0",
          "-t",
          "6",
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
  constexpr uint64_t kTarget = 900'000;
  ASSERT_GT(before, 3 * kTarget);
  // The export hands the fitting the bytes of the sound it copies, as measured here from the file's
  // own packets: without them the fitting gives the picture the whole target and the sound overshoots it.
  uint64_t sound = 0;
  std::istringstream sizes(probe(out, "a", "packet=size"));
  for (std::string line; std::getline(sizes, line);)
    if (!line.empty()) sound += std::stoull(line);
  ASSERT_GT(sound, 0u);
  const ExportHooks hooks = default_export_hooks();
  auto passes = fit_to_target(morvix::testing::kFfmpeg, out, kTarget, 6.0, media::EncoderKind::Libx264,
                              hooks.run_ffmpeg, sound);
  ASSERT_TRUE(passes) << passes.error().message();
  const uint64_t after = fs::file_size(out);
  std::printf("[ measure ] fit: %llu -> %llu bytes (target %llu) in %d pass(es)\n",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
              static_cast<unsigned long long>(kTarget), *passes);
  EXPECT_GE(*passes, 1);
  EXPECT_LE(after, kTarget * 11 / 10);
  // Both sound tracks stay, the mix still the one default.
  EXPECT_EQ(probe(out, "a", "stream_disposition=default"), "1\n0");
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

// Two takes exported into one folder, and a read-only file there that no export wrote: each export
// gets a name of its own, and what was there keeps its bytes and its mode.
TEST_F(ExportMedia, AnExportNeverReplacesAFileItDidNotWrite) {
  const fs::path first = make_take("color=c=gray:s=160x90:r=60", 30, 1, 0.2, 160, 90);
  const fs::path second_dir = dir_ / "later";
  fs::create_directories(second_dir);
  const fs::path second = second_dir / "capture.mp4";
  fs::copy_file(first, second);
  fs::copy_file(dir_ / "capture.events.json", second_dir / "capture.events.json");
  const fs::path folder = dir_ / "out";
  fs::create_directories(folder);
  const fs::path theirs = folder / "export_email.mp4";
  commands::testing::write_text(theirs, "an older export");
  fs::permissions(theirs, fs::perms::owner_read);
  auto md5 = [](const fs::path& p) { return run_ok({"md5sum", p.string()}).substr(0, 32); };
  std::vector<std::string> paths;
  std::string first_md5;
  for (const fs::path& take : {first, second}) {
    TestTransport t;
    auto [answer, done] = run_export(
        t, {{"source", take.string()}, {"destDir", folder.string()}, {"presets", {"slack", "email"}}});
    ASSERT_EQ(done.size(), 2u);
    for (const auto& d : done) {
      EXPECT_EQ(d["ok"], true) << d.dump();
      paths.push_back(d["path"].get<std::string>());
    }
    if (first_md5.empty()) first_md5 = md5(paths[0]);
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{
                (folder / "export_slack.mp4").string(), (folder / "export_email (2).mp4").string(),
                (folder / "export_slack (2).mp4").string(), (folder / "export_email (3).mp4").string()}));
  EXPECT_EQ(md5(folder / "export_slack.mp4"), first_md5);
  EXPECT_EQ(read_file(theirs).value_or(""), "an older export");
  EXPECT_EQ(fs::status(theirs).permissions(), fs::perms::owner_read);
  for (const auto& p : paths) EXPECT_GT(count_frames(p), 0u) << p;
}

// With burn-in off the cues go beside each export as its .srt, on the output's time line and under
// the output's own numbered name.
TEST_F(ExportMedia, CuesBesideTheExportWhenNotBurnedIn) {
  const fs::path src = make_take("color=c=gray:s=160x90:r=60", 240, 0, 4.0, 160, 90);
  commands::testing::write_text(dir_ / "capture.srt",
                                "1\n00:00:00,500 --> 00:00:01,000\n你好\n\n"
                                "2\n00:00:03,000 --> 00:00:03,800\n再见\n\n");
  commands::testing::write_text(dir_ / "export_slack.mp4", "someone's");
  TestTransport t;
  // The first second at half speed, then from 2.5 s on at normal speed.
  const Json slices = Json::array(
      {Json{{"start", 0}, {"end", 1}, {"speed", 0.5}}, Json{{"start", 2.5}, {"end", 4.5}, {"speed", 1}}});
  auto [answer, done] = run_export(
      t, {{"source", src.string()}, {"presets", {"slack", "email"}}, {"burn", false}, {"slices", slices}});
  ASSERT_EQ(done.size(), 2u);
  for (const auto& d : done) EXPECT_EQ(d["ok"], true) << d.dump();
  const std::string expected =
      "1\n00:00:01,000 --> 00:00:02,000\n你好\n\n2\n00:00:02,500 --> 00:00:03,300\n再见\n\n";
  EXPECT_EQ(read_file(dir_ / "export_slack (2).srt").value_or(""), expected);
  EXPECT_EQ(read_file(dir_ / "export_email.srt").value_or(""), expected);
  EXPECT_FALSE(fs::exists(dir_ / "export_slack.srt"));
  EXPECT_EQ(read_file(dir_ / "export_slack.mp4").value_or(""), "someone's");

  // Burned in: no .srt.
  TestTransport t2;
  auto [a2, d2] = run_export(t2, {{"source", src.string()}, {"presets", {"portal"}}, {"burn", true}});
  ASSERT_EQ(d2.size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "export_portal.srt"));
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
