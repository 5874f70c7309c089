// The record commands and the recording thread with the take itself replaced: the slot, the take
// folder, the one record-done of every take and its exact payload.
#include "commands/record_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/headless_app.h"
#include "commands/locations.h"
#include "commands/recording_state.h"
#include "fake_platform.h"
#include "morvix/process.h"
#include "morvix/timeline/take_folder.h"
#include "temp_dir.h"
#include "test_transport.h"

namespace morvix::commands {
namespace {

namespace fs = std::filesystem;
using capture::RecordTarget;

constexpr const char* kMinimized = "目标窗口处于最小化状态，Morvix 无法录制它。请先还原窗口再开始录制。";

// A data folder of our own for one test.
class DataDir {
 public:
  explicit DataDir(const std::string& name)
      : root_(morvix::testing::process_temp_dir() / ("rec_cmd_" + name)) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    const char* old = std::getenv("LOCALAPPDATA");
    if (old) old_ = old;
    setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
  ~DataDir() {
    if (old_) {
      setenv("LOCALAPPDATA", old_->c_str(), 1);
    } else {
      unsetenv("LOCALAPPDATA");
    }
  }
  fs::path projects() const { return root_ / "MorvixApp" / "projects"; }

 private:
  fs::path root_;
  std::optional<std::string> old_;
};

using Events = EventLog;

std::shared_ptr<HeadlessApp> make_app(const Events& events) {
  return std::make_shared<HeadlessApp>(events.sink());
}

bool slot_filled(App& app) { return recording_running(app.state()); }

ResolvedTarget fake_target() {
  ResolvedTarget t;
  t.item = platform::CaptureItem::monitor(0, 0, 64, 32);
  t.width = 64;
  t.height = 32;
  return t;
}

// A take that runs until its stop flag is set and reports 12,345 ms.
RecordHooks waiting_hooks(int64_t seconds = 1'700'000'000) {
  RecordHooks h = default_record_hooks();
  h.wall_seconds = [seconds] { return seconds; };
  h.resolve = [](const RecordTarget&) -> Result<ResolvedTarget> { return fake_target(); };
  h.run = [](const ResolvedTarget&, const fs::path& output,
             const capture::RecordOptions& o) -> Result<capture::RecordResult> {
    std::ofstream(output) << "video";
    // As run_recording does once its capture and encoder run: start_record answers then.
    if (o.gate) (void)o.gate->ready();
    while (!o.stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    capture::RecordResult r;
    r.active_ms = 12'345;
    r.frames = 740;
    r.audio_tracks = 2;
    return r;
  };
  return h;
}

RecordTarget monitor_target() { return RecordTarget{RecordTarget::Monitor{"Virtual-1"}}; }

TEST(StartRecord, BusySlotRefusesAndMakesNoFolder) {
  DataDir data("busy");
  Events events;
  auto app = make_app(events);
  app->state().recording.with(
      [](std::shared_ptr<RecordingSession>& s) { s = std::make_shared<RecordingSession>(); });
  auto r = start_record(app, monitor_target(), 3600, false, false, std::nullopt, waiting_hooks());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "已经在录制中");
  EXPECT_FALSE(fs::exists(data.projects()));
  EXPECT_TRUE(slot_filled(*app));
}

TEST(StartRecord, ProjectsBeingAFileFailsAndEmptiesTheSlot) {
  DataDir data("projects_file");
  fs::create_directories(data.projects().parent_path());
  std::ofstream(data.projects()) << "not a folder";
  Events events;
  auto app = make_app(events);
  auto r = start_record(app, monitor_target(), 3600, false, false, std::nullopt, waiting_hooks());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("创建项目目录失败：")) << r.error().message();
  EXPECT_GT(r.error().message().size(), std::string("创建项目目录失败：").size());
  EXPECT_FALSE(slot_filled(*app));
  EXPECT_TRUE(events.named("record-done").empty());
}

TEST(StartRecord, ThreadThatCannotStartEmptiesTheSlot) {
  DataDir data("no_thread");
  Events events;
  auto app = make_app(events);
  RecordHooks h = waiting_hooks();
  h.spawn = [](std::function<void()>) -> Status { return fail(Error::from_errno(EAGAIN)); };
  auto r = start_record(app, monitor_target(), 3600, false, false, std::nullopt, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "启动录制线程失败：" + Error::from_errno(EAGAIN).message());
  EXPECT_FALSE(slot_filled(*app));
  EXPECT_EQ(app->running_jobs(), 0);
  // The next take is accepted.
  ASSERT_TRUE(start_record(app, monitor_target(), 3600, false, false, std::nullopt, waiting_hooks()));
  ASSERT_TRUE(stop_record_body(app->state()));
  ASSERT_TRUE(app->wait_jobs_idle(10'000));
}

TEST(StartRecord, RefusedPickAnswersItsMessageAndLeavesNothing) {
  DataDir data("refused_pick");
  Events events;
  auto app = make_app(events);
  RecordHooks h = waiting_hooks();
  std::vector<platform::SourceKind> asked;
  h.pick = [&](const RecordTarget& t) -> Result<platform::PickedSource> {
    asked.push_back(pick_request(t, data_dir()).kind);
    return fail(std::string(platform::capture_messages::kPickCancelled));
  };
  auto r =
      start_record(app, RecordTarget{RecordTarget::Window{"Editor"}}, 3600, false, false, std::nullopt, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "已取消：没有选择要录制的屏幕或窗口，录制没有开始。");
  EXPECT_EQ(asked, std::vector<platform::SourceKind>{platform::SourceKind::window});
  // The pick comes before the take folder: none is made, no thread started, no record-done sent.
  EXPECT_FALSE(fs::exists(data.projects()));
  EXPECT_FALSE(slot_filled(*app));
  EXPECT_EQ(app->running_jobs(), 0);
  EXPECT_TRUE(events.named(std::string(kRecordDone)).empty());
}

TEST(StartRecord, StopWhileTheDialogIsOpenTakesTheStartBack) {
  DataDir data("stop_in_pick");
  Events events;
  auto app = make_app(events);
  RecordHooks h = waiting_hooks();
  h.pick = [&](const RecordTarget&) -> Result<platform::PickedSource> {
    // The hot key's stop comes while the person is still choosing.
    EXPECT_TRUE(stop_record_body(app->state()));
    platform::PickedSource p;
    p.stream = std::make_shared<platform::PickedStream>();
    return p;
  };
  auto r = start_record(app, monitor_target(), 3600, false, false, std::nullopt, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "已取消：没有选择要录制的屏幕或窗口，录制没有开始。");
  EXPECT_FALSE(fs::exists(data.projects()));
  EXPECT_FALSE(slot_filled(*app));
  EXPECT_TRUE(events.named(std::string(kRecordDone)).empty());
}

TEST(StartRecord, StopTwiceGivesOneRecordDoneAndTheSuccessPayload) {
  DataDir data("stop_twice");
  Events events;
  auto app = make_app(events);
  ASSERT_TRUE(
      start_record(app, monitor_target(), 3600, true, true, std::nullopt, waiting_hooks(1'700'000'000)));
  EXPECT_TRUE(slot_filled(*app));
  EXPECT_TRUE(stop_record_body(app->state()));
  EXPECT_TRUE(stop_record_body(app->state()) || true);  // the take may already be gone
  ASSERT_TRUE(app->wait_jobs_idle(10'000));
  EXPECT_FALSE(slot_filled(*app));
  auto done = events.named("record-done");
  ASSERT_EQ(done.size(), 1u);
  const std::string dir = (data.projects() / "1700000000").string();
  EXPECT_EQ(done[0],
            "{\"ok\":true,\"dir\":\"" + dir + "\",\"path\":\"" + dir +
                "/capture.mp4\",\"frames\":740,\"audio_tracks\":2,\"seconds\":12.345,\"error\":null}");
  auto again = stop_record_body(app->state());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "当前没有录制");
}

TEST(StartRecord, TwoTakesInOneSecondGetTwoFolders) {
  DataDir data("same_second");
  Events events;
  auto app = make_app(events);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        start_record(app, monitor_target(), 3600, false, false, std::nullopt, waiting_hooks(1'700'000'000)));
    ASSERT_TRUE(stop_record_body(app->state()));
    ASSERT_TRUE(app->wait_jobs_idle(10'000));
  }
  EXPECT_TRUE(fs::exists(data.projects() / "1700000000" / "capture.mp4"));
  EXPECT_TRUE(fs::exists(data.projects() / "1700000001" / "capture.mp4"));
  auto done = events.named("record-done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_NE(done[1].find("/1700000001/capture.mp4"), std::string::npos);
}

TEST(TakeFolder, EmptyFolderOfTheSameSecondIsReusedAndAFullOneSkipped) {
  const fs::path projects = morvix::testing::process_temp_dir() / "rec_take_folder";
  fs::remove_all(projects);
  auto a = make_take_folder(projects, 100);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, projects / "100");
  auto b = make_take_folder(projects, 100);  // still empty: the same folder
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, projects / "100");
  std::ofstream(projects / "100" / "capture.rec.mp4") << "x";
  fs::create_directories(projects / "101");
  std::ofstream(projects / "101" / "capture.mp4") << "x";
  auto c = make_take_folder(projects, 100);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, projects / "102");
  auto neg = make_take_folder(projects, -7);
  ASSERT_TRUE(neg);
  EXPECT_EQ(*neg, projects / "0");
}

// What else can hold the name of the current second: a file, a symlink out of the data folder, a
// folder another process has locked for its own take. Each is passed over for the next number.
TEST(TakeFolder, NamesHeldByAFileASymlinkOrAnotherProcessAreSkipped) {
  const fs::path projects = morvix::testing::process_temp_dir() / "rec_take_claim";
  const fs::path elsewhere = morvix::testing::process_temp_dir() / "rec_take_claim_elsewhere";
  fs::remove_all(projects);
  fs::remove_all(elsewhere);
  fs::create_directories(projects);
  fs::create_directories(elsewhere);
  std::ofstream(projects / "200") << "a plain file";
  fs::create_directory_symlink(elsewhere, projects / "201");
  fs::create_directories(projects / "202");
  // Another process holds 202 as a running take does (the kernel drops the lock when it dies): the
  // shell locks its own descriptor and becomes cat, so killing it frees the lock at once. flock's
  // command shares that descriptor while it runs, so the holder says when it has ended; only then
  // is the shell (soon cat) the one process that holds the lock. (A held-off -n attempt gives up
  // for good.)
  auto holder =
      process::Child::spawn({.argv = {"sh", "-c", "exec 9<\"$1\" && flock 9 && echo locked && exec cat", "sh",
                                      (projects / "202").string()},
                             .in = process::Stdio::Pipe,
                             .out = process::Stdio::Pipe});
  ASSERT_TRUE(holder);
  std::string said;
  char c;
  while (said.find('\n') == std::string::npos && ::read(holder->stdout_fd(), &c, 1) == 1) said += c;
  ASSERT_EQ(said, "locked\n");
  ASSERT_FALSE(timeline::take::try_lock_take(projects / "202"));

  auto claimed = claim_take_folder(projects, 200);
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(claimed->dir, projects / "203");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Once the holder is gone its folder is free again, and ours is locked for as long as we hold it.
  holder->kill();
  auto next = claim_take_folder(projects, 202);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->dir, projects / "202");
  EXPECT_FALSE(timeline::take::try_lock_take(projects / "203"));
}

TEST(RecordThread, FailuresSendOneDoneAndEmptyTheSlot) {
  struct Fault {
    const char* name;
    std::function<Result<capture::RecordResult>()> run;
    const char* error;
  };
  const std::vector<Fault> faults = {
      {"error",
       [] { return Result<capture::RecordResult>(fail("启动捕获失败: 窗口不存在：7", Error("cause"))); },
       "启动捕获失败: 窗口不存在：7"},
      {"throws", []() -> Result<capture::RecordResult> { throw std::runtime_error("boom"); }, "boom"},
      // A full disk: the page learns ffmpeg's reason beneath the step's name.
      {"full disk",
       [] {
         return Result<capture::RecordResult>(
             fail("写帧到 ffmpeg 失败",
                  Error("av_interleaved_write_frame(): No space left on device", Error("Broken pipe"))));
       },
       "写帧到 ffmpeg 失败：av_interleaved_write_frame(): No space left on device：Broken pipe"},
  };
  for (const Fault& f : faults) {
    DataDir data(std::string("fault_") + f.name);
    Events events;
    auto app = make_app(events);
    RecordHooks h = waiting_hooks();
    h.run = [&f](const ResolvedTarget&, const fs::path&, const capture::RecordOptions&) { return f.run(); };
    ASSERT_TRUE(start_record(app, monitor_target(), 3600, false, false, std::nullopt, h));
    ASSERT_TRUE(app->wait_jobs_idle(10'000));
    EXPECT_FALSE(slot_filled(*app)) << f.name;
    auto done = events.named("record-done");
    ASSERT_EQ(done.size(), 1u) << f.name;
    EXPECT_TRUE(done[0].starts_with("{\"ok\":false,")) << done[0];
    EXPECT_TRUE(done[0].ends_with(std::string(",\"error\":\"") + f.error + "\"}")) << done[0];
  }
}

TEST(RecordThread, MinimisedWindowGivesTheExactFailurePayload) {
  DataDir data("minimised");
  Events events;
  auto app = make_app(events);
  RecordHooks h = waiting_hooks(1'700'000'000);
  h.resolve = [](const RecordTarget& t) {
    platform::FakeWindowProvider windows;
    platform::FakeWindowProvider::Window w;
    w.id = 77;
    w.title = std::string("Painter");
    w.pid = 4242;
    w.minimized = true;
    windows.windows.push_back(w);
    platform::FakeDisplayProvider display;
    return resolve_target(t, display, windows);
  };
  ASSERT_TRUE(
      start_record(app, RecordTarget{RecordTarget::Window{"Painter"}}, 3600, true, true, std::nullopt, h));
  ASSERT_TRUE(app->wait_jobs_idle(10'000));
  auto done = events.named("record-done");
  ASSERT_EQ(done.size(), 1u);
  const fs::path dir = data.projects() / "1700000000";
  const std::string head = "{\"ok\":false,\"dir\":\"" + dir.string() + "\",\"path\":\"" + dir.string() +
                           "/capture.mp4\",\"frames\":0,\"audio_tracks\":0,\"seconds\":";
  const std::string tail = std::string(",\"error\":\"") + kMinimized + "\"}";
  ASSERT_TRUE(done[0].starts_with(head)) << done[0];
  ASSERT_TRUE(done[0].ends_with(tail)) << done[0];
  const std::string seconds = done[0].substr(head.size(), done[0].size() - head.size() - tail.size());
  const double s = std::stod(seconds);
  EXPECT_GE(s, 0.0);
  EXPECT_LT(s, 2.0);
  // The failed start leaves no empty take folder behind.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(ResolveTarget, MonitorRegionAndWindowRectangles) {
  platform::FakeDisplayProvider display;
  display.table = {platform::Monitor{1, std::string("Left"), 0, 0, 1920u, 1080u},
                   platform::Monitor{2, std::string("Right"), 1920, 0, 1280u, 720u},
                   platform::Monitor{3, std::string("Broken"), 0, 1080, std::nullopt, std::nullopt}};
  platform::FakeWindowProvider windows;
  platform::FakeWindowProvider::Window w;
  w.id = 9;
  w.title = std::string("Editor");
  w.pid = 4242;
  w.rect = platform::Rect{100, 200, 740, 560};
  w.client = platform::Rect{101, 222, 738, 537};  // inside a frame with a title bar
  windows.windows.push_back(w);

  auto mon = resolve_target(RecordTarget{RecordTarget::Monitor{"Right"}}, display, windows);
  ASSERT_TRUE(mon) << mon.error().message();
  EXPECT_EQ(mon->item.kind, platform::CaptureItem::Kind::monitor);
  EXPECT_EQ(mon->item.x, 1920);
  EXPECT_EQ(mon->item.width, 1280u);
  EXPECT_EQ(std::make_tuple(mon->left, mon->top, mon->width, mon->height),
            std::make_tuple(1920, 0, 1280u, 720u));
  EXPECT_FALSE(mon->crop);

  auto region =
      resolve_target(RecordTarget{RecordTarget::Region{"Right", 100, 50, 800, 600}}, display, windows);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->item.x, 1920);
  EXPECT_EQ(region->item.height, 720u);
  EXPECT_EQ(std::make_tuple(region->left, region->top, region->width, region->height),
            std::make_tuple(2020, 50, 800u, 600u));
  ASSERT_TRUE(region->crop);
  EXPECT_EQ(std::make_tuple(region->crop->x, region->crop->y, region->crop->w, region->crop->h),
            std::make_tuple(100, 50, 800u, 600u));

  // The picture of a region that reaches past its monitor is moved inside it: so is its rectangle.
  auto past =
      resolve_target(RecordTarget{RecordTarget::Region{"Right", -40, -30, 800, 600}}, display, windows);
  ASSERT_TRUE(past);
  EXPECT_EQ(std::make_tuple(past->left, past->top, past->width, past->height),
            std::make_tuple(1920, 0, 800u, 600u));

  auto missing = resolve_target(RecordTarget{RecordTarget::Monitor{"Nowhere"}}, display, windows);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "找不到显示器 Nowhere");
  auto broken = resolve_target(RecordTarget{RecordTarget::Monitor{"Broken"}}, display, windows);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Failed to get the monitor's display settings.");

  auto win = resolve_target(RecordTarget{RecordTarget::Window{"Editor"}}, display, windows);
  ASSERT_TRUE(win) << win.error().message();
  EXPECT_EQ(win->item.kind, platform::CaptureItem::Kind::window);
  EXPECT_EQ(win->item.window, 9u);
  // The picture is the client area, and so is the rectangle the cursor is measured against.
  EXPECT_EQ(std::make_tuple(win->left, win->top, win->width, win->height),
            std::make_tuple(101, 222, 738u, 537u));
  auto none = resolve_target(RecordTarget{RecordTarget::Window{"Gone"}}, display, windows);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "找不到标题为 Gone 的窗口");
}

// A stream the desktop chose is what the take records; a region crops it, placed by where the
// desktop says the monitor lies; a window's size comes from its pictures (0 here).
TEST(ResolveTarget, PickedStreamsGiveTheirOwnRectangles) {
  struct Case {
    RecordTarget target;
    platform::SourceKind kind;
    platform::Rect area;
    std::tuple<int32_t, int32_t, uint32_t, uint32_t> rect;  // left, top, width, height
    std::optional<std::tuple<int32_t, int32_t, uint32_t, uint32_t>> crop;
  };
  const Case cases[] = {
      {RecordTarget{RecordTarget::Monitor{"Meta-0"}},
       platform::SourceKind::monitor,
       {1920, 0, 1280, 720},
       {1920, 0, 1280u, 720u},
       std::nullopt},
      {RecordTarget{RecordTarget::Region{"Meta-0", 100, 50, 800, 600}},
       platform::SourceKind::monitor,
       {1920, 0, 1280, 720},
       {2020, 50, 800u, 600u},
       std::tuple{100, 50, 800u, 600u}},
      // Past the monitor's edge: cut at it, as the frames are cropped.
      {RecordTarget{RecordTarget::Region{"Meta-0", 1000, 500, 800, 600}},
       platform::SourceKind::monitor,
       {0, 0, 1280, 720},
       {1000, 500, 280u, 220u},
       std::tuple{1000, 500, 800u, 600u}},
      {RecordTarget{RecordTarget::Window{""}},
       platform::SourceKind::window,
       {},
       {0, 0, 0u, 0u},
       std::nullopt},
  };
  auto stream = std::make_shared<platform::PickedStream>();
  for (const Case& c : cases) {
    platform::PickedSource picked;
    picked.kind = c.kind;
    picked.stream = stream;
    picked.area = c.area;
    picked.cursor_positions = c.kind == platform::SourceKind::monitor;
    auto r = resolve_picked(c.target, picked);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(std::make_tuple(r->left, r->top, r->width, r->height), c.rect);
    EXPECT_EQ(r->item.picked, stream);
    EXPECT_EQ(r->item.cursor_positions, picked.cursor_positions);
    EXPECT_EQ(r->item.kind, c.kind == platform::SourceKind::window ? platform::CaptureItem::Kind::window
                                                                   : platform::CaptureItem::Kind::monitor);
    ASSERT_EQ(r->crop.has_value(), c.crop.has_value());
    if (c.crop) EXPECT_EQ(std::make_tuple(r->crop->x, r->crop->y, r->crop->w, r->crop->h), *c.crop);
    // A region of a picked stream is cropped from its frames, never captured as a smaller item.
    if (r->crop) EXPECT_FALSE(capture::region_capture_item(r->item, *r->crop));
  }
}

TEST(RecordOptions, AsTheRecordingThreadFillsThem) {
  RecordJob job;
  job.session = std::make_shared<RecordingSession>();
  job.camera = "Morvix Test Camera";
  job.mic = true;
  for (auto [in, out] : {std::pair{0.0, 1}, {-5.0, 1}, {0.4, 1}, {3600.0, 3600}, {1e30, 604800}}) {
    job.max_seconds = in;
    auto o = record_options(job, "/usr/bin/ffmpeg", capture::CropRect{1, 2, 3, 4});
    EXPECT_EQ(o.max_duration, std::chrono::seconds(out)) << in;
  }
  auto o = record_options(job, "/usr/bin/ffmpeg", std::nullopt);
  EXPECT_EQ(o.fps, 60u);
  EXPECT_EQ(o.bitrate, 16'000'000u);
  EXPECT_EQ(o.encoder, media::default_h264_encoder());
  EXPECT_TRUE(o.mic);
  EXPECT_FALSE(o.system_audio);
  EXPECT_EQ(o.camera, "Morvix Test Camera");
  job.session->pause.store(true);
  EXPECT_TRUE(o.pause->load());
  EXPECT_FALSE(o.stop->load());
}

TEST(RecordCommands, PauseResumeStopAndCamerasThroughTheDispatcher) {
  DataDir data("dispatch");
  Events events;
  auto app = make_app(events);
  Dispatcher d(app);
  register_all_commands(d);
  // Waits for the answer: start_record answers from the pool.
  auto call = [&](std::string name, Json args = Json::object()) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto got = answered->get_future();
    Call c;
    c.command = std::move(name);
    c.args = std::move(args);
    c.responder = Responder([answered](Answer a) { answered->set_value(std::move(a)); });
    EXPECT_TRUE(d.dispatch(std::move(c)));
    return got.get();
  };
  for (const char* name : {"pause_record", "resume_record", "stop_record"}) {
    EXPECT_EQ(call(name), Answer::error("当前没有录制")) << name;
  }
  auto session = std::make_shared<RecordingSession>();
  app->state().recording.with([&](std::shared_ptr<RecordingSession>& s) { s = session; });
  EXPECT_EQ(call("pause_record"), Answer::json_text("null"));
  EXPECT_TRUE(session->pause.load());
  EXPECT_EQ(call("pause_record"), Answer::json_text("null"));
  EXPECT_EQ(call("resume_record"), Answer::json_text("null"));
  EXPECT_FALSE(session->pause.load());
  EXPECT_EQ(call("stop_record"), Answer::json_text("null"));
  EXPECT_TRUE(session->stop.load());
  // A second start while the slot is filled is refused before any folder is made.
  EXPECT_EQ(call("start_record", Json::parse(R"({"target":{"kind":"monitor","name":"X"},"maxSeconds":3600,
                                              "mic":false,"sysAudioFlag":false,"camera":null})")),
            Answer::error("已经在录制中"));
  EXPECT_FALSE(fs::exists(data.projects()));

  setenv("MORVIX_TEST_CAMERA", "1", 1);
  Answer cams = call("list_cameras");
  unsetenv("MORVIX_TEST_CAMERA");
  EXPECT_EQ(cams.kind, Answer::Kind::Json);
  EXPECT_TRUE(cams.body.starts_with("[")) << cams.body;
  EXPECT_TRUE(cams.body.ends_with("\"Morvix Test Camera\"]")) << cams.body;
}

}  // namespace
}  // namespace morvix::commands
