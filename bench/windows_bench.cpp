// The window list's reads with many windows: every fact of all windows asked for together and the
// replies read after, against one question per window per fact (the provider's per-window calls,
// what the list did before), on the same windows in the same run, alternating.
// Run inside scripts/test-env: `build/bench/windows_bench [windows]` (default 200).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "morvix/platform/windows.h"
// X headers last: Xlib defines Status as a macro.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace morvix::platform;

// What the list reads of each window, one call at a time.
size_t per_window(WindowProvider& p) {
  size_t n = 0;
  auto ids = p.enumerate();
  if (!ids) return 0;
  for (WindowId id : *ids) {
    auto title = p.title(id);
    bool shown = p.is_visible(id) && !p.is_tool_window(id);
    auto pid = p.process_id(id);
    auto minimized = p.is_minimized(id);
    auto rect = p.rect(id);
    n += title && shown && pid && minimized && rect ? 1 : 0;
  }
  return n;
}

size_t batched(WindowProvider& p) {
  auto facts = p.describe_windows();
  if (!facts) return 0;
  return size_t(std::count_if(facts->begin(), facts->end(), [](const WindowFacts& f) {
    return f.title && f.pid && f.minimized && f.rect;
  }));
}

template <class F>
double median_ms(F run, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "no DISPLAY (run inside scripts/test-env)\n");
    return 1;
  }
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom net_pid = XInternAtom(d, "_NET_WM_PID", False);
  const long pid = long(getpid());
  for (int i = 0; i < count; ++i) {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10 + i % 40 * 20, 10 + i % 30 * 20, 400, 300, 0,
                                   0, 0x406080);
    const std::string title = "Bench window " + std::to_string(i);
    XChangeProperty(d, w, net_name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    XChangeProperty(d, w, net_pid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(d, w);
  }
  XSync(d, False);
  auto provider = make_x11_window_provider();
  // Until the window manager has taken them all in.
  for (int i = 0; i < 500 && batched(*provider) < size_t(count); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const size_t a = per_window(*provider), b = batched(*provider);
  if (a != b || b < size_t(count)) {
    std::fprintf(stderr, "the two ways disagree: %zu against %zu windows of %d\n", a, b, count);
    return 1;
  }
  const int rounds = 15;
  double old_ms = 0, new_ms = 0;
  for (int i = 0; i < 3; ++i) {  // alternating, so a busy moment falls on both
    old_ms += median_ms([&] { per_window(*provider); }, rounds);
    new_ms += median_ms([&] { batched(*provider); }, rounds);
  }
  old_ms /= 3, new_ms /= 3;
  std::printf("windows: %zu\nper window, one question at a time: %.2f ms\nbatched: %.2f ms\n", b, old_ms,
              new_ms);
  std::printf("ratio per-window / batched: %.1f\n", old_ms / new_ms);
  XCloseDisplay(d);
  return 0;
}
