// Per-frame cost of the timeline maths for a one-hour take: the export evaluates the zoom track
// and maps the output time through the slices once per output frame, so both must stay far
// below the cost of compositing a frame. Each iteration is one output frame: the time column is
// nanoseconds per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "morvix/timeline/slices.h"
#include "morvix/timeline/zoom.h"

namespace {

using namespace morvix;
using namespace morvix::timeline;

constexpr double kTakeSeconds = 3600.0;
constexpr int kClicks = 7200;
constexpr double kFps = 60.0;
constexpr int64_t kFrames = static_cast<int64_t>(kTakeSeconds * kFps);

// A press every half second on a 1920 x 1080 screen; positions from a fixed LCG, half of them
// close to the previous press so that groups of several presses form as in real use.
EventsDoc one_hour_take() {
  EventsDoc doc;
  doc.frame = {1920, 1080};
  uint64_t s = 0x9e3779b97f4a7c15ull;
  auto next = [&s](uint32_t mod) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int32_t>((s >> 33) % mod);
  };
  int32_t x = 960, y = 540;
  for (int i = 0; i < kClicks; ++i) {
    if (next(2) == 0) {
      x = next(1920);
      y = next(1080);
    } else {
      x = std::clamp(x + next(101) - 50, 0, 1920);
      y = std::clamp(y + next(101) - 50, 0, 1080);
    }
    const double t = i * (kTakeSeconds / kClicks);
    doc.clicks.push_back({t, x, y, "left", true});
    doc.clicks.push_back({t + 0.08, x, y, "left", false});
  }
  return doc;
}

const CameraTrack& track() {
  static const CameraTrack t = CameraTrack::from_clicks(one_hour_take());
  return t;
}

// `n` slices of equal length over the hour, alternating speeds, with small cuts between them.
std::vector<MappedSlice> slices(int n) {
  std::vector<EditSlice> in;
  const double len = kTakeSeconds / n;
  const double speeds[] = {1.0, 1.5, 0.5, 2.0};
  for (int i = 0; i < n; ++i) in.push_back({i * len, (i + 1) * len - 0.25, speeds[i % 4]});
  return normalize_slices(in, kTakeSeconds);
}

void BM_BuildTrack(benchmark::State& state) {
  const EventsDoc doc = one_hour_take();
  for (auto _ : state) benchmark::DoNotOptimize(CameraTrack::from_clicks(doc));
  state.counters["keyframes"] = static_cast<double>(track().keyframes.size());
  state.counters["groups"] = static_cast<double>(track().groups.size());
}
BENCHMARK(BM_BuildTrack)->Unit(benchmark::kMillisecond);

void BM_EvalPerFrame(benchmark::State& state) {
  const CameraTrack& t = track();
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.eval(static_cast<double>(i) / kFps));
    if (++i == kFrames) i = 0;
  }
}
BENCHMARK(BM_EvalPerFrame);

// Peer: the rule walked pair by pair from the start, as it reads (blend abbreviated: the walk
// dominates); shows what the bisection saves per frame.
Focus eval_by_walking(const CameraTrack& track, double t) {
  const auto& kf = track.keyframes;
  if (t <= kf.front().t) return {kf.front().cx, kf.front().cy, kf.front().zoom};
  for (size_t i = 0; i + 1 < kf.size(); ++i) {
    if (kf[i].t <= t && t <= kf[i + 1].t) {
      const double p = std::clamp((t - kf[i].t) / std::max(kf[i + 1].t - kf[i].t, 1e-6), 0.0, 1.0);
      return {kf[i].cx + (kf[i + 1].cx - kf[i].cx) * p, kf[i].cy, kf[i].zoom};
    }
  }
  return {kf.back().cx, kf.back().cy, kf.back().zoom};
}

void BM_EvalPerFramePlainWalk(benchmark::State& state) {
  const CameraTrack& t = track();
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(eval_by_walking(t, static_cast<double>(i) / kFps));
    i += 97;  // spread over the hour without running every frame
    if (i >= kFrames) i -= kFrames;
  }
}
BENCHMARK(BM_EvalPerFramePlainWalk);

void BM_SliceMappingPerFrame(benchmark::State& state) {
  const std::vector<MappedSlice> mapped = slices(static_cast<int>(state.range(0)));
  const double out_end = mapped.back().out_start + out_length(mapped.back());
  const int64_t frames = static_cast<int64_t>(out_end * kFps);
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(source_time_at(mapped, static_cast<double>(i) / kFps));
    if (++i == frames) i = 0;
  }
}
BENCHMARK(BM_SliceMappingPerFrame)->Arg(1)->Arg(40)->Arg(1000);

// What the export does per frame: the source time from the slices, then the zoom at that time.
void BM_FrameTimelinePerFrame(benchmark::State& state) {
  const CameraTrack& t = track();
  const std::vector<MappedSlice> mapped = slices(40);
  const double out_end = mapped.back().out_start + out_length(mapped.back());
  const int64_t frames = static_cast<int64_t>(out_end * kFps);
  int64_t i = 0;
  for (auto _ : state) {
    const auto src = source_time_at(mapped, static_cast<double>(i) / kFps);
    benchmark::DoNotOptimize(t.eval(src.value_or(0.0)));
    if (++i == frames) i = 0;
  }
}
BENCHMARK(BM_FrameTimelinePerFrame);

}  // namespace

BENCHMARK_MAIN();
