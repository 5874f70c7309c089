// Opening a take in the editor: `prepare_preview` (which makes the proxy) and a ranged read of the
// proxy's middle through the scheme from the main page; wall time, processor time and the peak
// memory of the program and of its web process. Its peer is the proxy's ffmpeg
// command alone on the same take, alternately. Takes are made by morvix-fixture-take.
// Run inside scripts/test-env: `scripts/test-env build/bench/preview_open_bench [pairs] [minutes...]`.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "commands/locations.h"
#include "morvix/process.h"
#include "morvix/render/preview_proxy.h"
#include "morvix/timeline/take_folder.h"
#include "shell/bridge.h"
#include "shell/shell.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measures one opening across the program and its web processes by reading counters from /proc.
// For each take length main has a take made, then in each round removes the proxy, resets the
// memory peaks, notes the processor times and runs a script in the main page that makes the proxy
// and reads from it. The script then runs again with the proxy in place, and the proxy's ffmpeg
// command runs alone as the peer. Baselines must be taken before the script starts, as the results
// are differences from them.
std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// The web processes among our children.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  // The kernel keeps 15 characters of a process name, hence the shortened spelling below.
  for (pid_t c : bench::children_of(getpid()))
    if (comm_of(c).starts_with("WebKitWebProces")) out.push_back(c);
  return out;
}

// The field is given with its colon, and atof skips the blanks and stops at the unit: "VmHWM:
// 2048 kB" gives 2048. A process that has ended gives 0.
double status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::atof(line.c_str() + std::strlen(field));
  return 0;
}

void reset_peak(pid_t pid) {
  // Writing 5 sets the peak (VmHWM) back to the present resident size, so each round's peak is its
  // own. It frees no memory.
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

double cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The name in parentheses may itself hold blanks or parentheses, so the reading starts two
  // characters after the last one, at field 3.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0, cutime = 0, cstime = 0;
  // Fields 16 and 17 are the times of children already waited for, which is how an ffmpeg run by
  // the program enters its figure once reaped.
  for (int i = 3; i <= 17 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
    if (i == 16) cutime = std::stoul(field);
    if (i == 17) cstime = std::stoul(field);
  }
  // From clock ticks to milliseconds: at 100 ticks a second, 25 ticks are 250 ms.
  return 1000.0 * double(utime + stime + cutime + cstime) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace morvix;
  const int pairs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 3;
  std::vector<int> minutes;
  for (int i = 2; i < argc; ++i) minutes.push_back(std::atoi(argv[i]));
  if (minutes.empty()) minutes = {1, 10, 60};
  ::setenv("GSETTINGS_BACKEND", "memory", 0);
  char data_tmpl[] = "/tmp/morvix-open-bench-XXXXXX";
  if (!mkdtemp(data_tmpl)) return 1;
  ::setenv("LOCALAPPDATA", data_tmpl, 1);
  // Two levels up from the program: from build/bench/preview_open_bench to build, where tools/ is
  // looked for.
  const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  const std::string load_before = bench::load_average();

  auto started = shell::Shell::start({});
  if (!started) {
    std::fprintf(stderr, "preview_open_bench: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& s = **started;
  s.run_until([&] { return s.page_loaded("main"); }, 30000);
  const fs::path ffmpeg = commands::resolve_ffmpeg();

  std::printf("preview_open_bench: %d runs each, alternated with the peer\n", pairs);
  std::printf("%-8s %-22s %10s %10s %12s %12s\n", "take", "what (medians)", "wall ms", "cpu ms", "app MiB",
              "web MiB");
  std::vector<std::string> peer_line;
  for (int m : minutes) {
    const fs::path folder = commands::projects_dir() / std::to_string(1700000000 + m);
    process::SpawnOptions make;
    make.argv = {(exe / "tools" / "morvix-fixture-take").string(), "--seconds", std::to_string(m * 60),
                 "--camera", folder.string()};
    auto maker = process::Child::spawn(make);
    if (!maker || !maker->wait() || !fs::exists(folder / "capture.mp4")) {
      std::fprintf(stderr, "preview_open_bench: could not make a %d min take\n", m);
      return 1;
    }
    const fs::path source = folder / "capture.mp4";
    // Made anew for each take length, so medians never mix lengths.
    std::vector<double> open_wall, open_cpu, open_app, open_web, again_wall, peer_wall, peer_cpu;
    for (int i = 0; i < pairs; ++i) {
      // Ours: from no proxy to the middle of the proxy read through the scheme.
      fs::remove(timeline::take::preview_path(source));
      for (pid_t w : web_processes()) reset_peak(w);
      reset_peak(getpid());
      const double cpu0 = cpu_ms(getpid());
      std::vector<double> web_cpu0;
      for (pid_t w : web_processes()) web_cpu0.push_back(cpu_ms(w));
      // The one-byte request is there for its Content-Range: "bytes 0-0/5000000" gives the size
      // 5000000, so the second asks for 1 MiB from 2500000 to 3548575. Awaiting arrayBuffer() puts
      // the transfer itself into the measured time.
      const std::string open =
          "const info = await morvixShell.invoke('prepare_preview', {source: " +
          shell::js_string_literal(source.string()) +
          "});"
          // A video element cannot take its source from our scheme in this web view (its media
          // player does not load custom schemes): the page reads the middle of the proxy in a range.
          "const head = await fetch(info.proxy_url, {headers: {Range: 'bytes=0-0'}});"
          "const size = Number(head.headers.get('Content-Range').split('/')[1]);"
          "const mid = Math.floor(size / 2);"
          "const part = await fetch(info.proxy_url, {headers: {Range: 'bytes=' + mid + '-' + (mid + (1 << "
          "20) - 1)}});"
          "return (await part.arrayBuffer()).byteLength;";
      auto t = Clock::now();
      auto r = s.eval("main", open, 3600 * 1000);
      if (!r) {
        std::fprintf(stderr, "preview_open_bench: %s\n", r.error().message().c_str());
        return 1;
      }
      open_wall.push_back(bench::ms_since(t));
      double web_cpu = 0, web_peak = 0;
      auto webs = web_processes();
      for (size_t k = 0; k < webs.size(); ++k) {
        // Matched by position with the readings taken before. A web process beyond those counts
        // from 0, with all its time.
        web_cpu += cpu_ms(webs[k]) - (k < web_cpu0.size() ? web_cpu0[k] : 0);
        // A sum of separate peaks, which the processes need not have reached at the same moment.
        web_peak += status_kib(webs[k], "VmHWM:");
      }
      open_cpu.push_back(cpu_ms(getpid()) - cpu0 + web_cpu);
      // The peak of this process alone: memory used by a child ffmpeg is not in it, though its
      // processor time can be in open_cpu.
      open_app.push_back(status_kib(getpid(), "VmHWM:") / 1024);
      open_web.push_back(web_peak / 1024);
      // Again, with the proxy there.
      t = Clock::now();
      (void)s.eval("main", open, 3600 * 1000);
      again_wall.push_back(bench::ms_since(t));

      // The peer: the proxy's own ffmpeg command on the same take.
      const fs::path out = folder / "peer-proxy.mp4";
      // The output has its own name, so the peer leaves the program's proxy alone. The variable
      // outlives the loops because the last command is printed at the end.
      peer_line = render::proxy_ffmpeg_args(ffmpeg, source, out);
      rusage before{}, after{};
      getrusage(RUSAGE_CHILDREN, &before);
      t = Clock::now();
      process::SpawnOptions o;
      o.argv = peer_line;
      auto child = process::Child::spawn(o);
      if (!child || !child->wait()) return 1;
      peer_wall.push_back(bench::ms_since(t));
      // Read after wait(), since a child's times are added only once it is reaped.
      getrusage(RUSAGE_CHILDREN, &after);
      auto cpu = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
      };
      peer_cpu.push_back(cpu(after) - cpu(before));
      fs::remove(out);
    }
    const std::string take = std::to_string(m) + " min";
    std::printf("%-8s %-22s %10.0f %10.0f %12.0f %12.0f\n", take.c_str(), "open (makes proxy)",
                bench::median(open_wall), bench::median(open_cpu), bench::median(open_app),
                bench::median(open_web));
    std::printf("%-8s %-22s %10.0f %10s %12s %12s\n", take.c_str(), "open again", bench::median(again_wall),
                "-", "-", "-");
    std::printf("%-8s %-22s %10.0f %10.0f %12s %12s\n", take.c_str(), "peer: proxy ffmpeg",
                bench::median(peer_wall), bench::median(peer_cpu), "-", "-");
    // Above 1 the opening costs more than ffmpeg alone: 1200 ms against 1000 ms prints 1.20. The
    // floor of 1 ms keeps the processor ratio from dividing by zero.
    std::printf("%-8s ratio open/peer: wall %.2f, cpu %.2f\n", take.c_str(),
                bench::median(open_wall) / bench::median(peer_wall),
                bench::median(open_cpu) / std::max(1.0, bench::median(peer_cpu)));
    // Long takes keep the bench busy for a while; flushing shows each take's rows as soon as they
    // are done, even through a pipe.
    std::fflush(stdout);
  }
  std::printf("load average before %s, after %s\npeer command line:", load_before.c_str(),
              bench::load_average().c_str());
  for (const auto& a : peer_line) std::printf(" %s", a.c_str());
  std::printf("\n");
  std::fflush(stdout);
  ::_exit(0);
}
