// The stop of a 60 s take with both sounds, step by step, against its peer: one ffmpeg run that
// copies the same picture and encodes the same two sounds without any filter, the least a stop
// with sound costs.
//
// Ours is the sound step of the stop as it runs now: the mix straight from the fragmented file
// (the placement graph and loudness chain feeding one AAC encoder, the microphone's AAC encoder
// beside them, then the mux) and its check of the output's index. Beside it, in the same run,
// the former stop: a remux of the fragmented file, the mix as one ffmpeg run, and the two checks
// that copied the input's and the output's picture to nowhere. The parts of the current mix are
// timed alone as well, to show where its time goes. And the mix made during the take: started on
// the same WAVs, it works until it has done what a take would have let it do by the stop (all but
// the last seconds, which the loudness chain holds back); the stop is then its finish alone, and
// the processor time of the whole live mix, spread over the take, is what it costs while
// recording. Alternating runs; medians of wall and processor time (ours and our children's).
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
#include <optional>
#include <string>
#include <thread>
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

struct Time {
  double wall = 0, cpu = 0;
};

template <class F>
Time timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = bench::cpu_now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          bench::cpu_now() - c0};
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

struct Series {
  std::vector<double> wall, cpu;
  void add(const Time& t) {
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
};

void print(const char* name, const Series& s) {
  std::printf("%-34s %10.3f %10.3f\n", name, bench::median(s.wall), bench::median(s.cpu));
}

std::vector<std::string> with_program(std::vector<std::string> args) {
  args.insert(args.begin(), kFfmpeg.string());
  return args;
}

void must(const Status& st) {
  if (!st) {
    std::fprintf(stderr, "stop_bench: %s\n", st.error().full().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  char tmpl[] = "/tmp/morvix-stop-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path rec = dir / "capture.rec.mp4", video = dir / "capture.video.mp4", out = dir / "capture.mp4";
  const fs::path sys = dir / "capture.sys0.wav", mic = dir / "capture.mic0.wav", peer = dir / "peer.mp4";
  const fs::path pcm = dir / "mixed.f32";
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

  // The parts of the current mix, each run alone: the graph's sound goes to a file instead of the
  // encoder's pipe, and the encoder reads it from there.
  const audio::MixPlan plan = audio::mix_plan(sys_segments, mic_segments, rec, out, seconds);
  std::vector<std::string> graph_alone = with_program(plan.mixed_graph);
  graph_alone.back() = pcm.string();
  std::vector<std::string> encoder_alone = with_program(plan.mixed_encoder);
  *std::find(encoder_alone.begin(), encoder_alone.end(), "pipe:0") = pcm.string();

  Series now, now_check, graph, encoder, mic_encoder, mux, peer_s, live_stop, live_all;
  Series old_remux, old_probe, old_mix, old_check_in, old_check_out, old_total;
  for (int pair = 0; pair < kPairs; ++pair) {
    // The stop now.
    fs::remove(out);
    now.add(timed([&] { must(audio::mix_tracks(sys_segments, mic_segments, kFfmpeg, rec, out)); }));
    now_check.add(timed([&] {
      if (!media::indexed_video_seconds(out)) std::exit(1);
    }));
    // Its peer.
    fs::remove(peer);
    peer_s.add(timed([&] {
      if (!run(peer_argv)) std::exit(1);
    }));
    // The stop before.
    fs::remove(video);
    fs::remove(out);
    Time total;
    auto step = [&](Series& s, auto&& f) {
      const Time t = timed(f);
      s.add(t);
      total.wall += t.wall;
      total.cpu += t.cpu;
    };
    step(old_remux, [&] { must(media::remux_copy(kFfmpeg, rec, video)); });
    std::optional<double> probed;
    step(old_probe, [&] { probed = media::container_seconds(kFfmpeg, video); });
    step(old_mix, [&] {
      if (!run(with_program(audio::mix_args(sys_segments, mic_segments, video, out, probed)))) std::exit(1);
    });
    step(old_check_in, [&] {
      if (!media::video_stream_seconds(kFfmpeg, video)) std::exit(1);
    });
    step(old_check_out, [&] {
      if (!media::video_stream_seconds(kFfmpeg, out)) std::exit(1);
    });
    old_total.add(total);
    // The mix during the take, and the stop that is left with it.
    fs::remove(out);
    Time stop_part;
    live_all.add(timed([&] {
      auto live = audio::LiveMix::start(kFfmpeg, sys_segments, mic_segments, out);
      if (!live) std::exit(1);
      (*live)->advance(static_cast<uint64_t>(seconds * 1e9));
      const auto due = static_cast<uint64_t>((seconds - 4.0) * 48000);
      while ((*live)->handed_frames() < due) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stop_part = timed([&] { must((*live)->finish(sys_segments, mic_segments, rec, out)); });
    }));
    live_stop.add(stop_part);
    // Where the current mix's time goes.
    graph.add(timed([&] {
      if (!run(graph_alone)) std::exit(1);
    }));
    encoder.add(timed([&] {
      if (!run(encoder_alone)) std::exit(1);
    }));
    mic_encoder.add(timed([&] {
      if (!run(with_program(plan.mic_encoder))) std::exit(1);
    }));
    mux.add(timed([&] {
      if (!run(with_program(plan.mux))) std::exit(1);
    }));
    fs::remove(plan.mixed_stream);
    fs::remove(plan.mic_stream);
    fs::remove(pcm);
  }
  std::printf("stop of a %.0f s take, 1920x1080 60 fps, 2 sounds; %d pairs; load average %s\n", seconds,
              kPairs, bench::load_average().c_str());
  std::printf("%-34s %10s %10s\n", "step (median)", "wall s", "cpu s");
  print("now: mix from the fragmented file", now);
  print("  of it, the output's index read", now_check);
  print("  part alone: mixed graph", graph);
  print("  part alone: mixed stream's AAC", encoder);
  print("  part alone: microphone's AAC", mic_encoder);
  print("  part alone: mux", mux);
  print("before: remux", old_remux);
  print("before: probe", old_probe);
  print("before: mix in one run", old_mix);
  print("before: check copy of the input", old_check_in);
  print("before: check copy of the output", old_check_out);
  print("before in all", old_total);
  print("peer", peer_s);
  print("live: the stop (its finish)", live_stop);
  print("live: start to finish", live_all);
  std::printf("live mix while recording: %.3f cpu s per recorded second (processes reaped at the finish)\n",
              bench::median(live_all.cpu) / seconds);
  std::printf("live stop / now (wall): %.2f   live stop / peer (wall): %.2f\n",
              bench::median(live_stop.wall) / bench::median(now.wall),
              bench::median(live_stop.wall) / bench::median(peer_s.wall));
  std::printf("now / peer (wall): %.2f   before / peer (wall): %.2f   now / before (wall): %.2f\n",
              bench::median(now.wall) / bench::median(peer_s.wall),
              bench::median(old_total.wall) / bench::median(peer_s.wall),
              bench::median(now.wall) / bench::median(old_total.wall));
  std::printf("peer:");
  for (const auto& a : peer_argv) std::printf(" %s", a.c_str());
  std::printf("\n");
  fs::remove_all(dir);
  return 0;
}
