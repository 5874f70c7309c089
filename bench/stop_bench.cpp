// The stop of a 60 s take, step by step, against its peer: one ffmpeg run that copies the same
// picture and encodes the same two sounds without any filter, the least a stop with sound costs.
// Our steps: the remux of the fragmented file, the mix (placement graph, loudness chain, two AAC
// streams) and the mix's own checks of the output. Alternating runs; medians of wall and
// processor time (ours and our children's).
//
//   build/bench/stop_bench [SECONDS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "morvix/audio.h"
#include "morvix/common/files.h"
#include "morvix/media/probe.h"
#include "morvix/media/remux.h"
#include "morvix/process.h"

namespace fs = std::filesystem;
using namespace morvix;

namespace {

const fs::path kFfmpeg = "/usr/bin/ffmpeg";
constexpr int kPairs = 3;

double cpu_now() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  }
  return total;
}

struct Time {
  double wall = 0, cpu = 0;
};

template <class F>
Time timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_now() - c0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool run(const std::vector<std::string>& argv) {
  process::SpawnOptions o;
  o.argv = argv;
  o.err = process::Stdio::Pipe;
  auto r = process::run(o);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "stop_bench: %s failed: %s\n", argv[0].c_str(), r ? r->err.c_str() : "not started");
    return false;
  }
  return true;
}

void tone_wav(const fs::path& path, double seconds, double hz, uint32_t rate, uint16_t channels) {
  auto wav = audio::create_wav(path, rate, channels);
  if (!wav) std::exit(1);
  const auto frames = static_cast<size_t>(seconds * rate);
  std::vector<uint8_t> bytes(frames * channels * 2);
  for (size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    for (uint16_t c = 0; c < channels; ++c) std::memcpy(&bytes[(i * channels + c) * 2], &v, 2);
  }
  if (!audio::append_samples(*wav, bytes) || !audio::finalize_wav(std::move(*wav))) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  char tmpl[] = "/tmp/morvix-stop-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path rec = dir / "capture.rec.mp4", video = dir / "capture.video.mp4", out = dir / "capture.mp4";
  const fs::path sys = dir / "capture.sys0.wav", mic = dir / "capture.mic0.wav", peer = dir / "peer.mp4";
  // A fragmented file as the live encoder writes it.
  const std::string length = std::to_string(seconds);
  if (!run({kFfmpeg.string(), "-v", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=1920x1080:rate=60:duration=" + length, "-c:v", "libx264", "-preset", "ultrafast",
            "-pix_fmt", "yuv420p", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", rec.string()}))
    return 1;
  // The system sound at 44.1 kHz stereo starting after the picture, a mono microphone before it.
  tone_wav(sys, seconds - 0.4, 440, 44100, 2);
  tone_wav(mic, seconds + 0.2, 1000, 48000, 1);
  const std::vector<audio::AudioSegment> sys_segments = {{sys, 0.4, seconds - 0.4}};
  const std::vector<audio::AudioSegment> mic_segments = {{mic, -0.2, seconds + 0.2}};
  const std::vector<std::string> peer_argv = {
      kFfmpeg.string(), "-v",   "error", "-y",   "-i",        rec.string(), "-i",        sys.string(), "-i",
      mic.string(),     "-map", "0:v",   "-map", "1:a",       "-map",       "2:a",       "-c:v",       "copy",
      "-c:a",           "aac",  "-b:a",  "192k", "-movflags", "+faststart", "-shortest", peer.string()};

  std::vector<double> remux_w, remux_c, mix_w, mix_c, peer_w, peer_c, total_w;
  for (int pair = 0; pair < kPairs; ++pair) {
    fs::remove(video);
    fs::remove(out);
    const Time remux = timed([&] {
      if (!media::remux_copy(kFfmpeg, rec, video)) std::exit(1);
    });
    const Time mix = timed([&] {
      if (auto st = audio::mix_tracks(sys_segments, mic_segments, kFfmpeg, video, out); !st) {
        std::fprintf(stderr, "stop_bench: %s\n", st.error().full().c_str());
        std::exit(1);
      }
    });
    fs::remove(peer);
    const Time p = timed([&] {
      if (!run(peer_argv)) std::exit(1);
    });
    remux_w.push_back(remux.wall);
    remux_c.push_back(remux.cpu);
    mix_w.push_back(mix.wall);
    mix_c.push_back(mix.cpu);
    total_w.push_back(remux.wall + mix.wall);
    peer_w.push_back(p.wall);
    peer_c.push_back(p.cpu);
  }
  std::printf("stop of a %.0f s take, 1920x1080 60 fps, 2 sounds; %d pairs; load average %s\n", seconds,
              kPairs, bench::load_average().c_str());
  std::printf("%-28s %10s %10s\n", "step (median)", "wall s", "cpu s");
  std::printf("%-28s %10.3f %10.3f\n", "remux", median(remux_w), median(remux_c));
  std::printf("%-28s %10.3f %10.3f\n", "mix and its checks", median(mix_w), median(mix_c));
  std::printf("%-28s %10.3f\n", "ours in all", median(total_w));
  std::printf("%-28s %10.3f %10.3f\n", "peer", median(peer_w), median(peer_c));
  std::printf("ours / peer (wall): %.2f\n", median(total_w) / median(peer_w));
  std::printf("peer:");
  for (const auto& a : peer_argv) std::printf(" %s", a.c_str());
  std::printf("\n");
  fs::remove_all(dir);
  return 0;
}
