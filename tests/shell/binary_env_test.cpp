// build/app/morvix itself on the test desktop: its window as the user gets it, and the ways
// start-up ends with 101.
#include <filesystem>

#include "commands/tool_settings.h"
#include "platform/linux/x11.h"
#include "shell_helpers.h"
// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xlib.h>
#undef Status

namespace morvix::shell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBinary = fs::path(MORVIX_BINARY_DIR) / "app" / "morvix";

// The program as a child with a fresh data folder; killed at the end of the test if still running.
class Program {
 public:
  explicit Program(std::vector<std::pair<std::string, std::string>> env = {},
                   std::vector<std::string> unset = {}, std::vector<std::string> args = {}) {
    process::SpawnOptions o;
    o.argv = {kBinary.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.err = process::Stdio::Pipe;
    o.env = std::move(env);
    o.env.emplace_back("LOCALAPPDATA", data_.path().string());
    if (unset.empty()) {
      child_.emplace(process::Child::spawn(o).value());
      return;
    }
    // The runner only sets variables: `env -u` takes the others away.
    std::vector<std::string> argv = {"env"};
    for (auto& name : unset) argv.insert(argv.end(), {"-u", name});
    argv.push_back(kBinary.string());
    argv.insert(argv.end(), args.begin(), args.end());
    o.argv = argv;
    child_.emplace(process::Child::spawn(o).value());
  }
  process::Child& child() { return *child_; }
  // The visible window of the program named Morvix; empty when the program ended without one, or
  // after a minute.
  std::string window() {
    std::string w;
    (void)eventually(
        [&] {
          w = run_text({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(child_->pid()),
                        "--name", "^Morvix$"});
          return !w.empty() || child_->try_wait();
        },
        60s, 100ms);
    return w.substr(0, w.find('\n'));
  }
  // Waits up to a minute for the exit.
  std::optional<process::ExitStatus> exit_status() {
    std::optional<process::ExitStatus> s;
    (void)eventually([&] { return (s = child_->try_wait()).has_value(); }, 60s, 50ms);
    return s;
  }

 private:
  commands::testing::TempDir data_;
  std::optional<process::Child> child_;
};

// What the window manager sends when the user closes a window.
void send_close(const std::string& window) {
  auto c = platform::x11::Connection::open().value();
  Display* d = c.get();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = std::stoul(window);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
  XFlush(d);
}

TEST(Program, MainWindowIsFramelessCentredKeepsItsMinimumAndClosesWithZero) {
  Program p;
  std::string w = p.window();
  ASSERT_FALSE(w.empty()) << p.child().stderr_text();
  // Mapped first, then sized and placed by the window manager.
  Rect g;
  eventually([&] {
    g = window_rect(w);
    return g.width == 1440 && g.height == 900 && g.x == (1920 - 1440) / 2 && g.y == (1080 - 900) / 2;
  });
  EXPECT_EQ(g.width, 1440);
  EXPECT_EQ(g.height, 900);
  // Centred on the 1920×1080 test screen, with no frame around it.
  EXPECT_EQ(g.x, (1920 - 1440) / 2);
  EXPECT_EQ(g.y, (1080 - 900) / 2);
  EXPECT_EQ(xprop(w, "_NET_FRAME_EXTENTS"), "_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0");
  EXPECT_EQ(xprop(w, "WM_NAME"), "WM_NAME(STRING) = \"Morvix\"");
  std::string icons = xprop(w, "_NET_WM_ICON");
  EXPECT_NE(icons.find("Icon (32 x 32)"), std::string::npos);
  EXPECT_NE(icons.find("Icon (128 x 128)"), std::string::npos);

  // A shot of the screen for a person to look at.
  fs::create_directories(fs::path(MORVIX_BINARY_DIR) / "shell-shots");
  std::string shot = (fs::path(MORVIX_BINARY_DIR) / "shell-shots" / "main.png").string();
  std::this_thread::sleep_for(1s);  // for a person to look at: the page's first paint sends no event here
  ASSERT_TRUE(run_text({"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-video_size", "1920x1080", "-i",
                        std::getenv("DISPLAY"), "-frames:v", "1", shot, "-progress", "pipe:1"})
                  .find("progress=end") != std::string::npos);
  std::cout << "screen shot: " << shot << "\n";

  xdotool({"windowsize", w, "800", "600"});
  // The request answered: the window leaves 1440×900 (for its minimum, not for 800×600).
  eventually([&] {
    g = window_rect(w);
    return g.width != 1440 || g.height != 900;
  });
  EXPECT_GE(g.width, 1100);
  EXPECT_GE(g.height, 720);

  send_close(w);
  auto status = p.exit_status();
  ASSERT_TRUE(status) << "still running after its window closed";
  EXPECT_TRUE(status->success()) << "code " << status->code << " signal " << status->signal;
}

TEST(Program, StartUpFailuresEndWith101AndSayWhy) {
  // Another program holds Ctrl+Shift+R (with and without Num Lock, as a desktop's key daemon would).
  {
    auto c = platform::x11::Connection::open().value();
    Display* d = c.get();
    KeyCode r = XKeysymToKeycode(d, XStringToKeysym("r"));
    for (unsigned extra : {0u, unsigned(Mod2Mask)}) {
      XGrabKey(d, r, ControlMask | ShiftMask | extra, DefaultRootWindow(d), False, GrabModeAsync,
               GrabModeAsync);
    }
    XSync(d, False);
    Program p;
    auto status = p.exit_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, kStartFailedCode);
    EXPECT_TRUE(p.child().stderr_text().starts_with(std::string(kMsgStartFailed))) << p.child().stderr_text();
    EXPECT_TRUE(run_text({"xdotool", "search", "--onlyvisible", "--name", "^Morvix$"}).empty());
  }
  // No display at all.
  {
    Program p({}, {"DISPLAY"});
    auto status = p.exit_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, kStartFailedCode);
    EXPECT_TRUE(p.child().stderr_text().starts_with(std::string(kMsgStartFailed))) << p.child().stderr_text();
  }
  // A hot-key text that cannot be read ends start-up before anything is shown.
  {
    Options o;
    o.hotkey_text = "ctrl+shift+";
    ::testing::internal::CaptureStderr();
    int code = run(std::move(o));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, kStartFailedCode);
    EXPECT_TRUE(err.starts_with(std::string(kMsgHotkeyText) + "：")) << err;
  }
}

// The settings file that points downloads and updates elsewhere is read under --automation only:
// there one that cannot be applied ends start-up, and without the flag the same file is not looked at.
TEST(Program, AutomationSettingsAreReadOnlyUnderAutomation) {
  commands::testing::TempDir dir;
  const fs::path settings = dir.path() / "settings.json";
  commands::testing::write_text(settings, R"({"update": {"endpoints": ["https://127.0.0.1:1/latest.json"]},
      "colour": 1})");
  const std::vector<std::pair<std::string, std::string>> env = {
      {std::string(commands::kAutomationSettingsVar), settings.string()}};
  {
    Program p(env, {}, {std::string(kAutomationFlag)});
    auto status = p.exit_status();
    ASSERT_TRUE(status) << "started with a settings file it could not apply";
    EXPECT_EQ(status->code, kStartFailedCode);
    EXPECT_EQ(p.child().stderr_text(), std::string(kMsgStartFailed) + "MORVIX_AUTOMATION_SETTINGS " +
                                           settings.string() + ": unknown setting `colour`\n");
  }
  {
    Program p(env);
    std::string w = p.window();
    ASSERT_FALSE(w.empty()) << p.child().stderr_text();
    send_close(w);
    auto status = p.exit_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << p.child().stderr_text();
    EXPECT_EQ(p.child().stderr_text().find("MORVIX_AUTOMATION_SETTINGS"), std::string::npos)
        << p.child().stderr_text();
  }
}

}  // namespace
}  // namespace morvix::shell::testing
