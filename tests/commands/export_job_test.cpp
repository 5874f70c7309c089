// The export command and its job with the render, the GIF pass, the re-encode, the clock and the
// thread replaced: which presets run with what, the one render-done of every started preset, the
// cancel, the slot, the size fitting and the burn-in file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/export_commands.h"
#include "commands/headless_app.h"
#include "morvix/common/clock.h"
#include "morvix/common/files.h"
#include "morvix/json/reader.h"
#include "morvix/timeline/take_folder.h"
#include "scoped_env.h"
#include "test_transport.h"

namespace morvix::commands {
namespace {

namespace fs = std::filesystem;

// Runs export jobs with fakes for the slow steps, so a test decides what a render, GIF pass or
// re-encode yields. The fixture's hooks record their arguments and create files of a chosen size;
// a test sets the knobs, calls start, then wait, and reads the recorded calls, the events and the
// take folder. That order matters, because the hooks run on the job's thread and the records are
// read without a lock. One cancel flag, kept in the app's export_cancel slot, links start_export,
// the running job, cancel_export and stop_export.
struct RenderCall {
  fs::path output;
  render::RenderConfig config;
  std::string burn_text;  // the burn-in file as the renderer found it
};

class ExportJobRun : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = data_.projects() / "take" / "capture.mp4";
    testing::write_text(source_, "video");
    app_ = std::make_shared<HeadlessApp>(events_.sink());
    hooks_.clock = &clock_;
    hooks_.spawn = start_job_thread;
    hooks_.render = [this](const fs::path&, const fs::path& events, const fs::path& output,
                           const render::RenderConfig& c) -> Result<render::RenderStats> {
      EXPECT_EQ(events, timeline::take::events_path(source_));
      RenderCall call{output, c, {}};
      // Read here, while the file exists: the job removes it after the render. The marker keeps a
      // failed read apart from an empty file.
      if (c.burn_ass) call.burn_text = read_file(*c.burn_ass).value_or("(unreadable)");
      size_t n;
      {
        std::lock_guard<std::mutex> lock(m_);
        renders_.push_back(call);
        // Counts from 1 since the last clear of renders_; on_render picks a preset by it.
        n = renders_.size();
      }
      // Each render takes 2 s of virtual time, which is the "seconds" its render-done reports.
      clock_.advance(2'000'000'000);
      if (c.progress) c.progress(1, c.total_frames);
      // A test's own on_render replaces the rest and has to make the output file itself.
      if (on_render) return on_render(n, output, c);
      make_file(output, render_bytes);
      return stats(render_seconds);
    };
    hooks_.gif = [this](const fs::path&, const fs::path& video, const fs::path& output, uint32_t w,
                        uint32_t h, const Flag& cancel) -> Status {
      EXPECT_TRUE(fs::exists(video));
      gif_sizes_.emplace_back(w, h);
      make_file(output, 100);
      make_file(side_file(output, ".palette.png"), 10);
      // The flag goes up while the pass still succeeds: a cancel that lands too late to stop it.
      if (cancel_in_gif) cancel->store(true);
      return {};
    };
    hooks_.run_ffmpeg = [this](const std::vector<std::string>& argv) -> Result<process::Output> {
      fits_.push_back(argv);
      process::Output out;
      if (fit_fails) {
        out.status.code = 1;
        // The spaces and the line end are there to be trimmed from the reported message.
        out.err = "  No NVENC capable devices found\n";
        // The output is the last argument. A partial file is left, which the job has to remove.
        make_file(argv.back(), 1);
        return out;
      }
      out.status.code = 0;
      // Pass n gets the nth size, counted since the last clear of fits_; a pass with no size given
      // throws from at().
      make_file(argv.back(), fit_sizes.at(fits_.size() - 1));
      return out;
    };
  }

  // Static, like stats, so that on_render lambdas without a capture can use it.
  static void make_file(const fs::path& p, uint64_t size) {
    testing::write_text(p, "");
    fs::resize_file(p, size);  // sparse: sizes of a real export without writing them
  }
  static render::RenderStats stats(double seconds) {
    render::RenderStats s;
    s.seconds = seconds;
    s.frames = static_cast<uint64_t>(seconds * 60);
    return s;
  }

  // Empty optionals stand for arguments left out. The destination is left out here too, so the
  // outputs land beside the source.
  Status start(std::vector<std::string> presets, std::string format = "mp4", std::optional<bool> burn = {},
               std::optional<std::vector<timeline::EditSlice>> slices = {},
               std::optional<timeline::Look> look = {}) {
    return start_export(app_, source_.string(), std::nullopt, std::move(presets), format, std::move(slices),
                        burn, std::nullopt, hooks_, look);
  }
  void wait() { ASSERT_TRUE(app_->wait_jobs_idle(10'000)); }

  std::vector<std::string> named(std::string_view name) { return events_.named(name); }
  // Gives entries such as "slack:ok" or "slack:boom" in the order sent, so one comparison covers
  // which presets ran, their order and their outcome.
  std::vector<std::string> done_presets() {
    std::vector<std::string> out;
    for (const auto& p : named("render-done")) {
      auto v = json::parse_value(p);
      out.push_back((*v)["preset"].get<std::string>() + ":" +
                    ((*v)["ok"].get<bool>() ? "ok" : (*v)["error"].get<std::string>()));
    }
    return out;
  }
  // The slot holds the running job's cancel flag, and null when no export runs.
  bool slot_filled() {
    return app_->state().export_cancel.with([](Flag& f) { return f != nullptr; });
  }
  fs::path take_dir() const { return source_.parent_path(); }

  testing::DataFolder data_;
  fs::path source_;
  std::shared_ptr<HeadlessApp> app_;
  VirtualClock clock_;
  ExportHooks hooks_;
  std::mutex m_;
  EventLog events_;
  std::vector<RenderCall> renders_;
  std::vector<std::pair<uint32_t, uint32_t>> gif_sizes_;
  std::vector<std::vector<std::string>> fits_;

  std::function<Result<render::RenderStats>(size_t n, const fs::path&, const render::RenderConfig&)>
      on_render;
  // Far below slack's 9.5 MB target, so no re-encode runs unless a test raises it.
  uint64_t render_bytes = 1000;
  double render_seconds = 10;
  std::vector<uint64_t> fit_sizes;
  bool fit_fails = false;
  bool cancel_in_gif = false;
};

TEST_F(ExportJobRun, PresetListsGiveOneRenderAndOneDoneEach) {
  struct C {
    std::vector<std::string> presets;
    std::vector<std::string> done;
    std::vector<std::pair<uint32_t, uint32_t>> canvases;
  };
  // An empty list means portal, a repeated name runs again, and a name that is unknown or differs
  // in case is passed over without an event. A list of nothing but such names is still accepted
  // and renders nothing.
  const C cases[] = {
      {{}, {"portal:ok"}, {{2560, 1440}}},
      {{"slack", "4k", "email"}, {"slack:ok", "email:ok"}, {{1280, 720}, {1920, 1080}}},
      {{"portal", "portal"}, {"portal:ok", "portal:ok"}, {{2560, 1440}, {2560, 1440}}},
      {{"4k", "Slack"}, {}, {}},
  };
  for (const C& c : cases) {
    events_.clear();
    renders_.clear();
    ASSERT_TRUE(start(c.presets));
    wait();
    EXPECT_EQ(done_presets(), c.done);
    std::vector<std::pair<uint32_t, uint32_t>> canvases;
    for (const auto& r : renders_) canvases.emplace_back(r.config.canvas_w, r.config.canvas_h);
    EXPECT_EQ(canvases, c.canvases);
    EXPECT_FALSE(slot_filled());
  }
  EXPECT_TRUE(fs::exists(take_dir() / "export_portal.mp4"));
  EXPECT_TRUE(fs::exists(take_dir() / "export_slack.mp4"));
  EXPECT_FALSE(fs::exists(take_dir() / "export_4k.mp4"));
}

TEST_F(ExportJobRun, RenderConfigProgressAndDonePayload) {
  // The last sample at t = 60 sets the estimate: 60 s at 60 fps are the 3600 total_frames below.
  testing::write_text(timeline::take::events_path(source_),
                      R"({"version":1,"sample_hz":120,"frame":{"width":64,"height":32},
    "window":{"left":0,"top":0,"width":64,"height":32},"samples":[{"t":0,"x":1,"y":1},{"t":60,"x":2,"y":2}],"clicks":[]})");
  ASSERT_TRUE(start({"email", "portal"}));
  wait();
  ASSERT_EQ(renders_.size(), 2u);
  const auto& c = renders_[0].config;
  EXPECT_EQ(renders_[0].output, take_dir() / "export_email.mp4");
  EXPECT_EQ(c.bitrate, 2'816'000u);
  EXPECT_EQ(renders_[1].config.bitrate, 16'000'000u);
  EXPECT_EQ(c.total_frames, 3600u);
  EXPECT_EQ(c.fps, 60u);
  EXPECT_TRUE(c.with_audio);
  EXPECT_EQ(c.encoder, media::default_h264_encoder());
  EXPECT_FALSE(c.burn_ass);
  EXPECT_FALSE(c.camera);
  EXPECT_TRUE(c.slices.empty());
  // One flag for the job, not one per preset, so a single cancel reaches the presets still to
  // come.
  EXPECT_EQ(c.cancel, renders_[1].config.cancel);
  // Compared as text, so key order and number format count too. 1 of 3600 frames is 0.028 percent
  // and shows as 0.0.
  EXPECT_EQ(named("render-progress"),
            (std::vector<std::string>{
                R"({"done":1,"eta_secs":null,"format":"mp4","pct":0.0,"preset":"email","total":3600})",
                R"({"done":1,"eta_secs":null,"format":"mp4","pct":0.0,"preset":"portal","total":3600})"}));
  const std::string dir = take_dir().string();
  // 2.0 is the virtual time of each preset alone: the second does not show 4.0, nor the 10 s the
  // render reports as its length.
  EXPECT_EQ(named("render-done"),
            (std::vector<std::string>{
                R"({"ok":true,"path":")" + dir +
                    R"(/export_email.mp4","preset":"email","format":"mp4","seconds":2.0,"error":null})",
                R"({"ok":true,"path":")" + dir +
                    R"(/export_portal.mp4","preset":"portal","format":"mp4","seconds":2.0,"error":null})"}));
}

// The inspector's look reaches the renderer of every preset and format; an export without one
// draws the look every take had before.
TEST_F(ExportJobRun, TheLookGoesToEveryPreset) {
  struct C {
    std::string format;
    std::optional<timeline::Look> look;
    double padding, radius;
    float opacity;
  };
  // The third value is the shadow: 1.0 comes out as opacity 0.6 and 0.0 as 0.0. Left empty it
  // gives 0.3, the same as an export without a look, while padding and radius are still taken from
  // the look.
  const C cases[] = {
      {"mp4", std::nullopt, 0.03, 16.0, 0.3f},
      {"mp4", timeline::Look{0.12, 40.0, 1.0}, 0.12, 40.0, 0.6f},
      {"gif", timeline::Look{0.0, 0.0, 0.0}, 0.0, 0.0, 0.0f},
      {"prores", timeline::Look{0.05, 8.0, std::nullopt}, 0.05, 8.0, 0.3f},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.format);
    renders_.clear();
    fit_sizes = {1};
    ASSERT_TRUE(start({"slack", "vertical"}, c.format, {}, {}, c.look));
    wait();
    ASSERT_EQ(renders_.size(), 2u);
    for (const auto& r : renders_) {
      EXPECT_EQ(r.config.padding, c.padding);
      EXPECT_EQ(r.config.radius, c.radius);
      EXPECT_FLOAT_EQ(r.config.shadow_opacity, c.opacity);
    }
  }
}

TEST_F(ExportJobRun, FailuresOfOnePresetLeaveTheOthersAndThrowsAreReported) {
  // The first preset throws, the second fails with a cause, the third works. The exception must be
  // caught on the job's thread, where it would otherwise end the process, and the cause behind the
  // second message is not shown.
  on_render = [](size_t n, const fs::path& out, const render::RenderConfig&) -> Result<render::RenderStats> {
    if (n == 1) throw std::runtime_error("boom");
    if (n == 2) return fail("启动解码器失败：x", Error("No such file or directory"));
    make_file(out, 10);
    return stats(1);
  };
  ASSERT_TRUE(start({"slack", "email", "portal"}));
  wait();
  EXPECT_EQ(done_presets(), (std::vector<std::string>{"slack:boom", "email:启动解码器失败：x", "portal:ok"}));
  EXPECT_FALSE(slot_filled());
}

TEST_F(ExportJobRun, CancelInTheSecondOfThreeStopsTheJob) {
  on_render = [this](size_t n, const fs::path& out,
                     const render::RenderConfig& c) -> Result<render::RenderStats> {
    if (n == 2) {
      EXPECT_TRUE(cancel_export(app_->state()));
      EXPECT_TRUE(c.cancel->load());
      return fail("渲染已取消");  // what the renderer says when it sees the flag
    }
    make_file(out, 10);
    return stats(1);
  };
  ASSERT_TRUE(start({"slack", "email", "portal"}));
  wait();
  // The renderer's own text gives way to the plain cancel message, and portal, not yet started,
  // gets no event.
  EXPECT_EQ(done_presets(), (std::vector<std::string>{"slack:ok", "email:已取消"}));
  EXPECT_EQ(renders_.size(), 2u);
  auto again = cancel_export(app_->state());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "当前没有导出任务");
}

TEST_F(ExportJobRun, ASecondExportIsRefusedWhileOneRuns) {
  std::mutex gate_m;
  std::condition_variable gate_cv;
  bool open = false;
  // Holds the first job inside its render until the gate opens, so it cannot end before the second
  // start.
  on_render = [&](size_t, const fs::path& out, const render::RenderConfig&) -> Result<render::RenderStats> {
    std::unique_lock<std::mutex> lock(gate_m);
    gate_cv.wait(lock, [&] { return open; });
    make_file(out, 10);
    return stats(1);
  };
  ASSERT_TRUE(start({"slack"}));
  // Nothing waits for the render to begin first, so the slot has to be taken by start_export
  // itself and not later by the thread.
  auto second = start({"email"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "已有导出任务在进行");
  {
    // Set under the lock, or the renderer could check, miss the change and then sleep through the
    // notify.
    std::lock_guard<std::mutex> lock(gate_m);
    open = true;
  }
  gate_cv.notify_all();
  wait();
  EXPECT_EQ(done_presets(), (std::vector<std::string>{"slack:ok"}));
  EXPECT_FALSE(slot_filled());
  // A job that ends never empties a slot it no longer holds.
  Flag other = make_flag();
  // Runs on the test's own thread with a flag of its own, while the slot holds another export's
  // flag. Clearing the slot without comparing flags would leave that export impossible to cancel.
  ExportJob stale;
  stale.app = app_;
  stale.cancel = make_flag();
  app_->state().export_cancel.with([&](Flag& f) { f = other; });
  run_export_job(std::move(stale), hooks_);
  EXPECT_TRUE(app_->state().export_cancel.with([&](Flag& f) { return f == other; }));
}

// Closing the main window stops the export: the renderer sees the flag (and removes its files),
// the job reports the cancel and empties the slot before the wait returns.
TEST_F(ExportJobRun, StopExportCancelsAndWaitsForTheJob) {
  // Set on the job's thread. The test waits for it before stopping, so that slack has surely
  // started and owes a render-done.
  std::atomic<bool> rendering{false};
  on_render = [&](size_t, const fs::path&, const render::RenderConfig& c) -> Result<render::RenderStats> {
    rendering = true;
    while (!c.cancel->load()) std::this_thread::yield();
    return fail("渲染已取消");
  };
  ASSERT_TRUE(start({"slack", "email"}));
  while (!rendering) std::this_thread::yield();
  EXPECT_TRUE(stop_export(app_->state(), std::chrono::seconds(10)));
  // Checked before wait(), to show that stop_export itself waited for the job's end.
  EXPECT_FALSE(slot_filled());
  wait();
  EXPECT_EQ(done_presets(), (std::vector<std::string>{"slack:已取消"}));
  // Nothing runs: nothing to wait for.
  EXPECT_TRUE(stop_export(app_->state(), std::chrono::milliseconds(0)));
}

// A frame write that failed says why ffmpeg stopped reading (a full disk); other failures show the
// step's own message alone.
TEST_F(ExportJobRun, AFailedFrameWriteKeepsItsCause) {
  on_render = [](size_t n, const fs::path&, const render::RenderConfig&) -> Result<render::RenderStats> {
    // Causes are joined from the outside in: message, ffmpeg's line, then "Broken pipe". The
    // second error has a cause as well, "expected value", and that one is dropped.
    if (n == 1)
      return fail("写帧到 ffmpeg 失败",
                  Error("av_interleaved_write_frame(): No space left on device", Error("Broken pipe")));
    return fail("解析事件文件失败", Error("expected value"));
  };
  ASSERT_TRUE(start({"slack", "email"}));
  wait();
  EXPECT_EQ(
      done_presets(),
      (std::vector<std::string>{
          "slack:写帧到 ffmpeg 失败：av_interleaved_write_frame(): No space left on device：Broken pipe",
          "email:解析事件文件失败"}));
}

TEST_F(ExportJobRun, AThreadThatCannotStartEmptiesTheSlot) {
  // The slot is already taken when the thread is asked for; if it stayed filled, the next start
  // would be refused as a second export.
  hooks_.spawn = [](const AppHandle&, std::function<void()>) -> Status {
    return fail(Error::from_errno(EAGAIN));
  };
  auto r = start({"slack"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "启动导出线程失败：" + Error::from_errno(EAGAIN).message());
  EXPECT_FALSE(slot_filled());
  EXPECT_TRUE(named("render-done").empty());
  hooks_.spawn = start_job_thread;
  ASSERT_TRUE(start({"slack"}));
  wait();
  EXPECT_EQ(done_presets(), (std::vector<std::string>{"slack:ok"}));
}

TEST_F(ExportJobRun, SizeFittingMeasuresTheRenderedLength) {
  // No events document: the estimate is 10 s, the render 60 s; the rates must come from the 60 s.
  render_bytes = 12'000'000;
  render_seconds = 60;
  // The first pass is still over 9.5 MB, so a second runs and lands under it.
  fit_sizes = {10'000'000, 9'000'000};
  ASSERT_TRUE(start({"slack"}));
  wait();
  ASSERT_EQ(fits_.size(), 2u);
  // 9.5 MB are 76,000,000 bits; over 60 s that is 1,266,666 bit/s, and 1,165,333 is 92 percent of
  // it. The maximum rate is 1.35 times and the buffer twice that figure. The 10 s estimate would
  // have given rates six times as high.
  EXPECT_EQ(fits_[0][11], "1165333");  // -b:v
  EXPECT_EQ(fits_[0][13], "1573199");  // -maxrate
  EXPECT_EQ(fits_[0][15], "2330666");  // -bufsize
  // The exported file is the input; the pass writes beside it, and its result then takes the
  // output's name.
  EXPECT_EQ(fits_[0][5], (take_dir() / "export_slack.mp4").string());
  EXPECT_EQ(fits_[0].back(), (take_dir() / "export_slack.fit.mp4").string());
  EXPECT_EQ(fs::file_size(take_dir() / "export_slack.mp4"), 9'000'000u);
  EXPECT_FALSE(fs::exists(take_dir() / "export_slack.fit.mp4"));
  EXPECT_EQ(done_presets(), (std::vector<std::string>{"slack:ok"}));

  // Under the target, and without a target (portal, prores, gif): left alone.
  struct C {
    const char* preset;
    const char* format;
    uint64_t bytes;
  };
  for (const C& c :
       {C{"slack", "mp4", 9'400'000}, C{"portal", "mp4", 90'000'000}, C{"slack", "prores", 90'000'000}}) {
    fits_.clear();
    render_bytes = c.bytes;
    ASSERT_TRUE(start({c.preset}, c.format));
    wait();
    EXPECT_TRUE(fits_.empty()) << c.preset << " " << c.format;
  }
}

// A size target missed is said so, with the size reached: the file is kept, never passed as done.
TEST_F(ExportJobRun, AFailedReencodeKeepsTheOutputAndSaysItIsOverTheTarget) {
  render_bytes = 12'000'000;
  fit_fails = true;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start({"slack"}));
  wait();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[export] 体积收敛失败 preset=slack: 重压失败：No NVENC capable devices found\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(fits_.size(), 1u);
  EXPECT_EQ(fs::file_size(take_dir() / "export_slack.mp4"), 12'000'000u);
  EXPECT_FALSE(fs::exists(take_dir() / "export_slack.fit.mp4"));
  // The preset counts as failed although the file stays. A megabyte is 1,000,000 bytes here, so
  // 12,000,000 reads as 12.00.
  EXPECT_EQ(done_presets(),
            (std::vector<std::string>{"slack:成片 12.00 MB，超过目标 9.50 MB（文件已保留）"}));

  // Re-encodes that cannot get under the target: the same, after the second.
  events_.clear();
  fits_.clear();
  fit_fails = false;
  fit_sizes = {11'000'000, 10'100'000};
  ASSERT_TRUE(start({"slack"}));
  wait();
  EXPECT_EQ(fits_.size(), 2u);
  EXPECT_EQ(done_presets(),
            (std::vector<std::string>{"slack:成片 10.10 MB，超过目标 9.50 MB（文件已保留）"}));
  // export_slack.mp4 is still there from the first export, so this one takes another name and
  // leaves it alone.
  EXPECT_EQ(fs::file_size(take_dir() / "export_slack (2).mp4"), 10'100'000u);
  EXPECT_TRUE(named("render-done")[0].find("export_slack (2).mp4") != std::string::npos);
}

TEST_F(ExportJobRun, GifRunsThePalettePassAndLeavesNoTemporaryFiles) {
  ASSERT_TRUE(start({"vertical", "slack"}, "gif"));
  wait();
  ASSERT_EQ(renders_.size(), 2u);
  // The video is only a step towards the GIF, hence its .tmp name and no sound.
  EXPECT_EQ(renders_[0].output, take_dir() / "export_vertical.tmp.mp4");
  EXPECT_FALSE(renders_[0].config.with_audio);
  EXPECT_EQ(renders_[0].config.bitrate, 16'000'000u);
  EXPECT_EQ(gif_sizes_, (std::vector<std::pair<uint32_t, uint32_t>>{{1080, 1920}, {1280, 720}}));
  const auto progress = named("render-progress");
  // Two per preset: one from the render and one for the palette stage, which has no frame count
  // and sends done and total as 0.
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(
      progress[1],
      R"({"done":0,"eta_secs":0.0,"format":"gif","pct":100.0,"preset":"vertical","stage":"palette","total":0})");
  for (const char* p : {"vertical", "slack"}) {
    EXPECT_TRUE(fs::exists(take_dir() / ("export_" + std::string(p) + ".gif"))) << p;
    EXPECT_FALSE(fs::exists(take_dir() / ("export_" + std::string(p) + ".tmp.mp4"))) << p;
    EXPECT_FALSE(fs::exists(take_dir() / ("export_" + std::string(p) + ".palette.png"))) << p;
  }
  EXPECT_EQ(done_presets(), (std::vector<std::string>{"vertical:ok", "slack:ok"}));
}

TEST_F(ExportJobRun, CancelAfterTheGifPassDeletesOnlyWhatItWrote) {
  // The pass has finished its GIF when the flag is seen, so the job has to delete the file it just
  // made.
  cancel_in_gif = true;
  ASSERT_TRUE(start({"slack", "email"}, "gif"));
  wait();
  EXPECT_EQ(done_presets(), (std::vector<std::string>{"slack:已取消"}));
  EXPECT_FALSE(fs::exists(take_dir() / "export_slack.gif"));
  EXPECT_FALSE(fs::exists(take_dir() / "export_slack.tmp.mp4"));

  // A GIF an earlier export left is not touched when the cancel comes before the GIF pass.
  cancel_in_gif = false;
  // Seven bytes mark the older file, so a replaced or emptied one would show.
  make_file(take_dir() / "export_slack.gif", 7);
  events_.clear();
  on_render = [this](size_t, const fs::path&, const render::RenderConfig&) -> Result<render::RenderStats> {
    EXPECT_TRUE(cancel_export(app_->state()));
    return fail("渲染已取消");
  };
  ASSERT_TRUE(start({"slack"}, "gif"));
  wait();
  EXPECT_EQ(done_presets(), (std::vector<std::string>{"slack:已取消"}));
  EXPECT_EQ(fs::file_size(take_dir() / "export_slack.gif"), 7u);
}

TEST_F(ExportJobRun, BurnInFollowsTheRenderedLengthAndSurvivesAnUnwritableFile) {
  // A take the recovery rebuilt: no cursor samples, so the renderer plays the whole video.
  testing::write_text(timeline::take::events_path(source_),
                      R"({"version":1,"sample_hz":120,"frame":{"width":64,"height":32},
    "window":{"left":0,"top":0,"width":64,"height":32},"samples":[],"clicks":[]})");
  // A burn-in file cut to a short estimated length would lose the second cue, which starts at 30
  // s.
  testing::write_text(timeline::take::srt_path(source_),
                      "1\n00:00:02,000 --> 00:00:03,000\n早\n\n"
                      "2\n00:00:30,000 --> 00:00:32,500\n晚些时候\n\n");
  fs::create_directories(take_dir() / "export_email.burn.ass");  // in the way of email's file
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start({"slack", "email"}, "mp4", true));
  wait();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(renders_.size(), 2u);
  ASSERT_TRUE(renders_[0].config.burn_ass);
  EXPECT_EQ(*renders_[0].config.burn_ass, take_dir() / "export_slack.burn.ass");
  // The script's size is the preset's canvas, and SRT milliseconds turn into hundredths:
  // 00:00:32,500 becomes 0:00:32.50.
  EXPECT_NE(renders_[0].burn_text.find("PlayResX: 1280\nPlayResY: 720\n"), std::string::npos);
  EXPECT_NE(renders_[0].burn_text.find("Dialogue: 0,0:00:02.00,0:00:03.00,Sub,,0,0,0,,早\n"),
            std::string::npos);
  EXPECT_NE(renders_[0].burn_text.find("Dialogue: 0,0:00:30.00,0:00:32.50,Sub,,0,0,0,,晚些时候\n"),
            std::string::npos)
      << renders_[0].burn_text;
  EXPECT_FALSE(fs::exists(take_dir() / "export_slack.burn.ass"));
  EXPECT_FALSE(renders_[1].config.burn_ass);
  // What stood in the way is left alone, and email is exported without cues.
  EXPECT_TRUE(fs::is_directory(take_dir() / "export_email.burn.ass"));
  EXPECT_NE(err.find("[export] 写字幕失败 preset=email: Is a directory\n"), std::string::npos) << err;
  EXPECT_EQ(done_presets(), (std::vector<std::string>{"slack:ok", "email:ok"}));

  // Burn-in off, or no subtitle file: no file and not a word.
  renders_.clear();
  fs::remove(timeline::take::srt_path(source_));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start({"slack"}, "mp4", true));
  wait();
  ASSERT_TRUE(start({"slack"}, "mp4", false));
  wait();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  for (const auto& r : renders_) EXPECT_FALSE(r.config.burn_ass);
}

TEST_F(ExportJobRun, SlicesGoToTheRendererAsSentAndSetTheEstimate) {
  // The first slice plays 10 s at speed 2, so 5 s. The second is 5 s at 0.1, which would be 50 s,
  // but the expected 25 s in all leave it 20 s: the estimate counts it at 0.25. The renderer still
  // gets 0.1.
  const std::vector<timeline::EditSlice> slices = {{0, 10, 2}, {20, 25, 0.1}};
  ASSERT_TRUE(start({"slack"}, "mp4", std::nullopt, slices));
  wait();
  ASSERT_EQ(renders_.size(), 1u);
  EXPECT_EQ(renders_[0].config.slices, slices);
  EXPECT_EQ(renders_[0].config.total_frames, 1500u);  // 25 s
}

}  // namespace
}  // namespace morvix::commands
