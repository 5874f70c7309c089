// The library of many long takes: list_projects through the real dispatcher (lengths kept beside
// the takes, read on the blocking pool) against its peer, the listing as it was before lengths
// were kept (every take's whole events document read and parsed for its last sample), on the same
// folders, alternately, medians. Also how long the dispatching thread (the window's, in the
// program) is held by the call.
//
//   build/bench/library_bench [takes=100] [pairs=5] [max_minutes=60] [data_dir]
//
// Takes last 1, 2, ... max_minutes minutes in turn, cursor samples at 120 Hz (an hour's document
// is 29 MB); with data_dir the takes made there are kept and used again.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "commands/dispatcher.h"
#include "commands/headless_app.h"
#include "morvix/common/files.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/take_folder.h"

namespace fs = std::filesystem;
using namespace morvix;

namespace {

int usable_cpus() {
  cpu_set_t set;
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

void make_takes(const fs::path& projects, int count, int max_minutes) {
  for (int i = 0; i < count; ++i) {
    const fs::path folder = projects / std::to_string(1'700'000'000 + i);
    const fs::path capture = timeline::take::capture_path(folder);
    if (fs::exists(timeline::take::events_path(capture))) continue;
    fs::create_directories(folder);
    (void)write_file_atomic(capture, "");
    timeline::EventsDoc doc;
    doc.frame = {1920, 1080};
    doc.window = {0, 0, 1920, 1080};
    const int samples = (1 + i % max_minutes) * 60 * 120;
    doc.samples.reserve(samples);
    for (int s = 0; s < samples; ++s) doc.samples.push_back({s / 120.0, 100 + s % 1700, 100 + (s / 7) % 900});
    if (!timeline::store_events_doc(timeline::take::events_path(capture), doc)) std::abort();
  }
}

// The listing before lengths were kept, as it read each take.
double list_by_documents(const fs::path& projects) {
  double total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(projects, ec)) {
    const fs::path capture = timeline::take::capture_path(e.path());
    if (auto bytes = read_file(timeline::take::events_path(capture))) {
      if (auto doc = timeline::read_events_doc(*bytes); doc && !doc->samples.empty())
        total += doc->samples.back().t;
    }
  }
  return total;
}

struct Listed {
  double wall_ms;
  double held_ms;
  size_t bytes;
};

Listed list_projects(commands::Dispatcher& d) {
  auto promise = std::make_shared<std::promise<commands::Answer>>();
  auto future = promise->get_future();
  commands::Call call;
  call.command = "list_projects";
  call.args = commands::Json::object();
  call.responder = commands::Responder([promise](commands::Answer a) { promise->set_value(std::move(a)); });
  const auto t0 = std::chrono::steady_clock::now();
  d.dispatch_or_reject(std::move(call));
  const double held = bench::ms_since(t0);
  commands::Answer a = future.get();
  return {bench::ms_since(t0), held, a.body.size()};
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 5;
  const int max_minutes = argc > 3 ? std::atoi(argv[3]) : 60;
  const bool keep = argc > 4;
  const fs::path data =
      keep ? fs::path(argv[4])
           : fs::temp_directory_path() / ("morvix-library-bench-" + std::to_string(::getpid()));
  ::setenv("LOCALAPPDATA", data.c_str(), 1);
  const fs::path projects = data / "MorvixApp" / "projects";
  fs::create_directories(projects);
  const auto t_make = std::chrono::steady_clock::now();
  make_takes(projects, count, max_minutes);
  uint64_t doc_bytes = 0;
  for (const auto& e : fs::directory_iterator(projects))
    doc_bytes += fs::file_size(timeline::take::events_path(timeline::take::capture_path(e.path())));
  std::printf(
      "library bench: %d takes of 1..%d min, %.0f MiB of events documents (made in %.0f s); load %s; %d cpus "
      "usable\n",
      count, max_minutes, doc_bytes / 1048576.0, bench::ms_since(t_make) / 1000,
      bench::load_average().c_str(), usable_cpus());
  std::printf(
      "peer: every take's whole events document read and parsed (the listing before lengths were kept)\n");

  auto app = std::make_shared<commands::HeadlessApp>();
  commands::Dispatcher d(app);
  commands::register_all_commands(d);
  // The first listing keeps the lengths of takes that had none (as each of these had).
  const Listed first = list_projects(d);
  std::printf("first listing (keeps %d lengths): %.1f ms, dispatching thread held %.3f ms\n", count,
              first.wall_ms, first.held_ms);

  std::vector<double> ours, held, peer;
  for (int p = 0; p < pairs; ++p) {
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (p % 2 == 0)) {
        const Listed l = list_projects(d);
        ours.push_back(l.wall_ms);
        held.push_back(l.held_ms);
        std::printf("  list_projects %.2f ms (held %.3f ms, %zu bytes)\n", l.wall_ms, l.held_ms, l.bytes);
      } else {
        const auto t0 = std::chrono::steady_clock::now();
        const double total = list_by_documents(projects);
        peer.push_back(bench::ms_since(t0));
        std::printf("  documents     %.1f ms (%.0f s in all)\n", peer.back(), total);
      }
    }
  }
  const double o = bench::median(ours), q = bench::median(peer);
  std::printf(
      "medians: list_projects %.2f ms (dispatching thread held %.3f ms), documents %.1f ms; ratio %.4f\n", o,
      bench::median(held), q, o / q);
  if (!keep) fs::remove_all(data);
  return 0;
}
