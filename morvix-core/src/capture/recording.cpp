// The recording session: start, the pacing loop and the clean-up of a failed take. The finishing
// of a good take is in recording_finish.cpp.
#include "morvix/capture/recording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "capture/recording_session.h"
#include "morvix/audio.h"
#include "morvix/camera.h"

namespace morvix::capture {

namespace {
constexpr uint64_t kPauseSleepNs = 16'000'000;
constexpr uint64_t kFirstFrameSleepNs = 2'000'000;
}  // namespace

void warn_line(const std::string& line) {
  std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
}

std::chrono::nanoseconds paused_total(std::span<const std::pair<int64_t, int64_t>> pauses, uint64_t freq) {
  const uint64_t f = freq < 2 ? 1 : freq;
  unsigned __int128 ticks = 0;
  for (const auto& [p, r] : pauses) {
    if (r > p) ticks += static_cast<uint64_t>(r) - static_cast<uint64_t>(p);
  }
  unsigned __int128 ns = ticks * 1'000'000'000u / f;
  const auto limit = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(ns, limit)));
}

uint64_t frame_interval_ns(uint32_t fps) {
  const uint64_t f = std::max<uint32_t>(fps, 1);
  return (1'000'000'000ull + f / 2) / f;
}

std::chrono::nanoseconds clamp_max_duration(double seconds) {
  if (!(seconds >= 1.0)) seconds = 1.0;
  if (seconds > kMaxTakeSeconds) seconds = kMaxTakeSeconds;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

void fit_frame(const FrameBuffer& frame, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  const size_t row = static_cast<size_t>(width) * 4;
  out.resize(row * height);
  const uint32_t rows = std::min(height, frame.height);
  const size_t src_row = static_cast<size_t>(frame.width) * 4;
  const size_t copied = std::min(row, src_row);
  for (uint32_t r = 0; r < height; ++r) {
    uint8_t* dst = out.data() + r * row;
    size_t from = 0;
    if (r < rows && frame.data.size() >= (r + 1) * src_row) {
      std::memcpy(dst, frame.data.data() + r * src_row, copied);
      from = copied;
    }
    for (size_t i = from; i < row; i += 4) {
      dst[i] = 0;
      dst[i + 1] = 0;
      dst[i + 2] = 0;
      dst[i + 3] = 255;
    }
  }
}

// ---- the session ----

int64_t Session::now() { return static_cast<int64_t>(clock.now()); }

std::chrono::nanoseconds Session::active_time(int64_t at) const {
  int64_t t = at - active_origin;
  t -= paused_total(pauses, kFreq).count();
  if (paused && at > pause_start) t -= at - pause_start;
  return std::chrono::nanoseconds(std::max<int64_t>(t, 0));
}

std::unique_ptr<AudioWorker> Session::start_segment(bool loopback) {
  uint64_t& next = loopback ? sys_next : mic_next;
  const std::string ext = std::string(loopback ? ".sys" : ".mic") + std::to_string(next) + ".wav";
  ++next;
  // A segment after a resume: the pauses so far place it.
  if (clock_stamp && !pauses.empty()) clock_stamp->set_pauses(pauses);
  if (!deps.start_audio) return nullptr;
  return deps.start_audio(side_file(output, ext), loopback);
}

void Session::stop_audio(bool keep) {
  for (auto* slot : {&sys, &mic}) {
    if (!*slot) continue;
    auto track = (*slot)->stop();
    slot->reset();
    if (keep && track) (slot == &sys ? sys_tracks : mic_tracks).push_back(std::move(*track));
  }
}

void Session::enter_pause() {
  pause_start = now();
  stop_audio(true);
  paused = true;
  clock.sleep_for(kPauseSleepNs);
}

void Session::resume() {
  const int64_t t = now();
  pauses.emplace_back(pause_start, t);
  base = t - static_cast<int64_t>(interval * n);
  if (options.system_audio) sys = start_segment(true);
  if (options.mic) mic = start_segment(false);
  paused = false;
}

void Session::abandon() {
  if (capture) (void)capture->stop();
  capture.reset();
  if (sampler) (void)input::stop_sampler(std::move(*sampler));
  sampler.reset();
  stop_audio(false);
  camera.reset();   // a recorder that still runs is killed
  encoder.reset();  // its input closes, so ffmpeg ends the fragment it was writing
}

Status Session::frame_step() {
  const int64_t target = *base + static_cast<int64_t>(interval * n);
  if (target > now()) clock.sleep_until(static_cast<uint64_t>(target));
  shared->take_latest(held);
  if (!encoder) {
    const FrameSize size = shared->current_size().value_or(FrameSize{width, height});
    EncoderArgs args;
    args.output = side_file(output, ".rec.mp4");
    args.width = size.width;
    args.height = size.height;
    args.fps = options.fps;
    args.bitrate = options.bitrate;
    args.kind = options.encoder;
    args.faststart = false;
    auto sink = deps.start_encoder(options.ffmpeg, args);
    if (!sink) return std::unexpected(std::move(sink.error()));
    encoder = std::move(*sink);
    width = size.width;
    height = size.height;
    active_origin = now();
  }
  if (encoder && held) {
    std::span<const uint8_t> bytes(held->data);
    if (held->width != width || held->height != height) {
      fit_frame(*held, width, height, fitted);
      bytes = fitted;
    }
    MORVIX_TRY(encoder->write(bytes));
    ++n;
  }
  return {};
}

Status Session::run_loop() {
  while (true) {
    const int64_t t = now();
    if (flag_set(options.stop) || active_time(t) >= options.max_duration) break;
    if (paused) {
      if (flag_set(options.pause)) {
        clock.sleep_for(kPauseSleepNs);
        continue;
      }
      resume();
    } else if (base) {
      if (flag_set(options.pause)) {
        enter_pause();
        continue;
      }
    } else {
      // The capture publishes time zero before the size; a size without it is not used.
      const int64_t first = shared->first_qpc.load();
      if (!shared->current_size() || first == 0) {
        clock.sleep_for(kFirstFrameSleepNs);
        continue;
      }
      const int64_t c = now();
      base = now() - std::max<int64_t>(c - first, 0);
    }
    MORVIX_TRY(frame_step());
  }
  if (paused) {
    pauses.emplace_back(pause_start, now());
    paused = false;
  }
  return {};
}

Result<RecordResult> run_recording(RecordingDeps deps, uint32_t width, uint32_t height, int32_t left,
                                   int32_t top, const std::filesystem::path& output,
                                   const RecordOptions& options) {
  Clock& clock = deps.clock != nullptr ? *deps.clock : RealClock::instance();
  Session s(std::move(deps), clock, options, output);
  s.width = width;
  s.height = height;
  s.window = WindowInfo{left, top, width, height};

  if (options.camera) {
    auto cam = camera::spawn_recorder(options.ffmpeg, *options.camera, side_file(output, ".cam.rec.mp4"));
    if (cam) {
      s.camera.emplace(std::move(*cam));
    } else {
      warn_line(fill_placeholders(recording_msg::kCameraStartWarning, {cam.error().message()}));
    }
  }
  s.shared = std::make_unique<SharedFrame>(options.crop);
  s.clock_stamp = std::make_shared<ClockStamp>(output);
  s.shared->on_time_zero = [stamp = s.clock_stamp](int64_t first) {
    stamp->set_first(static_cast<uint64_t>(first));
  };
  auto capture = s.deps.start_capture(*s.shared);
  if (!capture) {
    s.camera.reset();
    return std::unexpected(std::move(capture.error()));
  }
  s.capture = std::move(*capture);
  if (s.deps.start_sampler) s.sampler.emplace(s.deps.start_sampler());
  if (options.system_audio) s.sys = s.start_segment(true);
  if (options.mic) s.mic = s.start_segment(false);
  s.interval = frame_interval_ns(options.fps);
  s.active_origin = s.now();

  if (auto loop = s.run_loop(); !loop) {
    s.abandon();
    return std::unexpected(std::move(loop.error()));
  }
  auto result = s.finish();
  if (!result) s.abandon();
  return result;
}

// ---- the real workers ----

namespace {

class EncoderSink final : public FrameSink {
 public:
  explicit EncoderSink(EncoderProcess p) : process_(std::move(p)) {}
  Status write(std::span<const uint8_t> frame) override { return write_frame(process_, frame); }
  Result<uint64_t> finish() override { return finish_encoder(std::move(process_)); }

 private:
  EncoderProcess process_;
};

class PulseWorker final : public AudioWorker {
 public:
  explicit PulseWorker(audio::AudioCapture c) : capture_(std::move(c)) {}
  Result<audio::AudioTrack> stop() override { return audio::stop_capture(capture_); }

 private:
  audio::AudioCapture capture_;
};

}  // namespace

RecordingDeps real_recording_deps(const platform::CaptureItem& item) {
  RecordingDeps d;
  d.clock = &RealClock::instance();
  d.start_capture = [item](SharedFrame& shared) {
    return platform::start_screen_capture(
        item, [&shared](const platform::MappedFrame& frame) { return on_frame_arrived(shared, frame); });
  };
  d.start_encoder = [](const std::filesystem::path& ffmpeg,
                       const EncoderArgs& a) -> Result<std::unique_ptr<FrameSink>> {
    auto p = MORVIX_TRY(spawn_encoder(ffmpeg, a.output, a.width, a.height, a.fps, a.bitrate, a.kind,
                                      a.faststart, a.extra_filter));
    return std::make_unique<EncoderSink>(std::move(p));
  };
  d.start_audio = [](const std::filesystem::path& wav, bool loopback) -> std::unique_ptr<AudioWorker> {
    return std::make_unique<PulseWorker>(audio::start_capture(wav, loopback));
  };
  d.start_sampler = [] { return input::start_sampler(); };
  return d;
}

Result<RecordResult> run_recording(const platform::CaptureItem& item, uint32_t width, uint32_t height,
                                   int32_t left, int32_t top, const std::filesystem::path& output,
                                   const RecordOptions& options) {
  return run_recording(real_recording_deps(item), width, height, left, top, output, options);
}

}  // namespace morvix::capture
