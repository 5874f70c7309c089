// Start-up of the program to the first picture of its main window, beside a bare WebKitGTK window
// (this binary with --peer: a GtkWindow whose web view loads a one-colour page) started the same
// way, alternately. Each run is a fresh process: spawn → window mapped → first frame that is not
// blank (not all black or the window's background). Damage events on the window say when to
// look. After the last run of the program, the memory of its process tree (RSS and PSS from
// /proc/PID/smaps_rollup) once it has gone quiet. With --marks, the program's own start-up steps
// (MORVIX_STARTUP_MARKS: toolkit, web context, page load, the page's performance timings) are
// printed beside the first picture, as medians from the spawn.
// Run inside scripts/test-env: `taskset -c 0,1 scripts/test-env build/bench/startup_bench [pairs]
// [--app PATH] [--variant VAR=VALUE | --variant-app PATH] [--marks]`; --variant-app alternates
// another build of the program (e.g. the one before a change) as the third contender.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "morvix/process.h"

// clang-format off
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
// clang-format on

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPeerTitle = "Morvix startup peer";
constexpr uint32_t kBackground = 0x0b0f14;  // the program's window and web view background

// The peer: what any WebKitGTK program pays before its page is on screen.
int run_peer() {
  gtk_init(nullptr, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), kPeerTitle);
  gtk_window_set_default_size(GTK_WINDOW(win), 1440, 900);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #0b0f14; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  GdkRGBA bg;
  gdk_rgba_parse(&bg, "#0b0f14");
  webkit_web_view_set_background_color(view, &bg);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show_all(win);
  webkit_web_view_load_html(view, "<!doctype html><body style='margin:0;background:#131a23'></body>",
                            "about:blank");
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

std::map<std::string, double> smaps_rollup_mib(pid_t pid) {
  std::map<std::string, double> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double kb = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    if (l >> key >> kb && key.back() == ':') out[key.substr(0, key.size() - 1)] = kb / 1024.0;
  }
  return out;
}

// The client window titled `title`, a child of the root or of a window manager's frame.
Window find_window(Display* d, const std::string& title) {
  std::vector<std::pair<Window, int>> todo = {{DefaultRootWindow(d), 0}};
  while (!todo.empty()) {
    auto [w, depth] = todo.back();
    todo.pop_back();
    char* name = nullptr;
    if (depth > 0 && XFetchName(d, w, &name) && name) {
      const bool match = title == name;
      XFree(name);
      if (match) return w;
    }
    if (depth >= 3) continue;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) todo.emplace_back(children[i], depth + 1);
      if (children) XFree(children);
    }
  }
  return 0;
}

int x_error(Display*, XErrorEvent*) { return 0; }

// True when more than 0.5 % of the window's pixels are neither black nor the background.
bool drawn(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!img) return false;
  size_t other = 0;
  for (int y = 0; y < img->height; y += 2) {
    for (int x = 0; x < img->width; x += 2) {
      const uint32_t p = uint32_t(XGetPixel(img, x, y)) & 0xffffff;
      if (p != 0 && p != kBackground) ++other;
    }
  }
  const size_t looked = size_t((img->width + 1) / 2) * size_t((img->height + 1) / 2);
  XDestroyImage(img);
  return other * 200 > looked;
}

struct Run {
  double mapped_ms = -1, drawn_ms = -1, cpu_ms = 0;
  std::string cpu_by_process;                         // "name ms, ..." at the first picture
  std::vector<std::pair<std::string, double>> marks;  // the program's start-up marks, ms from the spawn
};

constexpr std::string_view kMarkPrefix = "morvix-startup ";
constexpr std::string_view kLastMark = "main-page-drawn";

// "morvix-startup NAME NS" lines, NS on the monotonic clock that steady_clock reads.
std::vector<std::pair<std::string, double>> parse_marks(const std::string& text, Clock::time_point t0) {
  std::vector<std::pair<std::string, double>> out;
  const auto t0_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(kMarkPrefix)) continue;
    std::istringstream l(line.substr(kMarkPrefix.size()));
    std::string name;
    long long ns = 0;
    if (l >> name >> ns) out.emplace_back(name, double(ns - t0_ns) / 1e6);
  }
  return out;
}

// Starts `argv`, waits for its window titled `title` to be mapped and drawn; the child is left
// running for the caller to end.
std::optional<morvix::process::Child> measure(
    Display* d, const std::vector<std::string>& argv, const std::string& title, Run& run,
    const std::vector<std::pair<std::string, std::string>>& env = {}, bool marks = false) {
  morvix::process::SpawnOptions o;
  o.argv = argv;
  o.env = env;
  if (marks) {
    o.env.emplace_back("MORVIX_STARTUP_MARKS", "1");
    o.err = morvix::process::Stdio::Pipe;
  }
  const auto t0 = Clock::now();
  auto child = morvix::process::Child::spawn(o);
  if (!child) return std::nullopt;
  const pid_t pid = child->pid();
  Window w = 0;
  Damage damage = 0;
  int damage_event = 0, damage_error = 0;
  XDamageQueryExtension(d, &damage_event, &damage_error);
  const auto deadline = t0 + std::chrono::seconds(60);
  auto next_look = Clock::now();
  while (Clock::now() < deadline) {
    if (!w) {
      w = find_window(d, title);
      if (w) {
        XSelectInput(d, w, StructureNotifyMask);
        damage = XDamageCreate(d, w, XDamageReportNonEmpty);
        XSync(d, False);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
    }
    if (run.mapped_ms < 0) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) run.mapped_ms = bench::ms_since(t0);
    }
    bool look = Clock::now() >= next_look;
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == damage_event + XDamageNotify) look = true;
    }
    if (look && run.mapped_ms >= 0) {
      XDamageSubtract(d, damage, None, None);
      if (drawn(d, w)) {
        run.drawn_ms = bench::ms_since(t0);
        run.cpu_ms = bench::tree_cpu_ms(pid);
        for (pid_t p : bench::tree_of(pid)) {
          char part[96];
          std::snprintf(part, sizeof part, "%s%s %.0f", run.cpu_by_process.empty() ? "" : ", ",
                        comm_of(p).c_str(), bench::cpu_ms(p));
          run.cpu_by_process += part;
        }
        break;
      }
      next_look = Clock::now() + std::chrono::milliseconds(100);
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, 10);
  }
  if (damage) XDamageDestroy(d, damage);
  XSync(d, False);
  if (run.drawn_ms < 0) return std::nullopt;
  if (marks) {
    // The page's timings come once it has drawn a frame after its load event.
    const std::string last = std::string(kMarkPrefix) + std::string(kLastMark) + " ";
    while (Clock::now() < deadline && child->stderr_text().find(last) == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run.marks = parse_marks(child->stderr_text(), t0);
  }
  return std::move(*child);
}

// The child and everything below it, by pid.
void end_tree(morvix::process::Child& child) {
  const std::vector<pid_t> tree = bench::tree_of(child.pid());
  for (pid_t p : tree) kill(p, SIGTERM);
  (void)child.wait();
  for (pid_t p : tree) {
    for (int i = 0; i < 200 && kill(p, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(p, SIGKILL);
  }
}

// Waits until the tree has used under 20 ms of processor time in half a second (at most 20 s).
void wait_quiet(pid_t pid) {
  double before = bench::tree_cpu_ms(pid);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = bench::tree_cpu_ms(pid);
    if (now - before < 20) return;
    before = now;
  }
}

void print_memory(pid_t pid) {
  std::printf("memory of the program's tree once quiet (MiB):\n");
  std::printf("  %-8s %-22s %9s %9s %9s %9s %9s\n", "pid", "process", "RSS", "PSS", "PSS anon", "PSS file",
              "PSS shmem");
  double rss = 0, pss = 0;
  for (pid_t p : bench::tree_of(pid)) {
    auto m = smaps_rollup_mib(p);
    std::printf("  %-8d %-22s %9.1f %9.1f %9.1f %9.1f %9.1f\n", p, comm_of(p).c_str(), m["Rss"], m["Pss"],
                m["Pss_Anon"], m["Pss_File"], m["Pss_Shmem"]);
    rss += m["Rss"];
    pss += m["Pss"];
  }
  std::printf("  %-31s %9.1f %9.1f\n", "whole tree", rss, pss);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) return run_peer();
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The program measured: build/app/morvix beside this bench, or the one --app names.
  std::string app = (self.parent_path().parent_path() / "app/morvix").string();
  int pairs = 5;
  // A third contender, alternated with the two: the program with one more environment variable,
  // or another build of it.
  std::optional<std::pair<std::string, std::string>> variant;
  std::string variant_app;
  bool marks = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--marks") == 0) {
      marks = true;
      continue;
    }
    if (std::strcmp(argv[i], "--app") == 0 && i + 1 < argc) {
      app = argv[++i];
    } else if (std::strcmp(argv[i], "--variant-app") == 0 && i + 1 < argc) {
      variant_app = argv[++i];
    } else if (std::strcmp(argv[i], "--variant") == 0 && i + 1 < argc) {
      const std::string v = argv[++i];
      const auto eq = v.find('=');
      if (eq == std::string::npos) return 2;
      variant = std::make_pair(v.substr(0, eq), v.substr(eq + 1));
    } else {
      pairs = std::max(3, std::atoi(argv[i]));
    }
  }
  const char* display = std::getenv("DISPLAY");
  if (!display) {
    std::fprintf(stderr, "startup_bench: no DISPLAY (run it inside scripts/test-env)\n");
    return 1;
  }
  char data_tmpl[] = "/tmp/morvix-startup-bench-XXXXXX";
  if (!mkdtemp(data_tmpl)) return 1;
  ::setenv("LOCALAPPDATA", data_tmpl, 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 0);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  XSetErrorHandler(x_error);
  const std::string load_before = bench::load_average();

  const std::vector<std::string> ours_argv = {app};
  const bool has_variant = variant || !variant_app.empty();
  const std::vector<std::string> variant_argv = {variant_app.empty() ? app : variant_app};
  std::vector<std::pair<std::string, std::string>> variant_env;
  if (variant) variant_env.push_back(*variant);
  const std::vector<std::string> peer_argv = {self.string(), "--peer"};
  std::vector<double> ours_map, ours_drawn, ours_cpu, peer_map, peer_drawn, peer_cpu;
  std::string ours_split, peer_split, variant_split;
  std::vector<double> variant_map, variant_drawn, variant_cpu;
  // Each mark of ours over the runs, in the order of the first run.
  std::vector<std::pair<std::string, std::vector<double>>> ours_marks;
  // One run of each first, not counted: the files they read are in the page cache afterwards.
  for (int i = -1; i < pairs; ++i) {
    Run ours, peer;
    auto child = measure(d, ours_argv, "Morvix", ours, {}, marks);
    if (!child) {
      std::fprintf(stderr, "startup_bench: the program's window was never drawn\n");
      return 1;
    }
    if (i == pairs - 1) {
      wait_quiet(child->pid());
      print_memory(child->pid());
    }
    end_tree(*child);
    Run other;
    if (has_variant) {
      child = measure(d, variant_argv, "Morvix", other, variant_env);
      if (!child) {
        std::fprintf(stderr, "startup_bench: the variant's window was never drawn\n");
        return 1;
      }
      end_tree(*child);
    }
    child = measure(d, peer_argv, kPeerTitle, peer);
    if (!child) {
      std::fprintf(stderr, "startup_bench: the peer's window was never drawn\n");
      return 1;
    }
    end_tree(*child);
    if (i < 0) continue;
    ours_split = ours.cpu_by_process;
    for (const auto& [name, ms] : ours.marks) {
      auto it =
          std::find_if(ours_marks.begin(), ours_marks.end(), [&](const auto& m) { return m.first == name; });
      if (it == ours_marks.end()) it = ours_marks.insert(ours_marks.end(), {name, {}});
      it->second.push_back(ms);
    }
    if (has_variant) {
      variant_split = other.cpu_by_process;
      variant_map.push_back(other.mapped_ms);
      variant_drawn.push_back(other.drawn_ms);
      variant_cpu.push_back(other.cpu_ms);
    }
    peer_split = peer.cpu_by_process;
    ours_map.push_back(ours.mapped_ms);
    ours_drawn.push_back(ours.drawn_ms);
    ours_cpu.push_back(ours.cpu_ms);
    peer_map.push_back(peer.mapped_ms);
    peer_drawn.push_back(peer.drawn_ms);
    peer_cpu.push_back(peer.cpu_ms);
  }
  std::printf("startup_bench: %d runs each, alternated; load average before %s, after %s\n", pairs,
              load_before.c_str(), bench::load_average().c_str());
  std::printf("%-36s %12s %12s %16s\n", "medians", "mapped ms", "drawn ms", "cpu ms to drawn");
  std::printf("ours: %s\n", app.c_str());
  std::printf("%-36s %12.1f %12.1f %16.1f\n", "ours", bench::median(ours_map), bench::median(ours_drawn),
              bench::median(ours_cpu));
  if (has_variant) {
    const std::string name =
        variant ? "ours with " + variant->first + "=" + variant->second : "variant (build below)";
    std::printf("%-36s %12.1f %12.1f %16.1f\n", name.c_str(), bench::median(variant_map),
                bench::median(variant_drawn), bench::median(variant_cpu));
    if (!variant) std::printf("  variant: %s\n", variant_app.c_str());
    std::printf("  its cpu ms by process, last run: %s\n", variant_split.c_str());
  }
  std::printf("%-36s %12.1f %12.1f %16.1f\n", "peer (bare WebKitGTK window)", bench::median(peer_map),
              bench::median(peer_drawn), bench::median(peer_cpu));
  std::printf("ratio ours/peer to the first picture: wall %.2f, cpu %.2f\n",
              bench::median(ours_drawn) / bench::median(peer_drawn),
              bench::median(ours_cpu) / std::max(1.0, bench::median(peer_cpu)));
  std::printf("peer command line: %s --peer\n", self.c_str());
  std::printf("cpu ms by process at the first picture, last run: ours %s; peer %s\n", ours_split.c_str(),
              peer_split.c_str());
  if (marks) {
    std::vector<std::pair<double, std::string>> rows = {
        {bench::median(ours_drawn), "first picture (X damage)"},
        {bench::median(ours_map), "window mapped (X)"}};
    for (const auto& [name, values] : ours_marks) rows.emplace_back(bench::median(values), name);
    std::sort(rows.begin(), rows.end());
    std::printf("ours, start-up steps (median ms from the spawn):\n");
    for (const auto& [ms, name] : rows) std::printf("  %9.1f  %s\n", ms, name.c_str());
  }
  std::printf("ours, each run (drawn ms):");
  for (double v : ours_drawn) std::printf(" %.0f", v);
  if (has_variant) {
    std::printf("\nvariant, each run (drawn ms):");
    for (double v : variant_drawn) std::printf(" %.0f", v);
  }
  std::printf("\npeer, each run (drawn ms):");
  for (double v : peer_drawn) std::printf(" %.0f", v);
  std::printf("\n");
  return 0;
}
