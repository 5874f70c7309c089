// Helper of bench/recording_bench.sh, which records the same animated screen with our recorder
// and with ffmpeg's own X11 grabber:
//
//   recording_bench paint W H [LOG]     an override-redirect window at 0,0 that shows its frame
//                                       counter as 16 blocks and a moving bar, ~60 times a second;
//                                       LOG gets "counter wall-clock-ns" for every picture shown
//   recording_bench peer-args W H OUT S the grabber's ffmpeg arguments for S seconds, one a line,
//                                       with our live encoder's settings (preset, stamps kept)
//   recording_bench analyze FILE W H [LOG]
//                                       "frames repeated skipped first last" of the counters in FILE;
//                                       with the painter's LOG, then "long missed": of its pictures
//                                       between the first and the last, those it showed for 1.25
//                                       slots or more (a 60 Hz recorder at any phase keeps each), and
//                                       how many of them the file lacks
//   recording_bench watch PID [THREADS] the peak of the summed resident memory (KiB) of PID's
//                                       descendants (not PID itself), sampled every 20 ms until
//                                       PID ends; THREADS gets "name cpu-s count" of their
//                                       threads, summed by thread name (each thread as last read),
//                                       and "rss:name MiB 0" of the processes at the peak
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morvix/capture/live_encoder.h"
#include "morvix/process.h"

// Xlib's macros would hide names above: it comes last.
#include <X11/Xlib.h>

namespace {

constexpr int kBits = 16;

int paint(int w, int h, const char* log_path) {
  std::FILE* log = log_path ? std::fopen(log_path, "w") : nullptr;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  const int s = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(d, s);
  Window win = XCreateWindow(d, RootWindow(d, s), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(d, win);
  Pixmap pm = XCreatePixmap(d, win, w, h, DefaultDepth(d, s));
  GC gc = XCreateGC(d, win, 0, nullptr);
  const int block = w / kBits;
  auto next = std::chrono::steady_clock::now();
  for (uint32_t n = 0;; ++n) {
    XSetForeground(d, gc, 0x202830);
    XFillRectangle(d, pm, gc, 0, 0, w, h);
    XSetForeground(d, gc, WhitePixel(d, s));
    for (int b = 0; b < kBits; ++b)
      if (n & (1u << b)) XFillRectangle(d, pm, gc, b * block, 80, block, 200);
    XSetForeground(d, gc, 0x40c0ff);
    XFillRectangle(d, pm, gc, static_cast<int>((n * 7) % static_cast<uint32_t>(w)), 300, 60, h - 300);
    XCopyArea(d, pm, win, gc, 0, 0, w, h, 0, 0);
    // Shown once the server has drawn it: the log's time is then no earlier than the screen's.
    XSync(d, False);
    if (log) {
      const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
      std::fprintf(log, "%u %lld\n", n, static_cast<long long>(wall));
      std::fflush(log);
    }
    next += std::chrono::microseconds(16'667);
    std::this_thread::sleep_until(next);
  }
}

int peer_args(int w, int h, const char* out, const char* seconds) {
  morvix::media::EncoderArgs a;
  a.output = out;
  a.width = w;
  a.height = h;
  a.fps = 60;
  a.bitrate = 16'000'000;
  a.kind = morvix::media::default_h264_encoder();
  std::vector<std::string> v = morvix::capture::live_encoder_argv(a);
  // Our Matroska input becomes the grabber; the encoder, its preset and the muxer stay ours.
  std::vector<std::string> args;
  const char* display = std::getenv("DISPLAY");
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == "-f" && i + 1 < v.size() && v[i + 1] == "matroska") {
      i += 3;  // "-f" "matroska" "-i" "pipe:0"
      args.insert(args.end(), {"-f", "x11grab", "-draw_mouse", "0", "-framerate", "60", "-video_size",
                               std::to_string(w) + "x" + std::to_string(h), "-t", seconds, "-i",
                               std::string(display ? display : ":0") + "+0,0"});
      continue;
    }
    args.push_back(v[i]);
  }
  for (const auto& s : args) std::printf("%s\n", s.c_str());
  return 0;
}

// Of the painter's pictures from `first` to `last` (counters as a file shows them, 16 bits), those
// shown for 1.25 slots or more by its log, and how many of them are not in `seen`.
std::pair<uint64_t, uint64_t> long_pictures_missed(const char* log_path, long long first, long long last,
                                                   const std::vector<bool>& seen) {
  std::ifstream log(log_path);
  std::vector<std::pair<long long, long long>> shown;  // counter, ns
  long long n = 0, ns = 0;
  while (log >> n >> ns) shown.emplace_back(n, ns);
  const long long span = ((last - first) % 65536 + 65536) % 65536;
  // The latest stretch of the log that starts at the file's first counter and holds the span after it.
  for (size_t i = shown.size(); i-- > 0;) {
    if (shown[i].first % 65536 != first || i + span + 1 >= shown.size()) continue;
    uint64_t long_shown = 0, missed = 0;
    for (size_t k = i; k <= i + span; ++k) {
      if ((shown[k + 1].second - shown[k].second) * 60 < 1'250'000'000ll) continue;
      ++long_shown;
      if (!seen[static_cast<size_t>(shown[k].first % 65536)]) ++missed;
    }
    return {long_shown, missed};
  }
  return {0, 0};
}

int analyze(const char* file, int w, int h, const char* log_path) {
  morvix::process::SpawnOptions o;
  // Each stored frame once: gaps are not filled with copies.
  o.argv = {"ffmpeg",    "-v",          "error", "-i",       file,       "-map", "0:v:0",
            "-fps_mode", "passthrough", "-f",    "rawvideo", "-pix_fmt", "gray", "-"};
  o.out = morvix::process::Stdio::Pipe;
  auto r = morvix::process::run(o);
  if (!r) return 1;
  const size_t frame = size_t(w) * h;
  const int block = w / kBits;
  uint64_t frames = 0, repeated = 0, skipped = 0;
  long long prev = -1, first = -1;
  std::vector<bool> seen(65536, false);
  for (size_t at = 0; at + frame <= r->out.size(); at += frame, ++frames) {
    long long v = 0;
    for (int b = 0; b < kBits; ++b)
      if (static_cast<uint8_t>(r->out[at + size_t(180) * w + size_t(b * block + block / 2)]) > 128)
        v |= 1ll << b;
    if (first < 0) first = v;
    seen[static_cast<size_t>(v)] = true;
    if (prev >= 0 && v == prev) ++repeated;
    if (prev >= 0 && v > prev + 1) ++skipped;
    prev = v;
  }
  std::printf("%llu %llu %llu %lld %lld", (unsigned long long)frames, (unsigned long long)repeated,
              (unsigned long long)skipped, first, prev);
  if (log_path != nullptr && first >= 0) {
    const auto [long_shown, missed] = long_pictures_missed(log_path, first, prev, seen);
    std::printf(" %llu %llu", (unsigned long long)long_shown, (unsigned long long)missed);
  }
  std::printf("\n");
  return 0;
}

// Parent pid of every process, from /proc.
std::map<int, int> parents() {
  std::map<int, int> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name in parentheses may hold blanks: the fields after its closing one are fixed.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  closedir(dir);
  return out;
}

long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      status >> v;
      return v;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// The name and user + system clock ticks of each thread of pid, into `threads` by thread id.
void read_threads(int pid, std::map<int, std::pair<std::string, long>>& threads) {
  const std::string dir_path = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    const int tid = std::atoi(e->d_name);
    if (tid <= 0) continue;
    std::ifstream stat(dir_path + "/" + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    rest >> utime >> stime;
    std::string name = line.substr(open + 1, close - open - 1);
    for (char& c : name)
      if (c == ' ') c = '_';
    threads[tid] = {name, utime + stime};
  }
  closedir(dir);
}

int watch(int root, const char* threads_path) {
  long peak = 0;
  std::map<int, std::pair<std::string, long>> threads;
  std::map<std::string, long> peak_by_process;  // at the peak, KiB by process name
  while (::kill(root, 0) == 0) {
    const auto tree = parents();
    long sum = 0;
    std::map<std::string, long> by_process;
    for (const auto& [pid, ppid] : tree) {
      // A descendant of root: walk up until root or the top.
      for (int p = ppid, hops = 0; p > 1 && hops < 64; ++hops) {
        if (p == root) {
          const long rss = rss_kib(pid);
          sum += rss;
          if (threads_path) {
            read_threads(pid, threads);
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            by_process[name] += rss;
          }
          break;
        }
        auto it = tree.find(p);
        if (it == tree.end()) break;
        p = it->second;
      }
    }
    if (sum > peak) {
      peak = sum;
      peak_by_process = by_process;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("%ld\n", peak);
  if (threads_path) {
    std::map<std::string, std::pair<double, int>> by_name;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& [tid, t] : threads) {
      by_name[t.first].first += static_cast<double>(t.second) / tick;
      ++by_name[t.first].second;
    }
    std::FILE* f = std::fopen(threads_path, "w");
    if (f == nullptr) return 1;
    for (const auto& [name, t] : by_name) std::fprintf(f, "%s %.2f %d\n", name.c_str(), t.first, t.second);
    for (const auto& [name, kib] : peak_by_process)
      std::fprintf(f, "rss:%s %.0f 0\n", name.c_str(), kib / 1024.0);
    std::fclose(f);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "paint" && (argc == 4 || argc == 5))
    return paint(std::atoi(argv[2]), std::atoi(argv[3]), argc == 5 ? argv[4] : nullptr);
  if (mode == "peer-args" && argc == 6)
    return peer_args(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5]);
  if (mode == "watch" && (argc == 3 || argc == 4))
    return watch(std::atoi(argv[2]), argc == 4 ? argv[3] : nullptr);
  if (mode == "analyze" && (argc == 5 || argc == 6))
    return analyze(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argc == 6 ? argv[5] : nullptr);
  std::fputs(
      "usage: recording_bench paint W H [LOG] | peer-args W H OUT SECONDS | analyze FILE W H [LOG] | watch "
      "PID "
      "[THREADS]\n",
      stderr);
  return 2;
}
