// The Wayland back end on a real compositor (scripts/test-env --wayland): the portal's pick with
// its stored grant, a dialog the person cancels, the buffer's crop of a window, the cursor from the
// stream's metadata, the first picture of a still screen and the desktop stopping the stream.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "morvix/common/env.h"
#include "morvix/platform/backend.h"
#include "platform/linux/wayland/portal.h"
#include "run_tool.h"
#include "temp_dir.h"
#include "wait.h"
#include "wayland_desktop.h"

namespace morvix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvix::testing::eventually;

constexpr int kMonitorWidth = 1280;
constexpr int kMonitorHeight = 720;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool shell_eval_ok(const std::string& js) {
  auto r = morvix::testing::run_piped({"gdbus", "call", "--session", "-d", "org.gnome.Shell", "-o",
                                       "/org/gnome/Shell", "-m", "org.gnome.Shell.Eval", js});
  return r && r->out.rfind("(true,", 0) == 0;
}

class WaylandBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!morvix::testing::on_wayland_desktop()) GTEST_FAIL() << "needs scripts/test-env --wayland";
    const char* token = std::getenv("MORVIX_TEST_RESTORE_TOKEN");
    ASSERT_TRUE(token && *token) << "the desktop's monitor grant";
    monitor_token_ = token;
  }

  // A pick of the monitor that the stored grant answers.
  PickedSource pick_monitor() {
    std::ofstream(wayland::token_file(tokens_.path(), SourceKind::monitor)) << monitor_token_ << "\n";
    auto picked = backend().pick({SourceKind::monitor, tokens_.path()});
    EXPECT_TRUE(picked) << (picked ? "" : picked.error().message());
    return picked ? std::move(*picked) : PickedSource{};
  }

  static CaptureItem item_of(const PickedSource& p) {
    CaptureItem item;
    item.kind = p.kind == SourceKind::window ? CaptureItem::Kind::window : CaptureItem::Kind::monitor;
    item.picked = p.stream;
    item.cursor_positions = p.cursor_positions;
    return item;
  }

  std::string monitor_token_;
  morvix::testing::TempDir tokens_{"wayland-tokens"};
};

TEST_F(WaylandBackend, IsChosenAndListsTheOutputs) {
  EXPECT_FALSE(env_present("DISPLAY"));
  EXPECT_EQ(backend().name, "wayland");
  auto monitors = backend().display()->monitors();
  ASSERT_TRUE(monitors) << monitors.error().message();
  ASSERT_EQ(monitors->size(), 1u);
  const Monitor& m = monitors->front();
  EXPECT_EQ(m.name, std::optional<std::string>("Meta-0"));
  EXPECT_EQ(m.x, 0);
  EXPECT_EQ(m.y, 0);
  EXPECT_EQ(m.width, std::optional<uint32_t>(kMonitorWidth));
  EXPECT_EQ(m.height, std::optional<uint32_t>(kMonitorHeight));
  EXPECT_EQ(backend().display()->monitor_at(10, 10), std::optional<uint64_t>(m.handle));
  // No other program's windows are visible to a Wayland client.
  auto windows = backend().windows()->enumerate();
  ASSERT_TRUE(windows);
  EXPECT_TRUE(windows->empty());
}

TEST_F(WaylandBackend, StoredGrantPicksWithoutDialogAndIsKeptForTheOwnerOnly) {
  const fs::path file = wayland::token_file(tokens_.path(), SourceKind::monitor);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 0) std::ofstream(file) << monitor_token_ << "\n";
    auto picked = backend().pick({SourceKind::monitor, tokens_.path()});
    ASSERT_TRUE(picked) << picked.error().message();
    EXPECT_FALSE(morvix::testing::dialog_shown());
    ASSERT_TRUE(picked->stream);
    EXPECT_EQ(picked->kind, SourceKind::monitor);
    EXPECT_TRUE(picked->cursor_positions);  // GNOME offers the cursor as metadata
    EXPECT_EQ(picked->area, (Rect{0, 0, kMonitorWidth, kMonitorHeight}));
    // The token Start answered with replaces the stored one, readable by its owner only; the second
    // round is answered by what the first stored.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(file), monitor_token_);
  }
}

TEST_F(WaylandBackend, TokenFilesRefuseWhatThePortalNeverGave) {
  const fs::path file = tokens_.path() / "t";
  for (const char* bad : {"", "a b", "x;rm", "\x01"}) {
    std::ofstream(file) << bad;
    EXPECT_FALSE(wayland::load_token(file)) << bad;
  }
  std::ofstream(file) << std::string(300, 'a');
  EXPECT_FALSE(wayland::load_token(file));
  // A folder it makes is its owner's alone.
  const fs::path nested = tokens_.path() / "data" / "MorvixApp" / "t";
  ASSERT_TRUE(wayland::store_token(nested, "abc"));
  struct stat folder {};
  ASSERT_EQ(::stat(nested.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // A left-over file of another mode is replaced by one of the owner's.
  std::ofstream(file.string() + ".tmp" + std::to_string(getpid())) << "old";
  ::chmod((file.string() + ".tmp" + std::to_string(getpid())).c_str(), 0644);
  ASSERT_TRUE(wayland::store_token(file, "0a1b-2c3d"));
  EXPECT_EQ(wayland::load_token(file), std::optional<std::string>("0a1b-2c3d"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WaylandBackend, CancelledDialogEndsThePickWithItsMessage) {
  // No stored grant: the dialog comes, and the person dismisses it with Escape.
  auto picking = std::async(std::launch::async, [&] {
    return backend().pick({SourceKind::monitor, tokens_.path()});
  });
  ASSERT_TRUE(eventually([] { return morvix::testing::dialog_shown(); }, 20s));
  morvix::testing::WaylandHands hands;
  // A key that reaches the dialog before it is drawn is lost: pressed until the pick answers.
  for (int i = 0; i < 20 && picking.wait_for(1s) != std::future_status::ready; ++i) hands("key:Escape");
  ASSERT_EQ(picking.wait_for(0s), std::future_status::ready) << hands.errors();
  auto picked = picking.get();
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().message(), "已取消：没有选择要录制的屏幕或窗口，录制没有开始。");
  EXPECT_FALSE(fs::exists(wayland::token_file(tokens_.path(), SourceKind::monitor)));
  EXPECT_FALSE(morvix::testing::dialog_shown());
}

TEST_F(WaylandBackend, StillScreenGivesItsFirstPicture) {
  PickedSource picked = pick_monitor();
  ASSERT_TRUE(picked.stream);
  auto still = backend().first_picture(picked);
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_EQ(still->width, uint32_t(kMonitorWidth));
  EXPECT_EQ(still->height, uint32_t(kMonitorHeight));
  ASSERT_EQ(still->pixels.size(), size_t(kMonitorWidth) * kMonitorHeight * 4);
  // GNOME's top bar is black, the background below it is not.
  const auto px = [&](int x, int y) { return still->pixels.data() + (size_t(y) * kMonitorWidth + x) * 4; };
  EXPECT_LT(px(640, 5)[0] + px(640, 5)[1] + px(640, 5)[2], 60);
  EXPECT_GT(px(640, 500)[0] + px(640, 500)[1] + px(640, 500)[2], 60);
}

TEST_F(WaylandBackend, WindowPictureIsItsBuffersCropAndTheCursorIsPlacedInIt) {
  morvix::testing::WaylandPainter painter("Crop Check", 200, 150, 640, 360);
  ASSERT_TRUE(painter.ready()) << painter.errors();
  const std::string token = morvix::testing::grant_window("Crop Check");
  ASSERT_FALSE(token.empty());
  std::ofstream(wayland::token_file(tokens_.path(), SourceKind::window)) << token << "\n";
  auto picked = backend().pick({SourceKind::window, tokens_.path()});
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_FALSE(morvix::testing::dialog_shown());

  // Nothing of the screen-sized rectangle GNOME names for it: a window is measured by its pictures.
  EXPECT_EQ(picked->area, Rect{});
  std::mutex mutex;
  uint32_t width = 0, height = 0, frames = 0;
  auto capture = backend().capture(item_of(*picked),
                                   [&](const MappedFrame& f) -> Status {
                                     std::lock_guard lock(mutex);
                                     width = f.width;
                                     height = f.height;
                                     ++frames;
                                     return {};
                                   },
                                   {});
  ASSERT_TRUE(capture) << capture.error().message();
  morvix::testing::WaylandHands hands;
  ASSERT_TRUE(hands.move(200 + 60, 150 + 40)) << hands.errors();
  auto reader = backend().pointer(std::nullopt);
  ASSERT_TRUE(reader);
  // The window's own pixels, not the screen-sized buffer GNOME sends them in; the cursor measured
  // from the window's corner.
  EXPECT_TRUE(eventually(
      [&] {
        PointerState p = (*reader)->read();
        return p.ok && std::abs(p.x - 60) <= 2 && std::abs(p.y - 40) <= 2;
      },
      5s))
      << (*reader)->read().x << "," << (*reader)->read().y;
  {
    std::lock_guard lock(mutex);
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 360u);
  }
  EXPECT_TRUE((*capture)->stop());
  morvix::testing::revoke_grant(token);
}

TEST_F(WaylandBackend, CursorOfTheMonitorFollowsTheHandsAndKeepsItsLastPlace) {
  PickedSource picked = pick_monitor();
  ASSERT_TRUE(picked.stream);
  auto capture = backend().capture(item_of(picked), [](const MappedFrame&) -> Status { return {}; }, {});
  ASSERT_TRUE(capture) << capture.error().message();
  auto reader = backend().pointer(std::nullopt);
  ASSERT_TRUE(reader);
  morvix::testing::WaylandHands hands;
  for (auto [x, y] : {std::pair{300, 200}, std::pair{1000, 650}, std::pair{5, 700}}) {
    ASSERT_TRUE(hands.move(x, y)) << hands.errors();
    EXPECT_TRUE(eventually(
        [&] {
          PointerState p = (*reader)->read();
          return p.ok && std::abs(p.x - x) <= 2 && std::abs(p.y - y) <= 2;
        },
        5s))
        << x << "," << y << " read " << (*reader)->read().x << "," << (*reader)->read().y;
  }
  // With the screen still, buffers stop; the last position stays.
  std::this_thread::sleep_for(300ms);
  PointerState p = (*reader)->read();
  EXPECT_TRUE(p.ok);
  EXPECT_NEAR(p.x, 5, 2);
  EXPECT_NEAR(p.y, 700, 2);
  EXPECT_TRUE((*capture)->stop());
}

TEST_F(WaylandBackend, DesktopStoppingTheSharingEndsTheCapture) {
  PickedSource picked = pick_monitor();
  ASSERT_TRUE(picked.stream);
  std::atomic<int> ended{0};
  std::atomic<int> frames{0};
  CaptureOptions options;
  options.on_source_ended = [&] { ++ended; };
  auto capture = backend().capture(
      item_of(picked),
      [&](const MappedFrame&) -> Status {
        ++frames;
        return {};
      },
      options);
  ASSERT_TRUE(capture) << capture.error().message();
  ASSERT_TRUE(eventually([&] { return frames.load() > 0; }, 5s));
  EXPECT_EQ(ended.load(), 0);
  // The shell's own "stop sharing" in its top bar.
  ASSERT_TRUE(shell_eval_ok("Main.panel.statusArea.screenSharing._stopSharing(); true"));
  EXPECT_TRUE(eventually([&] { return ended.load() > 0; }, 5s));
  EXPECT_TRUE((*capture)->stop());
  EXPECT_EQ(ended.load(), 1);
}

}  // namespace
}  // namespace morvix::platform
