// Windows of another process for the desktop tests: the test program starts itself again with
// MORVIX_TEST_WINDOWS set, and that copy maps the windows, prints their ids and holds them until
// its standard input closes. A second process matters: our own windows never show in the lists.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wait.h"

extern char** environ;

namespace morvix::testing {

// A spec crosses to the copy as one line of text, "x y width height rgb title", so writer and
// reader must keep that order. rgb becomes the window's background pixel as it stands.
struct WindowSpec {
  std::string title;  // raw bytes, blanks kept
  int x = 100, y = 100;
  unsigned width = 400, height = 300;
  unsigned long rgb = 0xff0000;
};

// Hex keeps a title with blanks or newlines in one word of the spec line: "a b" travels as 612062.
// The unsigned char matters, since a signed byte from 0x80 up would index before the table.
inline std::string hex_encode(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}
inline std::string hex_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out += char(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

// The copy that holds the windows. Runs before main() when the variable is set.
inline void hold_windows(const char* spec_text) {
  Display* d = XOpenDisplay(nullptr);
  // Without a display the copy leaves before printing, so the parent reads end of file and ok() is
  // false.
  if (d == nullptr) _exit(3);
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  std::istringstream in(spec_text);
  std::string line;
  std::vector<Window> made;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    WindowSpec s;
    std::string title_hex;
    f >> s.x >> s.y >> s.width >> s.height >> s.rgb >> title_hex;
    s.title = hex_decode(title_hex);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), s.x, s.y, s.width, s.height, 0, 0, s.rgb);
    XSizeHints hints{};
    // Marks place and size as the user's choice, which window managers usually honour instead of
    // placing the window themselves.
    hints.flags = USPosition | USSize;
    hints.x = s.x;
    hints.y = s.y;
    hints.width = int(s.width);
    hints.height = int(s.height);
    XSetWMNormalHints(d, w, &hints);
    XChangeProperty(d, w, net_wm_name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(s.title.data()), int(s.title.size()));
    // Xlib reads format 32 data as an array of long, even where long has 64 bits, so a pid_t would
    // be too short here.
    const long pid = getpid();
    XChangeProperty(d, w, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    // Selected before mapping; otherwise MapNotify could be missed and the wait below would not
    // end.
    XSelectInput(d, w, StructureNotifyMask);
    XMapWindow(d, w);
    made.push_back(w);
  }
  // Wait until every window is mapped (by the window manager, when there is one).
  for (Window w : made) {
    XEvent ev;
    do XWindowEvent(d, w, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
  }
  XSync(d, False);
  for (Window w : made) std::printf("%lu ", w);
  std::printf("\n");
  // Output to a pipe is fully buffered: without the flush the parent would wait for the line while
  // this copy waits for its input to close.
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  XCloseDisplay(d);
  _exit(0);
}

inline const bool kWindowHolderHook = [] {
  if (const char* spec = std::getenv("MORVIX_TEST_WINDOWS")) hold_windows(spec);
  return true;
}();

// Owns the copy and the pipe that keeps it alive. The constructor returns once the id line or end
// of file arrives; the destructor closes the pipe first, since waiting first would block on a copy
// that is still reading.
class WindowHolder {
 public:
  explicit WindowHolder(const std::vector<WindowSpec>& specs) {
    std::string spec;
    for (const auto& s : specs)
      spec += std::to_string(s.x) + " " + std::to_string(s.y) + " " + std::to_string(s.width) + " " +
              std::to_string(s.height) + " " + std::to_string(s.rgb) + " " + hex_encode(s.title) + "\n";
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("MORVIX_TEST_WINDOWS=" + spec);
    // Pointers are taken after the last push_back, because growing the vector moves the strings.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    // The copy must not hold the write end of its own input, or it would never see it close.
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    if (posix_spawn(&pid_, exe, &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    // With this end still open here, the read loop below would hang if the copy died before its
    // newline.
    close(from_child[1]);
    stdin_ = to_child[1];
    std::string line;
    char c;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    close(from_child[0]);
    std::istringstream ids(line);
    unsigned long id;
    while (ids >> id) windows_.push_back(id);
  }
  ~WindowHolder() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  WindowHolder(const WindowHolder&) = delete;
  WindowHolder& operator=(const WindowHolder&) = delete;

  bool ok() const { return pid_ > 0 && !windows_.empty(); }
  pid_t pid() const { return pid_; }
  const std::vector<unsigned long>& windows() const { return windows_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::vector<unsigned long> windows_;
};

inline std::string exe_base_name() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, size_t(n));
  return p.substr(p.find_last_of('/') + 1);
}

}  // namespace morvix::testing

// GTEST_FAIL returns from the calling function, so this belongs in a function returning void, such
// as a test body. The test then fails rather than being skipped.
#define MORVIX_REQUIRE_DISPLAY()                                         \
  do {                                                                   \
    if (std::getenv("DISPLAY") == nullptr) GTEST_FAIL() << "no DISPLAY"; \
  } while (0)
