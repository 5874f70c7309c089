// The Wayland test desktop's tools (scripts/test-env --wayland) from a test: the painting client,
// the hands that move and press the pointer, the grants that answer the portal's dialog.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "morvix/process.h"
#include "wait.h"

namespace morvix::testing {

inline std::filesystem::path wayland_script(const std::string& name) {
  return std::filesystem::path(MORVIX_FIXTURES).parent_path().parent_path() / "scripts" / name;
}

inline bool on_wayland_desktop() { return std::getenv("MORVIX_TEST_WAYLAND") != nullptr; }

// One line of a child's standard output, read a byte at a time so nothing after it is taken.
inline std::optional<std::string> read_line(process::Child& child) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(child.stdout_fd(), &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Runs one of the desktop's scripts to its end: its standard output, empty when it failed.
inline std::string run_wayland_script(const std::string& name, std::vector<std::string> args) {
  process::SpawnOptions o;
  o.argv = {wayland_script(name).native()};
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  auto r = process::run(o);
  if (!r || !r->status.success()) return {};
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A grant of the monitor or of a window in the permission store: its restore token ("" on failure).
inline std::string grant_monitor() { return run_wayland_script("wayland-grant", {"monitor"}); }
inline std::string grant_window(const std::string& title) {
  return run_wayland_script("wayland-grant", {"window", title});
}
inline void revoke_grant(const std::string& token) { run_wayland_script("wayland-grant", {"revoke", token}); }

// Answers the portal's dialog when it comes ("share" or "cancel"), in the background: the dialog
// comes while the recorder waits for it.
inline Result<process::Child> answer_dialog(const std::string& how) {
  process::SpawnOptions o;
  o.argv = {wayland_script("wayland-grant").native(), "answer", how};
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  return process::Child::spawn(o);
}

// Whether the portal's dialog is on the screen now.
inline bool dialog_shown() {
  process::SpawnOptions o;
  o.argv = {"gdbus",
            "call",
            "--session",
            "-d",
            "org.gnome.Shell",
            "-o",
            "/org/gnome/Shell/Introspect",
            "-m",
            "org.gnome.Shell.Introspect.GetWindows"};
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  auto r = process::run(o);
  return r && r->out.find("xdg-desktop-portal-gnome") != std::string::npos;
}

// Where a Wayland client's picture is on the monitor.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// scripts/wayland-painter: a window that paints its frame counter at every frame of the
// compositor (see the script for the picture). Placed at (x, y), or full screen when x < 0.
class WaylandPainter {
 public:
  WaylandPainter(const std::string& title, int x, int y, int w, int h,
                 const std::filesystem::path& log = {}) {
    process::SpawnOptions o;
    o.argv = {wayland_script("wayland-painter").native(), "--title", title, "--size",
              std::to_string(w) + "x" + std::to_string(h)};
    if (x < 0) {
      o.argv.push_back("--fullscreen");
    } else {
      o.argv.push_back("--at");
      o.argv.push_back(std::to_string(x) + "," + std::to_string(y));
    }
    if (!log.empty()) {
      o.argv.push_back("--log");
      o.argv.push_back(log.native());
    }
    o.out = process::Stdio::Pipe;
    o.err = process::Stdio::Pipe;
    auto c = process::Child::spawn(o);
    if (!c) return;
    child_.emplace(std::move(*c));
    // "ready X Y W H" once the shell has placed it; nothing when it failed.
    if (auto line = read_line(*child_)) {
      std::istringstream in(*line);
      std::string word;
      if (in >> word >> rect_.x >> rect_.y >> rect_.w >> rect_.h && word == "ready") ready_ = true;
    }
  }
  ~WaylandPainter() {
    if (!child_) return;
    child_->signal(SIGTERM);
    (void)child_->wait();
  }
  WaylandPainter(const WaylandPainter&) = delete;
  WaylandPainter& operator=(const WaylandPainter&) = delete;

  bool ready() const { return ready_; }
  const Rect& rect() const { return rect_; }
  std::string errors() const { return child_ ? child_->stderr_text() : "not started"; }

 private:
  std::optional<process::Child> child_;
  Rect rect_;
  bool ready_ = false;
};

// scripts/wayland-input in its interactive form: one RemoteDesktop session for the whole test,
// each operation answered with the moment it reached the compositor.
class WaylandHands {
 public:
  WaylandHands() {
    process::SpawnOptions o;
    o.argv = {wayland_script("wayland-input").native(), "-"};
    o.in = process::Stdio::Pipe;
    o.out = process::Stdio::Pipe;
    o.err = process::Stdio::Pipe;
    auto c = process::Child::spawn(o);
    if (c) child_.emplace(std::move(*c));
  }
  ~WaylandHands() {
    if (!child_) return;
    child_->close_stdin();
    (void)child_->wait();
  }
  WaylandHands(const WaylandHands&) = delete;
  WaylandHands& operator=(const WaylandHands&) = delete;

  // The operation's moment on the steady clock (CLOCK_MONOTONIC, as the script's), or nothing.
  std::optional<std::chrono::steady_clock::time_point> operator()(const std::string& op) {
    if (!child_ || !child_->write_all(op + "\n")) return std::nullopt;
    auto line = read_line(*child_);
    if (!line || line->rfind("ok ", 0) != 0) return std::nullopt;
    const double s = std::strtod(line->c_str() + 3, nullptr);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s)));
  }
  auto move(int x, int y) { return (*this)("move:" + std::to_string(x) + "," + std::to_string(y)); }
  std::string errors() const { return child_ ? child_->stderr_text() : "not started"; }

 private:
  std::optional<process::Child> child_;
};

}  // namespace morvix::testing
