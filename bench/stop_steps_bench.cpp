// Where the stop of a take spends its time: a real take of the first monitor with the system sound
// and the microphone, the recording engine as a take runs it, stopped after SECONDS; prints how long
// after the stop flag each step of the finishing ended, and the processor time of the stop (this
// process and its reaped children, which holds all the processor time of the mix made during the
// take: its processes are reaped at the stop). Needs a desktop: bench/stop_take_bench.sh runs it inside
// scripts/test-env beside the whole take and its peer.
//
//   build/bench/stop_steps_bench SECONDS FOLDER
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_stats.h"
#include "morvix/capture/lists.h"
#include "morvix/capture/recording.h"
#include "morvix/media/encoder.h"

using namespace morvix;
namespace fs = std::filesystem;

namespace {}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: stop_steps_bench SECONDS FOLDER\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const fs::path dir = argv[2];
  fs::create_directories(dir);
  const auto monitors = capture::list_monitors();
  if (monitors.empty()) {
    std::fprintf(stderr, "stop_steps_bench: no monitor\n");
    return 1;
  }
  const auto& m = monitors.front();
  capture::RecordingDeps deps =
      capture::real_recording_deps(platform::CaptureItem::monitor(m.x, m.y, m.width, m.height));
  std::atomic<bool> stopping{false};
  std::chrono::steady_clock::time_point t0;
  double c0 = 0;
  const auto begun = std::chrono::steady_clock::now();
  deps.at_finish_step = [&](std::string_view step) {
    if (!stopping) {
      // The mix during the take starts once its sound has come; its processes are reaped at the
      // stop, so the stop's processor time below holds all of theirs.
      if (step == "live mix started")
        std::printf("live mix started %.3f s into the take\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
      return;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("step %.*s %.3f %.3f\n", static_cast<int>(step.size()), step.data(), wall,
                bench::cpu_now() - c0);
  };
  capture::RecordOptions o;
  o.ffmpeg = "/usr/bin/ffmpeg";
  o.stop = std::make_shared<std::atomic<bool>>(false);
  o.system_audio = true;
  o.mic = true;
  o.encoder = media::default_h264_encoder();
  Result<capture::RecordResult> r = fail(std::string("not run"));
  std::thread take([&] {
    r = capture::run_recording(std::move(deps), m.width, m.height, m.x, m.y, dir / "capture.mp4", o);
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  t0 = std::chrono::steady_clock::now();
  c0 = bench::cpu_now();
  stopping = true;
  o.stop->store(true);
  take.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "stop_steps_bench: %s\n", r.error().full().c_str());
    return 1;
  }
  std::printf("step done %.3f %.3f\n", wall, bench::cpu_now() - c0);
  std::printf("tracks %llu frames %llu\n", static_cast<unsigned long long>(r->audio_tracks),
              static_cast<unsigned long long>(r->frames));
  return 0;
}
