// Real takes (monitor, region, window) through morvix-invoke on the test desktop: a painter window that shows
// its frame number, tones played into the system sound and the microphone, clicks made by xdotool, the test
// camera. Everything is checked by decoding the take's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "busy_loops.h"
#include "morvix/capture/lists.h"
#include "morvix/capture/recording.h"
#include "morvix/common/env.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/json/value.h"
#include "morvix/process.h"
#include "morvix/render/export.h"
#include "morvix/render/layout.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/take_folder.h"
#include "process_tree.h"
#include "wait.h"

// Xlib's macros would hide names above: it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "run_tool.h"
#include "temp_dir.h"
#undef Status

namespace morvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::morvix::testing::kFfmpeg;
const fs::path kInvoke = fs::path(MORVIX_BINARY_DIR) / "tools" / "morvix-invoke";
constexpr int kW = 640;
constexpr int kH = 360;
constexpr int kBits = 16;
constexpr const char* kTitle = "Morvix Painter";

// A window that paints its frame counter as 16 black or white blocks (and a bar that moves, so a
// large window keeps the encoder busy), about 60 times a second. Each frame is drawn off screen and
// copied in one request, so no grab sees half of it.
class Painter {
 public:
  Painter(int x, int y, int w = kW, int h = kH) : w_(w), h_(h) {
    thread_ = std::thread([this, x, y] { run(x, y); });
    // Mapped once the window manager has framed and placed it (the bound only ends a wait without one).
    (void)morvix::testing::eventually([this] { return ready_.load(); }, 30s, 10ms);
  }
  ~Painter() {
    stop_ = true;
    thread_.join();
  }
  bool ready() const { return ready_; }
  uint32_t painted() const { return painted_; }
  // When counter n was on the screen (steady clock), for the first kShownLog counters.
  static constexpr uint32_t kShownLog = 1 << 14;
  std::chrono::steady_clock::time_point shown(uint32_t n) const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(shown_[n % kShownLog].load()));
  }
  // The client area's top-left corner on the desktop, as mapped.
  int x() const { return x_; }
  int y() const { return y_; }
  unsigned long window() const { return window_; }

 private:
  void run(int x, int y) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    const int s = DefaultScreen(d);
    const int W = w_, H = h_, block = W / kBits;
    Window w = XCreateSimpleWindow(d, RootWindow(d, s), x, y, W, H, 0, BlackPixel(d, s), BlackPixel(d, s));
    XStoreName(d, w, kTitle);
    XSelectInput(d, w, StructureNotifyMask);
    XMapWindow(d, w);
    Pixmap pm = XCreatePixmap(d, w, W, H, DefaultDepth(d, s));
    GC gc = XCreateGC(d, w, 0, nullptr);
    // The window manager frames and places a window before it maps it.
    XEvent ev;
    do XWindowEvent(d, w, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
    XSelectInput(d, w, NoEventMask);
    Window child;
    int rx = 0, ry = 0;
    XTranslateCoordinates(d, w, RootWindow(d, s), 0, 0, &rx, &ry, &child);
    x_ = rx;
    y_ = ry;
    window_ = w;
    ready_ = true;
    auto next = std::chrono::steady_clock::now();
    for (uint32_t n = 0; !stop_; ++n) {
      painted_ = n;
      XSetForeground(d, gc, BlackPixel(d, s));
      XFillRectangle(d, pm, gc, 0, 0, W, H);
      XSetForeground(d, gc, WhitePixel(d, s));
      for (int b = 0; b < kBits; ++b)
        if (n & (1u << b)) XFillRectangle(d, pm, gc, b * block, 80, block, 200);
      if (H > 300)
        XFillRectangle(d, pm, gc, static_cast<int>((n * 7) % static_cast<uint32_t>(W)), 300, 60, H - 300);
      XCopyArea(d, pm, w, gc, 0, 0, W, H, 0, 0);
      // Waits for the server: the counter then says what the screen has shown, even when the
      // server runs late on a busy machine.
      XSync(d, False);
      shown_[n % kShownLog] = std::chrono::steady_clock::now().time_since_epoch().count();
      next += 16ms;
      std::this_thread::sleep_until(next);
    }
    XFreeGC(d, gc);
    XFreePixmap(d, pm);
    XDestroyWindow(d, w);
    XCloseDisplay(d);
  }
  const int w_, h_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::atomic<int> x_{0};
  std::atomic<int> y_{0};
  std::atomic<unsigned long> window_{0};
  std::atomic<uint32_t> painted_{0};
  std::vector<std::atomic<int64_t>> shown_ = std::vector<std::atomic<int64_t>>(kShownLog);
};

process::Output run_tool(std::vector<std::string> argv, bool want_out = true) {
  process::SpawnOptions o;
  o.argv = std::move(argv);
  if (want_out) o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  auto r = process::run(o);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : process::Output{};
}

// The painter's counter in every decoded frame (each stored frame once: a gap of dropped slots is
// not filled in), read at the middle of each block. (dx, dy): where the painter's client area lies
// in the frame; w: the painter's width.
std::vector<uint32_t> painted_counters(const fs::path& video, int dx, int dy, int w = kW) {
  auto out = run_tool({kFfmpeg, "-v", "error", "-i", video.native(), "-map", "0:v:0", "-fps_mode",
                       "passthrough", "-vf",
                       "crop=" + std::to_string(w) + ":" + std::to_string(kH) + ":" + std::to_string(dx) +
                           ":" + std::to_string(dy),
                       "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  std::vector<uint32_t> values;
  const size_t frame = size_t(w) * kH;
  const int block = w / kBits;
  for (size_t at = 0; at + frame <= out.out.size(); at += frame) {
    uint32_t v = 0;
    for (int b = 0; b < kBits; ++b) {
      const size_t px = at + size_t(180) * w + size_t(b * block + block / 2);
      if (static_cast<uint8_t>(out.out[px]) > 128) v |= 1u << b;
    }
    values.push_back(v);
  }
  return values;
}

int audio_streams(const fs::path& video) {
  auto out = run_tool({kFfmpeg, "-hide_banner", "-i", video.native()}, false);
  int n = 0;
  for (auto line : split_lines(out.err))
    if (line.find("Stream #") != std::string_view::npos && line.find(": Audio:") != std::string_view::npos)
      ++n;
  return n;
}

// Seconds of one stream ("v:0", "a:1") as the file's index gives them.
double stream_seconds(const fs::path& video, const std::string& stream) {
  auto out = run_tool({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                       "stream=duration", "-of", "csv=p=0", video.native()});
  return std::strtod(out.out.c_str(), nullptr);
}

// Peak level of one audio stream in dB (volumedetect).
double max_volume(const fs::path& video, int stream) {
  auto out = run_tool({kFfmpeg, "-hide_banner", "-i", video.native(), "-map", "0:a:" + std::to_string(stream),
                       "-af", "volumedetect", "-f", "null", "-"},
                      false);
  const std::string key = "max_volume: ";
  const size_t at = out.err.find(key);
  if (at == std::string::npos) return -1000;
  return std::strtod(out.err.c_str() + at + key.size(), nullptr);
}

fs::path make_tone(const fs::path& dir, int hz) {
  const fs::path p = dir / ("tone" + std::to_string(hz) + ".wav");
  run_tool({kFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
            "sine=frequency=" + std::to_string(hz) + ":duration=120", "-ac", "2", "-ar", "48000",
            p.native()});
  return p;
}

struct Take {
  const char* name;
  std::string target;  // JSON
  bool camera = false;
  int click_x = 0, click_y = 0;    // desktop
  int frame_x = -1, frame_y = -1;  // where that click lands in the frame (-1: not checked)
  int dx = 0, dy = 0;              // the painter's offset in the frame
};

class TakeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env_present("DISPLAY") || !env_present("PULSE_SERVER")) GTEST_FAIL() << "needs scripts/test-env";
    root_ = morvix::testing::fresh_dir("take_env");
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  fs::path projects() const { return root_ / "MorvixApp" / "projects"; }

  Result<process::Child> invoke(std::vector<std::string> args, bool camera) {
    process::SpawnOptions o;
    o.argv = {kInvoke.native()};
    for (auto& a : args) o.argv.push_back(a);
    o.in = process::Stdio::Pipe;
    o.out = process::Stdio::Pipe;
    o.err = process::Stdio::Pipe;
    o.env = {{"LOCALAPPDATA", root_.native()}};
    if (camera) o.env.emplace_back("MORVIX_TEST_CAMERA", "1");
    return process::Child::spawn(o);
  }
  fs::path root_;
};

// Waits for the tool to end and reads its record-done event, which must report success.
void record_done(process::Child& child, json::Value& done) {
  auto out = child.read_stdout_all();
  ASSERT_TRUE(out);
  auto status = child.wait();
  ASSERT_TRUE(status && status->success()) << child.stderr_text();
  const size_t at = out->find("event record-done ");
  ASSERT_NE(at, std::string::npos) << *out;
  done = json::Value::parse(out->substr(at + 18, out->find('\n', at) - at - 18));
  ASSERT_TRUE(done["ok"].get<bool>()) << *out << child.stderr_text();
  // A take's sound is mixed while it records, or after it when it paused: the mix during a take
  // on this desktop never fails and leaves the whole mix to the stop.
  const std::string_view warning = capture::recording_msg::kLiveMixWarning;
  const std::string live_failed(warning.substr(0, warning.find("（")));
  EXPECT_EQ(child.stderr_text().find(live_failed), std::string::npos) << child.stderr_text();
}

std::string start_args(const std::string& target, bool camera) {
  return "{\"target\":" + target + ",\"maxSeconds\":3600,\"mic\":true,\"sysAudioFlag\":true,\"camera\":" +
         (camera ? "\"Morvix Test Camera\"" : "null") + "}";
}

std::string monitor_name() {
  auto list = capture::list_monitors();
  return list.empty() ? std::string() : list.front().name;
}

// The next line of the tool's standard output, and when it came (steady clock).
std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> next_line(process::Child& child,
                                                                                       std::string& buffer) {
  for (;;) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return std::make_pair(line, std::chrono::steady_clock::now());
    }
    char chunk[4096];
    const ssize_t n = ::read(child.stdout_fd(), chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// The start_record target of a region of monitor `mon`.
std::string region_target(const std::string& mon, int x, int y, int w, int h) {
  return "{\"kind\":\"region\",\"name\":\"" + mon + "\",\"x\":" + std::to_string(x) +
         ",\"y\":" + std::to_string(y) + ",\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) + "}";
}

TEST_F(TakeEnv, MonitorRegionAndWindowTakesWithSoundCameraPauseAndClicks) {
  Painter painter(100, 50);
  ASSERT_TRUE(painter.ready());
  const std::string mon = monitor_name();
  ASSERT_FALSE(mon.empty());
  const fs::path sys_tone = make_tone(root_, 440);
  const fs::path mic_tone = make_tone(root_, 1000);

  const int px = painter.x();
  const int py = painter.y();
  // The region lies exactly over the painter's client area, so the frame holds it at (0, 0).
  const std::vector<Take> table = {
      Take{"region", region_target(mon, px, py, kW, kH), false, px + 200, py + 300, 200, 300},
      // The picture of a window is its client area, framed by the window manager or not.
      Take{"window", "{\"kind\":\"window\",\"title\":\"Morvix Painter\"}", true, px + 320, py + 300, 320,
           300},
      Take{"monitor", "{\"kind\":\"monitor\",\"name\":\"" + mon + "\"}", false, px + 100, py + 100, px + 100,
           py + 100, px, py},
  };

  for (const Take& t : table) {
    SCOPED_TRACE(t.name);
    // Tones of their own for each take: on a busy machine the three takes outlast one tone.
    std::vector<process::Child> players;
    for (auto [dev, tone] : {std::pair{"speakers", sys_tone}, std::pair{"mic_feed", mic_tone}}) {
      process::SpawnOptions o;
      o.argv = {"paplay", std::string("--device=") + dev, tone.native()};
      auto c = process::Child::spawn(o);
      ASSERT_TRUE(c);
      players.push_back(std::move(*c));
    }
    const auto painter_start = std::chrono::steady_clock::now();
    const uint32_t painted_start = painter.painted();
    auto child = invoke({"start_record", start_args(t.target, t.camera)}, t.camera);
    ASSERT_TRUE(child);
    // The take, like the page's timer, begins when start_record answers.
    std::string answer;
    const auto answered = next_line(*child, answer);
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->first, "null");
    std::this_thread::sleep_for(2500ms);  // the take runs a while before the click
    // Held for longer than a sample period: the sampler reads the buttons 120 times a second.
    run_tool({"xdotool", "mousemove", std::to_string(t.click_x), std::to_string(t.click_y), "mousedown", "1"},
             false);
    std::this_thread::sleep_for(150ms);  // the press's length
    run_tool({"xdotool", "mouseup", "1"}, false);
    std::this_thread::sleep_for(350ms);  // the click well inside the first span
    ASSERT_TRUE(child->write_all("pause_record\n"));
    const auto paused_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2000ms);  // the pause's length
    ASSERT_TRUE(child->write_all("resume_record\n"));
    const auto resumed_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2500ms);  // the second span's length
    ASSERT_TRUE(child->write_all("stop_record\n"));
    // The time the take was asked to run (the tool spawns take their time on a busy machine).
    const double asked = std::chrono::duration<double>((paused_at - answered->second) +
                                                       (std::chrono::steady_clock::now() - resumed_at))
                             .count();
    // The painter's own rate over the take, to tell the pause's jump from dropped slots.
    const double painter_rate =
        (painter.painted() - painted_start) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - painter_start).count();
    child->close_stdin();
    json::Value done;
    ASSERT_NO_FATAL_FAILURE(record_done(*child, done));
    const fs::path dir = done["dir"].get<std::string>();
    const fs::path video = done["path"].get<std::string>();
    const uint64_t frames = done["frames"].get<uint64_t>();
    const double seconds = done["seconds"].get<double>();
    EXPECT_EQ(done["audio_tracks"].get<uint64_t>(), 2u) << child->stderr_text();

    // Frames decoded = frames reported, never more than 60 a second of active time, and the video
    // and both sound streams last the active time (slots the encoder could not take are gaps).
    auto counters = painted_counters(video, t.dx, t.dy);
    EXPECT_EQ(counters.size(), frames);
    EXPECT_LE(double(frames), 60 * seconds + 1) << frames << " frames in " << seconds << " s";
    EXPECT_NEAR(stream_seconds(video, "v:0"), seconds, 1.0 / 60 + 0.005) << child->stderr_text();
    EXPECT_NEAR(stream_seconds(video, "a:0"), seconds, 0.1);
    EXPECT_NEAR(stream_seconds(video, "a:1"), seconds, 0.1);
    // The camera's stop comes after the loop: it is no recorded time.
    EXPECT_GT(seconds, 4.0);
    EXPECT_NEAR(seconds, asked, 0.5);
    // The painter never goes backwards, and jumps by a second's painting or more once, at the pause.
    int big_jumps = 0;
    std::ostringstream jumps;
    for (size_t i = 1; i < counters.size(); ++i) {
      ASSERT_GE(counters[i], counters[i - 1]) << "frame " << i;
      if (counters[i] - counters[i - 1] >= painter_rate) {
        ++big_jumps;
        jumps << " " << counters[i] - counters[i - 1] << "@frame" << i;
      }
    }
    EXPECT_EQ(big_jumps, 1) << "painter at " << painter_rate << "/s, painted " << counters.front() << ".."
                            << counters.back() << ", jumps:" << jumps.str();

    EXPECT_EQ(audio_streams(video), 2);
    EXPECT_GT(max_volume(video, 0), -30.0);
    EXPECT_GT(max_volume(video, 1), -30.0);

    auto doc = timeline::read_events_doc(read_file(dir / "capture.events.json").value());
    ASSERT_TRUE(doc) << doc.error().message();
    ASSERT_FALSE(doc->clicks.empty());
    // The cursor ends with the picture, not when the camera and the encoder are done.
    ASSERT_FALSE(doc->samples.empty());
    EXPECT_LE(doc->samples.back().t, stream_seconds(video, "v:0") + 0.001);
    // The length the library lists is kept beside the take.
    EXPECT_EQ(timeline::read_take_length(dir / "capture.mp4"), doc->samples.back().t);
    EXPECT_EQ(doc->clicks.front().button, "left");
    EXPECT_TRUE(doc->clicks.front().down);
    if (t.frame_x >= 0) {
      EXPECT_EQ(doc->clicks.front().x, t.frame_x);
      EXPECT_EQ(doc->clicks.front().y, t.frame_y);
    }
    if (std::string(t.name) == "monitor") {
      EXPECT_EQ(doc->frame.width, 1920u);
    } else {
      EXPECT_EQ(doc->frame.width, uint32_t(kW));
    }

    EXPECT_EQ(fs::exists(dir / "capture.camera.mp4"), t.camera);
    EXPECT_EQ(fs::exists(dir / "capture.camera.json"), t.camera);
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name == "capture.video.mp4" || name.ends_with(".rec.mp4") || name.ends_with(".wav"))
          << name;
    }
    for (auto& p : players) p.kill();
  }
}

// Where a window's client area is on the desktop now (its own connection: the painter's is busy).
std::pair<int, int> client_origin(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return {-1, -1};
  int x = -1, y = -1;
  Window child = 0;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  XCloseDisplay(d);
  return {x, y};
}

void click_at(int x, int y) {
  run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"}, false);
  std::this_thread::sleep_for(150ms);  // longer than a sample period
  run_tool({"xdotool", "mouseup", "1"}, false);
}

// A window moved during its take: the picture follows it, and so do the clicks and the drawn cursor.
// Both clicks are made at the same place of the window, one before and one after the move, so both
// land there on the picture: in the events document and where the export draws the cursor.
TEST_F(TakeEnv, WindowMovedMidTakeKeepsItsClicksOnIt) {
  Painter painter(300, 100);
  ASSERT_TRUE(painter.ready());
  // On the painter's black top band, where the white arrow stands out.
  constexpr int kAtX = 200, kAtY = 40;
  auto child = invoke({"start_record",
                       "{\"target\":{\"kind\":\"window\",\"title\":\"Morvix Painter\"},"
                       "\"maxSeconds\":3600,\"mic\":false,\"sysAudioFlag\":false,\"camera\":null}"},
                      false);
  ASSERT_TRUE(child);
  std::string answer;
  const auto answered = next_line(*child, answer);
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->first, "null");
  std::this_thread::sleep_for(800ms);
  const auto [x1, y1] = client_origin(painter.window());
  click_at(x1 + kAtX, y1 + kAtY);
  std::this_thread::sleep_for(300ms);
  run_tool({"xdotool", "windowmove", std::to_string(painter.window()), std::to_string(x1 - 200),
            std::to_string(y1 + 80)},
           false);
  std::pair<int, int> moved;
  ASSERT_TRUE(morvix::testing::eventually(
      [&] {
        moved = client_origin(painter.window());
        return moved.first != x1 || moved.second != y1;
      },
      10s, 20ms))
      << "the window manager never moved the painter";
  std::this_thread::sleep_for(500ms);
  click_at(moved.first + kAtX, moved.second + kAtY);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(child->write_all("stop_record\n"));
  child->close_stdin();
  json::Value done;
  ASSERT_NO_FATAL_FAILURE(record_done(*child, done));
  const fs::path video = done["path"].get<std::string>();
  auto doc = timeline::read_events_doc(
      read_file(fs::path(done["dir"].get<std::string>()) / "capture.events.json").value());
  ASSERT_TRUE(doc) << doc.error().message();
  std::vector<timeline::ClickEvent> presses;
  for (const auto& c : doc->clicks)
    if (c.down) presses.push_back(c);
  ASSERT_EQ(presses.size(), 2u);
  for (const auto& c : presses) {
    EXPECT_EQ(c.x, kAtX) << "press at " << c.t << " s";
    EXPECT_EQ(c.y, kAtY) << "press at " << c.t << " s";
  }

  // The export draws the cursor's tip at the press on the picture (zoom off, so the place on the
  // canvas is the plain fit of the picture).
  render::RenderConfig cfg;
  cfg.ffmpeg = kFfmpeg;
  cfg.with_audio = false;
  cfg.encoder = media::EncoderKind::Libx264;
  cfg.canvas_w = 1280;
  cfg.canvas_h = 720;
  cfg.no_zoom = true;
  std::vector<std::pair<double, std::vector<uint8_t>>> shots;
  for (const auto& c : presses) cfg.slices.push_back({c.t, c.t + 0.1, 1.0});
  cfg.frame_tap = [&](uint64_t, double t, std::span<const uint8_t> bgra, uint32_t, uint32_t) {
    for (const auto& c : presses)
      if (std::abs(t - (c.t + 0.05)) < 0.009)
        shots.emplace_back(c.t, std::vector<uint8_t>(bgra.begin(), bgra.end()));
  };
  auto stats = render::render_export(video, timeline::take::events_path(video), root_ / "render.mp4", cfg);
  ASSERT_TRUE(stats) << stats.error().full();
  ASSERT_EQ(shots.size(), 2u);
  const render::CanvasLayout lay = render::canvas_layout(1280, 720, cfg.padding, doc->frame.width & ~1u,
                                                         doc->frame.height & ~1u, std::nullopt);
  const double k = double(lay.rw) / double(doc->frame.width & ~1u);
  const int tip_x = static_cast<int>(lay.x0 + kAtX * k), tip_y = static_cast<int>(lay.y0 + kAtY * k);
  for (const auto& [t, bgra] : shots) {
    // The arrow's white pixels near where the tip belongs: the top-most and left-most of them.
    int top = INT32_MAX, left = INT32_MAX, white = 0;
    for (int y = tip_y - 30; y < tip_y + 30; ++y) {
      for (int x = tip_x - 30; x < tip_x + 30; ++x) {
        const uint8_t* p = &bgra[(size_t(y) * 1280 + size_t(x)) * 4];
        if (std::min({p[0], p[1], p[2]}) < 230) continue;
        ++white;
        top = std::min(top, y);
        left = std::min(left, x);
      }
    }
    EXPECT_GT(white, 10) << "no cursor drawn near (" << tip_x << ", " << tip_y << ") for the press at " << t
                         << " s";
    EXPECT_LE(std::abs(left - tip_x), 3) << "press at " << t << " s";
    EXPECT_LE(std::abs(top - tip_y), 3) << "press at " << t << " s";
  }
}

// Sound into the system's playback with little delay: silence through a one-page pipe into a
// low-latency stream, and on beep() 100 ms of a 1 kHz tone as the very next samples.
class SoundFeed {
 public:
  static constexpr int kRate = 48000;
  SoundFeed() {
    process::SpawnOptions o;
    o.argv = {"pacat",        "--playback",        "--raw",           "--format=float32le", "--rate=48000",
              "--channels=2", "--device=speakers", "--latency-msec=5"};
    o.in = process::Stdio::Pipe;
    auto c = process::Child::spawn(o);
    if (!c) return;
    child_.emplace(std::move(*c));
    ::fcntl(child_->stdin_fd(), F_SETPIPE_SZ, 4096);
    thread_ = std::thread([this] { run(); });
  }
  ~SoundFeed() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (child_) child_->kill();
  }
  bool running() const { return child_.has_value(); }
  void beep() { beep_ = true; }

 private:
  void run() {
    constexpr int kChunk = kRate / 400;  // 2.5 ms
    std::vector<float> chunk(kChunk * 2);
    int tone_left = 0;
    uint64_t n = 0;
    while (!stop_) {
      if (beep_.exchange(false)) tone_left = kRate / 10;
      for (int i = 0; i < kChunk; ++i, ++n) {
        const float v = tone_left-- > 0 ? 0.5f * std::sin(2 * 3.14159265f * 1000 * float(n) / kRate) : 0.0f;
        chunk[2 * i] = chunk[2 * i + 1] = v;
      }
      if (!child_->write_all(
              std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size() * sizeof(float))))
        return;
    }
  }
  std::optional<process::Child> child_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> beep_{false};
};

// Seconds from the start of a sound stream to its first sample above half its loudest level.
double sound_onset(const fs::path& video, int stream) {
  auto out = run_tool({kFfmpeg, "-v", "error", "-i", video.native(), "-map", "0:a:" + std::to_string(stream),
                       "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
  const auto* pcm = reinterpret_cast<const int16_t*>(out.out.data());
  const size_t n = out.out.size() / 2;
  int peak = 0;
  for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(int(pcm[i])));
  for (size_t i = 0; i < n; ++i)
    if (std::abs(int(pcm[i])) > peak / 2) return double(i) / 48000;
  return -1;
}

// A 1920×1080 take beside a busy loop on every core: the encoder cannot keep every slot, but the
// take keeps real time: it lasts its active time, the file holds the frames it reports, and a
// click's sound lands where the click is.
TEST_F(TakeEnv, FullScreenTakeUnderLoadKeepsItsTimeAndItsSound) {
  Painter painter(0, 0, 1600, 900);
  ASSERT_TRUE(painter.ready());
  SoundFeed feed;
  ASSERT_TRUE(feed.running());
  const std::string mon = monitor_name();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XTestFakeMotionEvent(d, -1, painter.x() + 400, painter.y() + 500, CurrentTime);
  XFlush(d);

  morvix::testing::BusyLoops load;
  const std::string target = "{\"kind\":\"monitor\",\"name\":\"" + mon + "\"}";
  auto child =
      invoke({"start_record", "{\"target\":" + target +
                                  ",\"maxSeconds\":6,\"mic\":false,\"sysAudioFlag\":true,\"camera\":null}"},
             false);
  ASSERT_TRUE(child);
  child->close_stdin();
  // The take begins when start_record answers.
  std::string answer;
  const auto answered = next_line(*child, answer);
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->first, "null");
  std::this_thread::sleep_for(3s);  // where the click lies in the take: its own timing
  // The press and the tone at one instant.
  feed.beep();
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(150ms);  // the press's length
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  XCloseDisplay(d);
  json::Value done;
  ASSERT_NO_FATAL_FAILURE(record_done(*child, done));
  const fs::path video = done["path"].get<std::string>();
  const uint64_t frames = done["frames"].get<uint64_t>();
  const double seconds = done["seconds"].get<double>();
  std::printf("[ note ] %llu frames of %.0f slots under load; %s\n", (unsigned long long)frames, seconds * 60,
              std::string(trim_unicode(child->stderr_text())).c_str());
  EXPECT_NEAR(seconds, 6.0, 0.02);
  EXPECT_EQ(done["audio_tracks"].get<uint64_t>(), 1u);
  EXPECT_NEAR(stream_seconds(video, "v:0"), seconds, 0.1);
  EXPECT_NEAR(stream_seconds(video, "a:0"), seconds, 0.1);
  auto counters = painted_counters(video, painter.x(), painter.y(), 1600);
  EXPECT_EQ(counters.size(), frames);
  EXPECT_LE(double(frames), 60 * seconds + 1);
  for (size_t i = 1; i < counters.size(); ++i) ASSERT_GE(counters[i], counters[i - 1]) << "frame " << i;

  auto doc = timeline::read_events_doc(read_file(video.parent_path() / "capture.events.json").value());
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_FALSE(doc->clicks.empty());
  const double click = doc->clicks.front().t;
  const double sound = sound_onset(video, 0);
  std::printf("[ note ] click at %.3f s, its sound at %.3f s\n", click, sound);
  EXPECT_NEAR(sound, click, 0.05) << "click at " << click << " s, its sound at " << sound << " s";
}

// The take begins when start_record answers and ends when stop_record does, with a busy loop on
// every core: the file lasts the time between the two answers (the page's timer). How soon after
// the answer its first picture was on the screen is printed (bench/recording_bench.sh measures it).
TEST_F(TakeEnv, TakeLastsFromTheStartAnswerToTheStopAnswerUnderLoad) {
  Painter painter(0, 0);
  ASSERT_TRUE(painter.ready());
  morvix::testing::BusyLoops load;
  const std::string target = region_target(monitor_name(), painter.x(), painter.y(), kW, kH);
  auto child = invoke({"start_record", start_args(target, false)}, false);
  ASSERT_TRUE(child);
  std::string buffer;
  auto started = next_line(*child, buffer);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->first, "null");
  std::this_thread::sleep_for(2500ms);  // the take's length
  ASSERT_TRUE(child->write_all("stop_record\n"));
  auto stopped = next_line(*child, buffer);
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->first, "null");
  child->close_stdin();
  json::Value done;
  ASSERT_NO_FATAL_FAILURE(record_done(*child, done));
  const fs::path video = done["path"].get<std::string>();
  const double between = std::chrono::duration<double>(stopped->second - started->second).count();
  const double length = stream_seconds(video, "v:0");
  std::printf("[ note ] %.3f s between the answers, %.3f s of video, %s\n", between, length,
              std::string(trim_unicode(child->stderr_text())).c_str());
  EXPECT_NEAR(length, between, 0.1);
  EXPECT_NEAR(done["seconds"].get<double>(), between, 0.1);
  auto counters = painted_counters(video, 0, 0);
  ASSERT_FALSE(counters.empty());
  const double first =
      std::chrono::duration<double>(painter.shown(counters.front()) - started->second).count();
  std::printf("[ note ] the first picture was on the screen %.3f s after the answer\n", first);
}

// A still plate of one grey at the desktop's top-left corner (no window manager frame), which the
// test repaints in another grey at a moment of its choosing.
class Plate {
 public:
  Plate(int w, int h, unsigned long grey) : w_(w), h_(h) {
    d_ = XOpenDisplay(nullptr);
    if (d_ == nullptr) return;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = grey;
    win_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, w, h, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    gc_ = XCreateGC(d_, win_, 0, nullptr);
    XMapRaised(d_, win_);
    paint(grey);
  }
  ~Plate() {
    if (d_ == nullptr) return;
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, win_);
    XCloseDisplay(d_);
  }
  bool ready() const { return d_ != nullptr; }
  // Returns once the server has drawn it.
  void paint(unsigned long grey) {
    XSetForeground(d_, gc_, grey);
    XFillRectangle(d_, win_, gc_, 0, 0, w_, h_);
    XSync(d_, False);
  }

 private:
  int w_, h_;
  Display* d_ = nullptr;
  Window win_ = 0;
  GC gc_ = nullptr;
};

// The mean grey of every stored frame of `video` (w x h).
std::vector<double> frame_greys(const fs::path& video, int w, int h) {
  auto out = run_tool({kFfmpeg, "-v", "error", "-i", video.native(), "-map", "0:v:0", "-fps_mode",
                       "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  std::vector<double> greys;
  const size_t frame = size_t(w) * h;
  for (size_t at = 0; at + frame <= out.out.size(); at += frame) {
    double sum = 0;
    for (size_t i = 0; i < frame; ++i) sum += static_cast<uint8_t>(out.out[at + i]);
    greys.push_back(sum / double(frame));
  }
  return greys;
}

// The first moment of a take is kept: the screen changes right after start_record answers, with a
// busy loop on every core, and the take's first picture still shows it as it was at the answer;
// the file lasts from the start answer to the stop answer (the page's timer).
TEST_F(TakeEnv, FirstPictureShowsTheScreenAtTheAnswerUnderLoad) {
  constexpr int kW2 = 320, kH2 = 180;
  constexpr unsigned long kBefore = 0x303030, kAfter = 0xd0d0d0;
  Plate plate(kW2, kH2, kBefore);
  ASSERT_TRUE(plate.ready());
  morvix::testing::BusyLoops load;
  auto child =
      invoke({"start_record", start_args(region_target(monitor_name(), 0, 0, kW2, kH2), false)}, false);
  ASSERT_TRUE(child);
  std::string buffer;
  auto started = next_line(*child, buffer);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->first, "null");
  plate.paint(kAfter);
  const auto repainted = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);  // the take's length
  ASSERT_TRUE(child->write_all("stop_record\n"));
  auto stopped = next_line(*child, buffer);
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->first, "null");
  child->close_stdin();
  json::Value done;
  ASSERT_NO_FATAL_FAILURE(record_done(*child, done));
  const fs::path video = done["path"].get<std::string>();

  const auto greys = frame_greys(video, kW2, kH2);
  ASSERT_FALSE(greys.empty());
  EXPECT_LT(greys.front(), 100.0) << "the first picture shows the screen after the answer";
  const auto changed = std::find_if(greys.begin(), greys.end(), [](double g) { return g > 150.0; });
  EXPECT_NE(changed, greys.end()) << "the repainted screen never reached the take";
  const double between = std::chrono::duration<double>(stopped->second - started->second).count();
  const double length = stream_seconds(video, "v:0");
  EXPECT_NEAR(length, between, 0.1);
  EXPECT_NEAR(done["seconds"].get<double>(), between, 0.1);
  std::printf("[ note ] repainted %.3f s after the answer; %.3f s between the answers, %.3f s of video\n",
              std::chrono::duration<double>(repainted - started->second).count(), between, length);
}

// Plays a tone into each sound source until the players are dropped.
std::vector<process::Child> play_tones(const fs::path& dir) {
  std::vector<process::Child> players;
  for (auto [dev, hz] : {std::pair{"speakers", 440}, std::pair{"mic_feed", 1000}}) {
    process::SpawnOptions o;
    o.argv = {"paplay", std::string("--device=") + dev, make_tone(dir, hz).native()};
    auto c = process::Child::spawn(o);
    EXPECT_TRUE(c);
    if (c) players.push_back(std::move(*c));
  }
  return players;
}

double audio_seconds(const fs::path& video, int stream) {
  auto out = run_tool({kFfmpeg, "-v", "error", "-i", video.native(), "-map", "0:a:" + std::to_string(stream),
                       "-f", "null", "-progress", "pipe:1", "-"});
  double s = 0;
  for (auto line : split_lines(out.out))
    if (line.starts_with("out_time_us="))
      s = std::strtod(std::string(line.substr(12)).c_str(), nullptr) / 1e6;
  return s;
}

// The recorder killed mid-take: the fragments on disk survive it (a piped encoder ends with its
// input, completing the fragment it was writing), and the next start rebuilds the picture and the sound of
// both sources from what is on disk.
TEST_F(TakeEnv, KilledTakeIsRebuiltAtTheNextStart) {
  Painter painter(200, 100);
  ASSERT_TRUE(painter.ready());
  auto players = play_tones(root_);
  const std::string mon = monitor_name();
  const std::string target = region_target(mon, 0, 0, 640, 360);
  auto child = invoke({"start_record", start_args(target, false)}, false);
  ASSERT_TRUE(child);
  std::string answer;
  const auto answered = next_line(*child, answer);
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->first, "null");
  std::this_thread::sleep_for(4s);  // the take's length before the kill
  // Any ffmpeg child (a piped encoder's) must end with the recorder; libx264's take has none.
  const auto encoders = testing::children_of(child->pid());
  child->signal(SIGKILL);
  (void)child->wait();
  for (pid_t pid : encoders)
    EXPECT_TRUE(testing::gone_within_a_minute(pid)) << "ffmpeg outlived the recorder";

  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(projects())) dirs.push_back(e.path());
  ASSERT_EQ(dirs.size(), 1u);
  ASSERT_TRUE(fs::exists(dirs[0] / "capture.rec.mp4"));
  ASSERT_FALSE(fs::exists(dirs[0] / "capture.mp4"));
  // The next start's recovery passes over takes named in or after its own first second.
  const auto wall_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  ASSERT_TRUE(morvix::testing::eventually(
      [&] { return wall_seconds() > std::stoll(dirs[0].filename().string()); }, 5s));

  auto again = invoke({"--setup"}, false);
  ASSERT_TRUE(again);
  again->close_stdin();
  auto out = again->read_stdout_all();
  ASSERT_TRUE(out);
  (void)again->wait();
  EXPECT_EQ(*out, "event recovery-done {\"count\":1}\n");
  const fs::path video = dirs[0] / "capture.mp4";
  EXPECT_TRUE(fs::exists(video));
  EXPECT_EQ(read_file(dirs[0] / "capture.events.json").value(),
            R"({"version":1,"sample_hz":120,"frame":{"width":640,"height":360},)"
            R"("window":{"left":0,"top":0,"width":640,"height":360},"samples":[],"clicks":[]})");
  const size_t frames = painted_counters(video, 0, 0).size();
  EXPECT_GE(frames, 60u);
  // The sound of both sources, the whole length of the rebuilt picture.
  ASSERT_EQ(audio_streams(video), 2);
  EXPECT_GT(max_volume(video, 0), -30.0);
  EXPECT_GT(max_volume(video, 1), -30.0);
  // Slots the encoder could not take are gaps, so the picture lasts longer than its frames / 60.
  EXPECT_NEAR(audio_seconds(video, 0), stream_seconds(video, "v:0"), 0.25);
  for (const auto& e : fs::directory_iterator(dirs[0])) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".rec.mp4") || name.ends_with(".wav") ||
                 (name.ends_with(".json") && name != "capture.events.json"))
        << name;
  }
}

// A second process starting while a take records (its start-up recovery runs): the running take
// is not taken for an interrupted one, and finishes whole, with its sound.
TEST_F(TakeEnv, SecondProcessLeavesARunningTakeAlone) {
  Painter painter(200, 100);
  ASSERT_TRUE(painter.ready());
  auto players = play_tones(root_);
  const std::string mon = monitor_name();
  const std::string target = region_target(mon, 0, 0, 640, 360);
  auto first = invoke({"start_record", start_args(target, false)}, false);
  ASSERT_TRUE(first);
  // The take begins when start_record answers; its folder was named before.
  std::string answer;
  const auto answered = next_line(*first, answer);
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->first, "null");
  std::this_thread::sleep_for(3s);  // the take's first span, before the second process starts

  auto second = invoke({"--setup", "list_projects"}, false);
  ASSERT_TRUE(second);
  second->close_stdin();
  auto listed = second->read_stdout_all();
  ASSERT_TRUE(listed);
  (void)second->wait();
  EXPECT_EQ(*listed, "[]\n");  // no recovery-done: nothing was rebuilt

  std::this_thread::sleep_for(2s);  // the take's rest
  ASSERT_TRUE(first->write_all("stop_record\n"));
  first->close_stdin();
  auto out = first->read_stdout_all();
  ASSERT_TRUE(out);
  (void)first->wait();
  const size_t at = out->find("event record-done ");
  ASSERT_NE(at, std::string::npos) << *out;
  auto done = json::Value::parse(out->substr(at + 18, out->find('\n', at) - at - 18));
  ASSERT_TRUE(done["ok"].get<bool>()) << *out;
  EXPECT_EQ(done["audio_tracks"].get<uint64_t>(), 2u);
  const fs::path video = done["path"].get<std::string>();
  const double seconds = done["seconds"].get<double>();
  EXPECT_GT(seconds, 4.0);
  const size_t frames = painted_counters(video, 0, 0).size();
  EXPECT_EQ(frames, done["frames"].get<uint64_t>());
  // Slots the encoder could not take are gaps, so the picture lasts longer than its frames / 60.
  EXPECT_NEAR(audio_seconds(video, 0), stream_seconds(video, "v:0"), 0.25);
  EXPECT_GT(max_volume(video, 1), -30.0);
}

}  // namespace
}  // namespace morvix
