// The shell's tests: one running shell per test process (ctest runs every test case in a process
// of its own), X helpers over xdotool/xprop, and the TSan skip (GTK and WebKit are not built for it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/app_state.h"
#include "morvix/process.h"
#include "run_tool.h"
#include "scoped_env.h"
#include "shell/shell.h"
#include "wait.h"

namespace morvix::shell::testing {

using ::morvix::testing::eventually;

// Output of a command line (trimmed of the final newline); empty when it failed.
inline std::string run_text(std::vector<std::string> argv) {
  auto r = ::morvix::testing::run_piped(std::move(argv));
  if (!r || !r->status.success()) return {};
  std::string s = r->out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Window properties as xprop prints them.
inline std::string xprop(const std::string& window, const std::string& property) {
  return run_text({"xprop", "-id", window, property});
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a window is on the screen and its inner size, as xwininfo reports them.
inline Rect window_rect(const std::string& window) {
  std::string info = run_text({"xwininfo", "-id", window});
  auto field = [&](const char* name) {
    auto at = info.find(name);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(name));
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"),
          field("Height:")};
}

inline void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  (void)run_text(std::move(args));
}

// A page's load, from the spawn of its web process: half a second on a quiet machine, over 30 s
// on two cores of a loaded one. The bound only tells a load that never ends from a slow one.
inline constexpr int kPageLoadMs = 60000;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTK's settings (the file chooser's among them) stay in memory: no session bus here.
    ::setenv("GSETTINGS_BACKEND", "memory", 0);
    Options o;
    o.on_last_window = [this] { last_window_gone = true; };
    auto s = Shell::start(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    shell = std::move(*s);
    ASSERT_TRUE(shell->run_until([&] { return shell->page_loaded("main"); }, kPageLoadMs))
        << "main page did not load";
  }

  // Runs the loop for `ms`, letting the X server, the WM and the web process catch up.
  void pump(int ms) {
    shell->run_until([] { return false; }, ms);
  }
  std::string eval(const std::string& body) {
    auto r = shell->eval("main", body);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::string();
  }
  // The X id of a window of ours, as xdotool and xprop spell it.
  std::string xid(const char* label) {
    auto id = shell->app()->native_handle(label);
    return id ? std::to_string(*id) : std::string();
  }

  commands::testing::DataFolder data;
  std::unique_ptr<Shell> shell;
  bool last_window_gone = false;
};

}  // namespace morvix::shell::testing
