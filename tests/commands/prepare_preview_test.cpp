// prepare_preview with the real ffmpeg on takes made by lavfi.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "commands/locations.h"
#include "commands/take_commands.h"
#include "morvix/common/files.h"
#include "morvix/process.h"
#include "morvix/timeline/events.h"
#include "run_tool.h"
#include "scoped_env.h"
#include "test_transport.h"

namespace morvix::commands {
namespace {

namespace fs = std::filesystem;
using testing::DataFolder;
using testing::ScopedEnv;
using testing::write_text;

std::string run_ok(std::vector<std::string> argv) {
  const std::string program = argv.empty() ? std::string() : argv[0];
  auto r = ::morvix::testing::run_piped(std::move(argv));
  EXPECT_TRUE(r && r->status.success()) << program << ": " << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

// A 2 s take: a (0,192,96) picture with a tone, as the recorder writes it (untagged yuv420p), and
// its events document.
void make_take(const fs::path& folder) {
  fs::create_directories(folder);
  run_ok({"ffmpeg",    "-v",
          "error",     "-y",
          "-f",        "lavfi",
          "-i",        "color=c=0x00C060:s=640x360:d=2:r=60",
          "-f",        "lavfi",
          "-i",        "sine=d=2",
          "-pix_fmt",  "yuv420p",
          "-c:v",      "libx264",
          "-preset",   "ultrafast",
          "-c:a",      "aac",
          "-shortest", (folder / "capture.mp4").string()});
  timeline::EventsDoc doc;
  doc.frame = {640, 360};
  doc.window = {0, 0, 640, 360};
  doc.samples = {{0.0, 10, 20}, {1.5, 30, 40}};
  doc.clicks = {{0.5, 30, 40, "left", true}, {0.6, 30, 40, "left", false}, {0.7, 1, 2, "right", true}};
  ASSERT_TRUE(timeline::store_events_doc(folder / "capture.events.json", doc));
}

struct timespec mtime(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}
bool same(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Top-level MP4 boxes in file order.
std::vector<std::string> boxes(const fs::path& p) {
  auto bytes = read_file(p);
  std::vector<std::string> out;
  if (!bytes) return out;
  size_t at = 0;
  while (at + 8 <= bytes->size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes->data() + at);
    uint64_t size = (uint64_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    out.emplace_back(bytes->data() + at + 4, 4);
    if (size == 1 && at + 16 <= bytes->size()) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | b[8 + i];
    }
    if (size < 8) break;
    at += size;
  }
  return out;
}

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    auto n = e.path().filename().string();
    if (n.find("partial") != std::string::npos || n.find("tmp") != std::string::npos) out.push_back(n);
  }
  return out;
}

class PreparePreview : public ::testing::Test {
 protected:
  PreparePreview() : ffmpeg_("MORVIX_FFMPEG", resolve_ffmpeg().string()) {}
  std::string call(const fs::path& source) {
    Answer a = t_.invoke("prepare_preview", {{"source", source.string()}});
    return (a.kind == Answer::Kind::Error ? "error: " : "") + a.body;
  }
  DataFolder data_;
  ScopedEnv ffmpeg_;
  TestTransport t_;
};

TEST_F(PreparePreview, MakesATaggedFaststartProxyOnceAndAgainWhenTheSourceChanges) {
  const fs::path take = data_.projects() / "1700000000";
  make_take(take);
  const fs::path proxy = take / "preview.mp4";
  std::string answer = call(take / "capture.mp4");
  ASSERT_EQ(answer.rfind("{\"proxy_path\":", 0), 0u) << answer;
  Json info = Json::parse(answer);
  EXPECT_EQ(info["proxy_path"], proxy.string());
  EXPECT_EQ(info["src_width"], 640);
  EXPECT_EQ(info["duration"], 1.5);
  EXPECT_EQ(info["clicks"], Json::parse("[[0.5,30.0,40.0]]"));
  EXPECT_EQ(info["camera"], nullptr);

  Json probe =
      Json::parse(run_ok({"ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_type,codec_name,width,height,r_frame_rate,pix_fmt,color_space,"
                          "color_primaries,color_transfer,color_range",
                          "-of", "json", proxy.string()}));
  ASSERT_EQ(probe["streams"].size(), 1u) << probe.dump();  // no audio
  const Json& v = probe["streams"][0];
  EXPECT_EQ(v["codec_type"], "video");
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["width"], 1280);
  EXPECT_EQ(v["height"], 720);
  EXPECT_EQ(v["r_frame_rate"], "30/1");
  EXPECT_EQ(v["pix_fmt"], "yuv420p");
  EXPECT_EQ(v["color_space"], "smpte170m");
  EXPECT_EQ(v["color_primaries"], "bt709");
  EXPECT_EQ(v["color_transfer"], "iec61966-2-1");
  EXPECT_EQ(v["color_range"], "tv");
  auto order = boxes(proxy);
  auto moov = std::find(order.begin(), order.end(), "moov"),
       mdat = std::find(order.begin(), order.end(), "mdat");
  ASSERT_TRUE(moov != order.end() && mdat != order.end());
  EXPECT_LT(moov - order.begin(), mdat - order.begin());
  // Decoded with the matrix its tag names, the block keeps its colour (as BT.709 it would not).
  std::string rgb = run_ok({"ffmpeg", "-v", "error", "-i", proxy.string(), "-frames:v", "1", "-vf",
                            "crop=2:2:600:300,scale=in_color_matrix=bt601:in_range=tv", "-f", "rawvideo",
                            "-pix_fmt", "rgb24", "-"});
  ASSERT_EQ(rgb.size(), 12u);
  const int want[3] = {0, 192, 96};
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(static_cast<unsigned char>(rgb[c]), want[c], 4) << c;
  EXPECT_TRUE(leftovers(take).empty());

  // Fresh: kept as it is.
  const auto first = mtime(proxy);
  struct stat before {};
  ::stat(proxy.c_str(), &before);
  EXPECT_EQ(call(take / "capture.mp4"), answer);
  struct stat after {};
  ::stat(proxy.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(same(first, mtime(proxy)));

  // The source written after the proxy: made again; the folder keeps its time for the library.
  struct timespec later[2] = {{first.tv_sec + 5, 0}, {first.tv_sec + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (take / "capture.mp4").c_str(), later, 0), 0);
  struct timespec folder_time[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, take.c_str(), folder_time, 0), 0);
  EXPECT_EQ(call(take / "capture.mp4"), answer);
  ::stat(proxy.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(mtime(take).tv_sec, 1'700'000'000);
  EXPECT_TRUE(leftovers(take).empty());

  // Deleted: made again.
  fs::remove(proxy);
  EXPECT_EQ(call(take / "capture.mp4"), answer);
  EXPECT_TRUE(fs::exists(proxy));
}

// With `interim` a take without a fresh proxy is answered at once with itself as the picture; the
// proxy is made by a job that says so with `preview-ready`, and the next answer names it.
TEST_F(PreparePreview, InterimAnswersWithTheTakeAndAnnouncesTheProxyWhenMade) {
  const fs::path take = data_.projects() / "1700000003";
  make_take(take);
  const fs::path source = take / "capture.mp4";
  const fs::path proxy = take / "preview.mp4";
  auto interim = [&] {
    Answer a = t_.invoke("prepare_preview", {{"source", source.string()}, {"interim", true}});
    EXPECT_NE(a.kind, Answer::Kind::Error) << a.body;
    return Json::parse(a.body);
  };
  Json first = interim();
  EXPECT_EQ(first["proxy_path"], source.string());
  EXPECT_EQ(first["proxy_pending"], true);
  EXPECT_EQ(first["duration"], 1.5);
  ASSERT_TRUE(t_.app()->wait_jobs_idle(60'000));
  const auto ready = t_.log().named(kPreviewReady);
  ASSERT_EQ(ready.size(), 1u);
  Json said = Json::parse(ready[0]);
  EXPECT_EQ(said["source"], source.string());
  EXPECT_EQ(said["ok"], true) << ready[0];
  EXPECT_EQ(said["proxy_path"], proxy.string());
  EXPECT_TRUE(fs::exists(proxy));
  EXPECT_TRUE(leftovers(take).empty());

  // Fresh now: the same answer as without `interim`, and no job.
  Json second = interim();
  EXPECT_EQ(second["proxy_path"], proxy.string());
  EXPECT_FALSE(second.contains("proxy_pending"));
  EXPECT_EQ(second, Json::parse(call(source)));
  ASSERT_TRUE(t_.app()->wait_jobs_idle(60'000));
  EXPECT_EQ(t_.log().named(kPreviewReady).size(), 1u);

  // A proxy that cannot be made is said so; the take stays playable as it is.
  fs::remove(proxy);
  write_text(source, "not a video");
  Json broken = interim();
  EXPECT_EQ(broken["proxy_pending"], true);
  ASSERT_TRUE(t_.app()->wait_jobs_idle(60'000));
  const auto after = t_.log().named(kPreviewReady);
  ASSERT_EQ(after.size(), 2u);
  Json failed = Json::parse(after[1]);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"].get<std::string>().rfind("生成预览失败：", 0), 0u) << after[1];
  EXPECT_FALSE(fs::exists(proxy));
  EXPECT_TRUE(leftovers(take).empty());
}

TEST_F(PreparePreview, FailuresInOrderLeaveNoProxyBehind) {
  const fs::path take = data_.projects() / "1700000001";
  fs::create_directories(take);
  EXPECT_EQ(call(take / "capture.mp4"), "error: 源文件不存在");

  write_text(take / "capture.mp4", "this is not a video");
  EXPECT_EQ(call(take / "capture.mp4"), "error: 读取事件文件失败：No such file or directory");
  write_text(take / "capture.events.json", "{\"version\":1}");
  EXPECT_EQ(call(take / "capture.mp4"),
            "error: 解析事件文件失败：missing field `sample_hz` at line 1 column 13");
  EXPECT_FALSE(fs::exists(take / "preview.mp4"));

  timeline::EventsDoc doc;
  ASSERT_TRUE(timeline::store_events_doc(take / "capture.events.json", doc));
  std::string garbage = call(take / "capture.mp4");
  EXPECT_EQ(garbage.rfind("error: 生成预览失败：", 0), 0u) << garbage;
  EXPECT_GT(garbage.size(), std::string("error: 生成预览失败：").size());
  EXPECT_FALSE(fs::exists(take / "preview.mp4"));
  EXPECT_TRUE(leftovers(take).empty());

  // A stale proxy survives a bad events document untouched.
  write_text(take / "preview.mp4", "old");
  struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (take / "preview.mp4").c_str(), old, 0), 0);
  fs::remove(take / "capture.events.json");
  EXPECT_EQ(call(take / "capture.mp4"), "error: 读取事件文件失败：No such file or directory");
  EXPECT_EQ(read_file(take / "preview.mp4").value_or(""), "old");

  {
    ScopedEnv missing("MORVIX_FFMPEG", "/nonexistent/ffmpeg");
    ASSERT_TRUE(timeline::store_events_doc(take / "capture.events.json", doc));
    EXPECT_EQ(call(take / "capture.mp4"), "error: 启动 ffmpeg 失败：No such file or directory");
    EXPECT_EQ(read_file(take / "preview.mp4").value_or(""), "old");
  }
}

TEST_F(PreparePreview, ASourceNameThatLooksLikeAProtocolIsReadAsAFile) {
  const fs::path take = data_.projects() / "concat:a";
  make_take(take);
  const fs::path cwd = fs::current_path();
  fs::current_path(data_.projects());
  std::string answer = call("concat:a/capture.mp4");
  fs::current_path(cwd);
  EXPECT_EQ(answer.rfind("{\"proxy_path\":", 0), 0u) << answer;
  EXPECT_TRUE(fs::exists(take / "preview.mp4"));
}

}  // namespace
}  // namespace morvix::commands
