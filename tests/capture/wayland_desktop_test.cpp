// The Wayland test desktop itself (scripts/test-env --wayland), on which the Wayland takes are
// checked: a compositor without X11, the sound server the recorder talks to, hands that reach the
// compositor, a client that paints at the compositor's rate. A fault here would pass or fail the
// take suites for the wrong reason.
#include "wayland_desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "morvix/common/env.h"
#include "morvix/process.h"
#include "run_tool.h"
#include "temp_dir.h"
#include "wait.h"

namespace morvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvix::testing::run_piped;

// What the shell says of a JavaScript expression (its JSON), "" when it refused.
std::string shell_eval(const std::string& js) {
  auto r = run_piped({"gdbus", "call", "--session", "-d", "org.gnome.Shell", "-o", "/org/gnome/Shell", "-m",
                      "org.gnome.Shell.Eval", js});
  if (!r || r->out.rfind("(true, '", 0) != 0) return {};
  return r->out.substr(8, r->out.rfind("')") - 8);
}

class WaylandDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!morvix::testing::on_wayland_desktop()) GTEST_FAIL() << "needs scripts/test-env --wayland";
  }
};

TEST_F(WaylandDesktop, OffersNoX11AndSoundOnlyFromOurServer) {
  EXPECT_FALSE(env_present("DISPLAY"));
  EXPECT_FALSE(env_present("XAUTHORITY"));
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(runtime && display);
  EXPECT_TRUE(fs::is_socket(fs::path(runtime) / display));
  // Mutter hands the display of its XWayland to what it starts; without one it has none.
  EXPECT_EQ(shell_eval("imports.gi.GLib.getenv('DISPLAY')"), "null");

  // PipeWire runs for the screen cast; the sound a take holds comes from our PulseAudio's null sinks.
  auto info = run_piped({"pactl", "info"});
  ASSERT_TRUE(info);
  EXPECT_NE(info->out.find("Server Name: pulseaudio\n"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find("Default Source: mic\n"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find("Default Sink: speakers\n"), std::string::npos) << info->out;
  EXPECT_EQ(info->out.find("PipeWire"), std::string::npos) << info->out;
}

TEST_F(WaylandDesktop, HandsMoveThePointerWhereAsked) {
  morvix::testing::WaylandHands hands;
  for (auto [x, y] : {std::pair{333, 222}, std::pair{0, 0}, std::pair{1000, 600}}) {
    ASSERT_TRUE(hands.move(x, y)) << hands.errors();
    const std::string want = "[" + std::to_string(x) + "," + std::to_string(y);
    EXPECT_TRUE(morvix::testing::eventually(
        [&] { return shell_eval("global.get_pointer()").rfind(want, 0) == 0; }, 5s))
        << shell_eval("global.get_pointer()") << " for " << want;
  }
}

TEST_F(WaylandDesktop, PainterStandsWhereAskedAndPaintsAtTheCompositorsRate) {
  const fs::path dir = morvix::testing::fresh_dir("wayland_painter");
  const fs::path log = dir / "painted.log";
  {
    morvix::testing::WaylandPainter painter("Painter Check", 200, 150, 640, 360, log);
    ASSERT_TRUE(painter.ready()) << painter.errors();
    EXPECT_EQ(painter.rect().x, 200);
    EXPECT_EQ(painter.rect().y, 150);
    EXPECT_EQ(painter.rect().w, 640);
    EXPECT_EQ(painter.rect().h, 360);
    std::this_thread::sleep_for(2s);
  }
  std::ifstream in(log);
  std::vector<std::pair<long, double>> frames;
  long n;
  double t;
  while (in >> n >> t) frames.emplace_back(n, t);
  ASSERT_GE(frames.size(), 2u);
  for (size_t i = 1; i < frames.size(); ++i) ASSERT_EQ(frames[i].first, frames[i - 1].first + 1);
  // The compositor paces it (60 a second, less when software rendering falls behind on a busy machine).
  const double rate = (frames.size() - 1) / (frames.back().second - frames.front().second);
  EXPECT_LE(rate, 62.0);
  EXPECT_GE(rate, 10.0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace morvix
