// The encoder pipe against its peer: the same ffmpeg command reading the same raw frames from a
// file. The ratio of the two is what feeding frames through our pipe costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "morvix/common/text.h"
#include "morvix/media/encoder.h"
#include "morvix/process.h"

namespace {

namespace fs = std::filesystem;
using namespace morvix;

// One BGRA frame is 1280 * 720 * 4 = 3,686,400 bytes, so the 120 frames take about 422 MiB, once
// in memory for the pipe side and once on disk for the file side.
constexpr uint32_t kW = 1280, kH = 720;
constexpr int kFrames = 120;
const std::string kFfmpeg = "/usr/bin/ffmpeg";

// Wall seconds per run of each side, for the closing ratio line.
double g_pipe_seconds = 0, g_file_seconds = 0;

// Gives 0 when no iteration ran, which main takes as "no result" and prints no ratio.
double seconds_per_run(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
}

// Made on the first call and shared from then on; mkdtemp writes the final name into tmpl, so that
// has to be a writable array.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/morvix-encoder-bench-XXXXXX";
    return fs::path(::mkdtemp(tmpl));
  }();
  return dir;
}

// Each byte is pixel index + 64 * channel + 3 * n, modulo 256: byte 5 of frame 1 is 1 + 64 + 3 =
// 68. The step of 3 makes all 120 frames differ, so the encoder never gets a still picture.
std::string frame(int n) {
  std::string f(size_t{kW} * kH * 4, '\0');
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<char>((i / 4 + i % 4 * 64 + n * 3) & 0xff);
  return f;
}

// Written once, on the first call. The stream closes as the lambda returns, so the frames are
// flushed before ffmpeg opens the file.
const fs::path& raw_file() {
  static const fs::path p = [] {
    const fs::path file = work_dir() / "frames.bgra";
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) out << frame(i);
    return file;
  }();
  return p;
}

void BM_EncoderPipe(benchmark::State& state) {
  std::vector<std::string> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(frame(i));
  // The frames are already built, so the time covers starting the encoder, writing and finishing,
  // as the peer's covers a whole ffmpeg run.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto enc = media::EncoderProcess::spawn(kFfmpeg, {work_dir() / "pipe.mp4", kW, kH, 60, 16'000'000,
                                                      media::EncoderKind::Libx264, false, std::nullopt});
    if (!enc) {
      state.SkipWithError(enc.error().full().c_str());
      return;
    }
    for (const auto& f : frames) {
      if (!enc->write_frame(f)) {
        state.SkipWithError("write failed");
        return;
      }
    }
    if (!enc->finish()) state.SkipWithError("finish failed");
  }
  g_pipe_seconds = seconds_per_run(state, start);
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_FfmpegFromFile(benchmark::State& state) {
  // Same values as in BM_EncoderPipe except the output name; the ratio means something only while
  // the two stay equal.
  media::EncoderArgs args{work_dir() / "file.mp4",     kW,    kH,          60, 16'000'000,
                          media::EncoderKind::Libx264, false, std::nullopt};
  auto argv = media::encoder_argv(args);
  // Swaps the stdin argument for the file. The raw_file() call here also writes the frames before
  // the clock starts.
  for (auto& a : argv) {
    if (a == "-") a = raw_file().string();
  }
  argv.insert(argv.begin(), kFfmpeg);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = process::run({.argv = argv, .err = process::Stdio::Pipe});
    if (!r || !r->status.success()) state.SkipWithError("ffmpeg failed");
  }
  g_file_seconds = seconds_per_run(state, start);
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// Real time, because the encoding happens in a child process that this process's CPU time would
// miss.
BENCHMARK(BM_EncoderPipe)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FfmpegFromFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark filter can leave one side at 0, and then there is no ratio. 2.2 s against 2.0 s
  // prints 1.100: the pipe costs a tenth more.
  if (g_pipe_seconds > 0 && g_file_seconds > 0) {
    const std::string ratio = morvix::fixed_decimals(g_pipe_seconds / g_file_seconds, 3);
    std::printf("encoder pipe / ffmpeg from file (%ux%u, %d frames, libx264): %s\n", kW, kH, kFrames,
                ratio.c_str());
  }
  fs::remove_all(work_dir());
  return 0;
}
