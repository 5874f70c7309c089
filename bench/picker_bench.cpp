// The picker overlay from the record setup's call to a page that takes input, step by step (the
// still's grab, its JPEG, the window list, the overlay window mapped, its page set up), beside
// ffmpeg's own grabber writing the same monitor as a JPEG of the same width, alternately.
// Run inside scripts/test-env: `scripts/test-env build/bench/picker_bench [pairs]`.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "morvix/capture/lists.h"
#include "morvix/platform/windows.h"
#include "morvix/process.h"
#include "morvix/screenshot.h"
#include "shell/shell.h"

namespace {

using Clock = std::chrono::steady_clock;

// Starts the real shell, then in each round times the grab, the JPEG and the window list called
// directly, a whole opening asked for by the main page's script, and an ffmpeg child as the peer.
// Processor time is read in three ways: this process's clock, all threads included, for the direct
// steps, the process tree for the opening, and the reaped children for the peer. Each round closes
// the picker before the peer starts, and the medians are printed after the last round.
double own_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Both vectors grow together, but their medians are taken apart and may come from different
// rounds.
struct Sample {
  std::vector<double> wall, cpu;
  void add(double w, double c) {
    wall.push_back(w);
    cpu.push_back(c);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace morvix;
  // Text that is not a number gives 0 and so 3 runs; no argument gives 5.
  const int pairs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
  ::setenv("GSETTINGS_BACKEND", "memory", 0);
  // A writable array, because mkdtemp puts the chosen name in place of the X's.
  char data_tmpl[] = "/tmp/morvix-picker-bench-XXXXXX";
  if (!mkdtemp(data_tmpl)) return 1;
  ::setenv("LOCALAPPDATA", data_tmpl, 1);
  const char* display = std::getenv("DISPLAY");
  if (!display) {
    std::fprintf(stderr, "picker_bench: no DISPLAY (run it inside scripts/test-env)\n");
    return 1;
  }
  const std::string load_before = bench::load_average();

  auto shell = shell::Shell::start({});
  if (!shell) {
    std::fprintf(stderr, "picker_bench: %s\n", shell.error().message().c_str());
    return 1;
  }
  (*shell)->run_until([&] { return (*shell)->page_loaded("main"); }, 30000);
  auto& s = **shell;
  const auto monitors = capture::list_monitors();
  if (monitors.empty()) return 1;
  const capture::MonitorEntry m = monitors.front();
  auto windows = platform::make_x11_window_provider();
  auto app = s.app();

  const std::string jpeg = std::string(data_tmpl) + "/peer.jpg";
  // The monitor's offset goes after the display name, and -2 keeps the shape with an even height:
  // 2560x1440 becomes 1280x720. With -y each round overwrites the last round's picture.
  const std::vector<std::string> peer_argv = {
      "ffmpeg",      "-v",
      "error",       "-y",
      "-f",          "x11grab",
      "-video_size", std::to_string(m.width) + "x" + std::to_string(m.height),
      "-i",          std::string(display) + "+" + std::to_string(m.x) + "," + std::to_string(m.y),
      "-frames:v",   "1",
      "-vf",         "scale=1280:-2",
      "-q:v",        "5",
      jpeg};

  Sample grab, encode, list, mapped, ready, shown, peer;
  for (int i = 0; i < pairs; ++i) {
    // Ours, step by step on this thread.
    auto t = Clock::now();
    double c = own_cpu_ms();
    auto image = screenshot::grab_screen_rect(m.x, m.y, m.width, m.height);
    grab.add(bench::ms_since(t), own_cpu_ms() - c);
    if (!image) return 1;
    t = Clock::now();
    c = own_cpu_ms();
    auto encoded = screenshot::encode_jpeg(*image, 1280);
    encode.add(bench::ms_since(t), own_cpu_ms() - c);
    t = Clock::now();
    c = own_cpu_ms();
    auto listed = capture::collect_windows();
    list.add(bench::ms_since(t), own_cpu_ms() - c);

    // The whole opening, as the record setup makes it.
    const double cpu0 = bench::tree_cpu_ms(getpid());
    t = Clock::now();
    (void)s.eval("main", "morvixShell.invoke('open_picker', {mode: 'region', monitor: ''}); return 0;");
    // Stays -1 until a poll first finds the window visible, so the figure is as fine as the
    // polling.
    double map_ms = -1;
    bool up = s.run_until(
        [&] {
          // Tested before the page, so that the mapping is timed while the page is still loading.
          if (map_ms < 0) {
            if (auto id = app->native_handle("picker"); id && windows->is_visible(*id))
              map_ms = bench::ms_since(t);
          }
          if (!s.page_loaded("picker")) return false;
          auto h = s.eval("picker", "return document.getElementById('hint').textContent", 2000);
          // The result arrives as JSON text, hence the quotes inside the literals. The page counts
          // as set up once its hint is neither the "preparing" text nor empty.
          return h && *h != "\"正在准备…\"" && *h != "\"\"";
        },
        30000);
    const double ready_ms = bench::ms_since(t);
    const double open_cpu = bench::tree_cpu_ms(getpid()) - cpu0;
    if (!up) {
      std::fprintf(stderr, "picker_bench: the overlay did not come up\n");
      return 1;
    }
    // The still may come after the page takes input: drawn once its image has loaded.
    const bool drawn = s.run_until(
        [&] {
          auto l =
              s.eval("picker", "return document.getElementById('shot').classList.contains('loaded')", 2000);
          // A boolean comes back as a bare true, without the quotes a string has.
          return l && *l == "true";
        },
        30000);
    // Counted from the same start as ready_ms: 180 ms to ready and 240 ms to the still mean 60 ms
    // between them.
    const double still_ms = bench::ms_since(t);
    const double still_cpu = bench::tree_cpu_ms(getpid()) - cpu0;
    if (!drawn) {
      std::fprintf(stderr, "picker_bench: the overlay never drew its still\n");
      return 1;
    }
    // The 0 only fills the place; the table prints a dash for this row's processor time.
    mapped.add(map_ms, 0);
    ready.add(ready_ms, open_cpu);
    shown.add(still_ms, still_cpu);
    (void)s.eval("picker", "morvixShell.invoke('picker_cancel'); return 0;");
    // The window must be gone before the next round, or that round would find the old overlay
    // already up.
    s.run_until([&] { return !app->has_window("picker"); }, 10000);
    // The condition is never true, so this just keeps the event loop running for a short pause
    // before the peer starts.
    s.run_until([] { return false; }, 300);

    // The peer: ffmpeg's grabber, one still of the same monitor as a JPEG 1280 wide.
    rusage before{}, after{};
    // RUSAGE_CHILDREN covers only children already waited for, so the second reading has to follow
    // wait(). The difference is what this ffmpeg used.
    getrusage(RUSAGE_CHILDREN, &before);
    t = Clock::now();
    process::SpawnOptions o;
    o.argv = peer_argv;
    auto child = process::Child::spawn(o);
    if (!child) return 1;
    auto st = child->wait();
    const double peer_ms = bench::ms_since(t);
    getrusage(RUSAGE_CHILDREN, &after);
    auto cpu = [](const rusage& r) {
      return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
    };
    // A failed ffmpeg ends the bench, so its short time cannot enter the medians.
    if (!st || !st->success()) return 1;
    peer.add(peer_ms, cpu(after) - cpu(before));
  }

  std::printf("picker_bench: %d runs each, alternated; monitor %ux%u; load average before %s, after %s\n",
              pairs, m.width, m.height, load_before.c_str(), bench::load_average().c_str());
  std::printf("%-34s %10s %10s\n", "step (medians)", "wall ms", "cpu ms");
  auto row = [](const char* name, const Sample& x) {
    std::printf("%-34s %10.1f %10.1f\n", name, bench::median(x.wall), bench::median(x.cpu));
  };
  row("grab (ours)", grab);
  row("JPEG 1280 wide (ours)", encode);
  row("window list (ours)", list);
  std::printf("%-34s %10.1f %10s\n", "call -> overlay window mapped", bench::median(mapped.wall), "-");
  row("call -> page set up (whole tree)", ready);
  row("call -> still drawn (whole tree)", shown);
  row("peer: ffmpeg x11grab -> JPEG", peer);
  // The window list is left out, since the peer does nothing like it.
  const double ours_still = bench::median(grab.wall) + bench::median(encode.wall);
  std::printf(
      "ratio grab+JPEG ours/peer: wall %.2f, cpu %.2f\n", ours_still / bench::median(peer.wall),
      (bench::median(grab.cpu) + bench::median(encode.cpu)) / std::max(0.001, bench::median(peer.cpu)));
  std::printf("peer command line:");
  for (const auto& a : peer_argv) std::printf(" %s", a.c_str());
  std::printf("\n");
  // _exit neither flushes stdio nor runs destructors, so the table must be flushed first.
  std::fflush(stdout);
  ::_exit(0);
}
