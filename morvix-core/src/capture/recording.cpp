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
#include "morvix/capture/live_encoder.h"
#include "morvix/common/clock.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/common/warn.h"
#include "morvix/platform/backend.h"
#include "morvix/timeline/take_folder.h"

namespace morvix::capture {

namespace {
constexpr uint64_t kPauseSleepNs = 16'000'000;
constexpr uint64_t kFirstFrameSleepNs = 2'000'000;
// How often, in slots, the loop looks whether the mix during the take can start.
constexpr uint64_t kLiveCheckSlots = 8;
}  // namespace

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

namespace {
// Pictures a phase is judged on, how they fade (a picture's weight halves in about 11 more), and
// how closely they must agree (the length of their mean as angles, 1 when all are at one phase).
// Since the take never moves across the pictures, a phase can be acted on early (8 pictures are
// 0.13 s of a take) and with a few late grabs among them: a source whose pictures land at the
// slots' edge loses pictures for as long as the take waits there.
constexpr uint32_t kPhasePictures = 8;
constexpr double kPhaseKeep = 15.0 / 16.0;
constexpr double kPhaseAgreement = 0.75;
constexpr double kTau = 6.283185307179586;
}  // namespace

void ArrivalPhase::note(uint64_t grabbed, uint64_t taken, uint64_t base) {
  if (interval_ == 0 || grabbed > taken || grabbed < base || taken - grabbed > 4 * interval_) return;
  const double angle =
      kTau * static_cast<double>((grabbed - base) % interval_) / static_cast<double>(interval_);
  cos_ = cos_ * kPhaseKeep + std::cos(angle);
  sin_ = sin_ * kPhaseKeep + std::sin(angle);
  weight_ = weight_ * kPhaseKeep + 1.0;
  if (++count_ < kPhasePictures) return;
  if (std::hypot(cos_, sin_) < kPhaseAgreement * weight_) return;
  double at = std::atan2(sin_, cos_) / kTau + 0.5;
  at -= std::floor(at);
  const auto iv = static_cast<int64_t>(interval_);
  auto to = std::min(static_cast<int64_t>(at * static_cast<double>(interval_)), iv - 1);
  // Within half an interval of the take as it is: the pictures' phase is not crossed.
  if (to - offset_ > iv / 2) to -= iv;
  if (offset_ - to > iv / 2) to += iv;
  // A source a little off the slot rate moves its phase on and on; once the take has followed it
  // by a whole interval it comes back by one, which repeats or skips the one picture that the
  // difference of the rates costs anyway.
  if (to >= iv) to -= iv;
  if (to <= -iv) to += iv;
  offset_ = to;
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

// ---- the start ----

uint64_t StartGate::ready() {
  std::unique_lock lock(mutex_);
  ready_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return answered_.has_value(); });
  return *answered_;
}

void StartGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

uint64_t StartGate::answer(std::chrono::nanoseconds bound) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, bound, [&] { return ready_ || closed_; });
  answered_ = clock_.now();
  changed_.notify_all();
  return *answered_;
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
  const auto path = timeline::take::segment_wav_path(
      output, loopback ? timeline::take::SoundSource::sys : timeline::take::SoundSource::mic, next);
  ++next;
  // A segment after a resume: the pauses so far place it.
  if (clock_stamp && !pauses.empty()) clock_stamp->set_pauses(pauses);
  if (!deps.start_audio) return nullptr;
  return deps.start_audio(path, loopback);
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
  // The mix during the take lays one stretch of sound: after a pause the segments are mixed
  // after the take. Stopping its processes is part of the pause, not of the take's time.
  drop_live_mix();
  stop_audio(true);
  paused = true;
  (void)idle_until(clock.now() + kPauseSleepNs);
}

void Session::resume() {
  const int64_t t = now();
  pauses.emplace_back(pause_start, t);
  // Slots run on active time: the pause moves every later slot by its own length, so the video
  // neither gains nor loses a slot across it.
  if (base) *base += std::max<int64_t>(t - pause_start, 0);
  if (options.system_audio) sys = start_segment(true);
  if (options.mic) mic = start_segment(false);
  paused = false;
}

void Session::remove_pictureless_take() {
  for (auto source : {timeline::take::SoundSource::sys, timeline::take::SoundSource::mic}) {
    const uint64_t n = source == timeline::take::SoundSource::sys ? sys_next : mic_next;
    for (uint64_t k = 0; k < n; ++k) {
      const auto wav = timeline::take::segment_wav_path(output, source, k);
      remove_quietly(wav);
      remove_quietly(timeline::take::segment_start_path(wav));
    }
  }
  remove_quietly(timeline::take::clock_path(output));
  remove_quietly(timeline::take::camera_rec_path(output));
  remove_quietly(timeline::take::cursor_note_path(output));
}

void Session::abandon() {
  if (capture) (void)capture->stop();
  capture.reset();
  if (sampler) (void)input::stop_sampler(std::move(*sampler));
  sampler.reset();
  drop_live_mix();
  stop_audio(false);
  camera.reset();   // a recorder that still runs is killed
  encoder.reset();  // its input closes, so ffmpeg ends the fragment it was writing
}

Status Session::idle_until(uint64_t deadline) {
  if (encoder) MORVIX_TRY(encoder->pump(deadline));
  if (clock.now() < deadline) clock.sleep_until(deadline);
  return {};
}

bool Session::ending(int64_t at) const {
  return flag_set(options.stop) || (shared && shared->source_ended.load()) ||
         active_time(at) >= options.max_duration;
}

Status Session::start_encoder() {
  const FrameSize size =
      shared->current_size().value_or(FrameSize{std::max<uint32_t>(width, 1), std::max<uint32_t>(height, 1)});
  // A source whose size the desktop did not tell (a picked window) is measured by its pictures.
  if (window.width == 0 || window.height == 0) {
    window.width = size.width;
    window.height = size.height;
  }
  media::EncoderArgs args;
  args.output = timeline::take::rec_path(output);
  args.width = size.width;
  args.height = size.height;
  args.fps = options.fps;
  args.bitrate = options.bitrate;
  args.kind = options.encoder;
  args.faststart = false;
  encoder = MORVIX_TRY(deps.start_encoder(options.ffmpeg, args));
  width = size.width;
  height = size.height;
  if (options.gate) {
    // The newest picture before the answer is slot 0's: the screen as the take began. Time zero
    // is the answer itself, which comes once the gate hears the take is ready.
    if (shared->take_latest(held)) held_written = false;
    opening = held.has_value();
    active_origin = static_cast<int64_t>(options.gate->ready());
    // A picture grabbed while the answer went out is nearer to it.
    if (shared->take_latest(held, static_cast<uint64_t>(active_origin))) held_written = false;
  }
  // Slot 0 is due at the take's start, where the page's timer began: without a gate the first
  // picture fills the slots that passed while it came.
  base = active_origin;
  zero_qpc = active_origin;
  // The recovery places the sound on this time zero, as the finishing does.
  if (clock_stamp) clock_stamp->set_first(static_cast<uint64_t>(zero_qpc));
  return {};
}

Status Session::frame_step() {
  if (!encoder) MORVIX_TRY(start_encoder());
  const uint64_t target = static_cast<uint64_t>(*base) + interval * slot;
  const uint64_t take_at = static_cast<uint64_t>(static_cast<int64_t>(target) + arrivals.offset());
  if (clock.now() < take_at) {
    MORVIX_TRY(idle_until(take_at));
    // A stop, the maximum or a pause that came during the wait takes effect before this slot.
    if (ending(now()) || flag_set(options.pause)) return {};
  }
  if (opening) {
    // Slot 0 gets the picture of the answer, whatever came since; later slots get the newest.
    opening = false;
    if (MORVIX_TRY(encoder->pump(clock.now()))) {
      MORVIX_TRY(write_held(slot));
      ++slot;
      return {};
    }
  }
  const uint64_t taken = clock.now();
  if (shared->take_latest(held)) {
    held_written = false;
    arrivals.note(held->grabbed, taken, static_cast<uint64_t>(*base));
  }
  if (taken < target) {
    // Taken before its slot is due, the picture goes out when it is: a stop, the maximum or a
    // pause that comes meanwhile still takes effect before this slot.
    MORVIX_TRY(idle_until(target));
    if (ending(now()) || flag_set(options.pause)) return {};
  }
  const uint64_t t = clock.now();
  const uint64_t current = (t - static_cast<uint64_t>(*base)) / interval;
  // Slots that passed while the loop was held up get the newest picture while the encoder has
  // room for it; the rest got no frame.
  while (held && current > slot && MORVIX_TRY(encoder->pump(t))) {
    MORVIX_TRY(write_held(slot));
    ++slot;
  }
  if (current > slot) {
    dropped += current - slot;
    slot = current;
  }
  // A slot whose predecessor is still on its way is dropped: the encoder is behind.
  if (!held || !MORVIX_TRY(encoder->pump(t))) {
    if (held) ++dropped;
    ++slot;
    return {};
  }
  MORVIX_TRY(write_held(slot));
  ++slot;
  return {};
}

Status Session::write_held(uint64_t k) {
  std::span<const uint8_t> bytes(held->data);
  if (held->width != width || held->height != height) {
    if (!held_written) {
      if (shared->i420) {
        fit_i420(*held, width, height, fitted);
      } else {
        fit_frame(*held, width, height, fitted);
      }
    }
    bytes = fitted;
  }
  if (held_written) {
    MORVIX_TRY(encoder->write_repeat(interval * k, bytes));
  } else if (bytes.data() == held->data.data()) {
    // The held bytes are not read again (a repeat is the sink's): it may take them.
    MORVIX_TRY(encoder->write_taking(interval * k, held->data));
  } else {
    MORVIX_TRY(encoder->write(interval * k, bytes));
  }
  held_written = true;
  last_written = k;
  ++written;
  return {};
}

Status Session::close_last_slot() {
  if (!encoder || !held) return {};
  // A loop held up before it saw the stop (a busy machine) left slots behind.
  const uint64_t due = static_cast<uint64_t>(active_time(loop_end).count()) / interval;
  if (due > slot) {
    dropped += due - slot;
    slot = due;
  }
  if (slot == 0 || (last_written && *last_written + 1 >= slot)) return {};
  // The encoder fell behind at the very end: wait for it, then the newest picture fills the last
  // slot, so the file ends where the active time does.
  while (!MORVIX_TRY(encoder->pump(clock.now() + kPauseSleepNs))) {
  }
  if (shared->take_latest(held)) held_written = false;
  --dropped;
  return write_held(slot - 1);
}

uint64_t Session::video_ns() const { return last_written ? (*last_written + 1) * interval : 0; }

void Session::adopt_live_mix(bool wait) {
  if (!live_starting.valid()) return;
  if (!wait && live_starting.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  LiveStart started = live_starting.get();
  if (!started.mix) {
    warn(fill_placeholders(recording_msg::kLiveMixWarning, {started.error}));
    return;
  }
  live = std::move(started.mix);
  at_step("live mix started");
}

void Session::drop_live_mix() {
  if (live_starting.valid()) (void)live_starting.get();
  live.reset();
  live_over = true;
}

void Session::start_live_mix() {
  if (!deps.start_live_mix || (!sys && !mic)) return;
  std::vector<audio::AudioTrack> tracks[2];
  for (auto source : {timeline::take::SoundSource::sys, timeline::take::SoundSource::mic}) {
    const bool sys_source = source == timeline::take::SoundSource::sys;
    if (!(sys_source ? sys : mic)) continue;
    const auto wav = timeline::take::segment_wav_path(output, source, 0);
    // A source is ready once its stream has started and the first samples are in its file.
    const auto start = audio::load_segment_start(wav);
    std::error_code ec;
    const auto size = std::filesystem::file_size(wav, ec);
    if (!start || ec || size <= 44) return;
    audio::AudioTrack t;
    t.path = wav;
    t.start_qpc = *start;
    tracks[sys_source ? 0 : 1].push_back(std::move(t));
  }
  live_over = true;
  const double freq = static_cast<double>(kFreq);
  const double total = static_cast<double>(video_ns()) / freq;
  const auto first = static_cast<uint64_t>(zero_qpc);
  const auto sys_segments = place_audio_segments(tracks[0], first, freq, {}, total);
  const auto mic_segments = place_audio_segments(tracks[1], first, freq, {}, total);
  // Starting its processes takes a while on a busy machine: the loop goes on meanwhile.
  try {
    live_starting = std::async(std::launch::async, [start = deps.start_live_mix, ffmpeg = options.ffmpeg,
                                                    sys_segments, mic_segments, out = output] {
      auto r = start(ffmpeg, sys_segments, mic_segments, out);
      return r ? LiveStart{std::move(*r), {}} : LiveStart{nullptr, r.error().message()};
    });
  } catch (const std::system_error&) {
    // No thread for it: the sound is mixed after the take.
  }
}

Status Session::run_loop() {
  while (true) {
    const int64_t t = now();
    if (ending(t)) break;
    if (paused) {
      if (flag_set(options.pause)) {
        MORVIX_TRY(idle_until(clock.now() + kPauseSleepNs));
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
    }
    MORVIX_TRY(frame_step());
    adopt_live_mix(false);
    if (live) {
      live->advance(video_ns());
    } else if (!live_over && !paused && pauses.empty() && base && slot % kLiveCheckSlots == 0) {
      start_live_mix();
    }
  }
  loop_end = now();
  if (paused) {
    pauses.emplace_back(pause_start, loop_end);
    paused = false;
  }
  MORVIX_TRY(close_last_slot());
  if (dropped > 0) {
    warn(fill_placeholders(recording_msg::kDroppedWarning,
                           {std::to_string(dropped), std::to_string(dropped + written)}));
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
  s.window = timeline::WindowInfo{left, top, width, height};

  if (options.camera) {
    auto cam =
        camera::spawn_recorder(options.ffmpeg, *options.camera, timeline::take::camera_rec_path(output));
    if (cam) {
      s.camera.emplace(std::move(*cam));
    } else {
      warn(fill_placeholders(recording_msg::kCameraStartWarning, {cam.error().message()}));
    }
  }
  s.shared = std::make_unique<SharedFrame>(options.crop, s.deps.i420_frames);
  // Time zero is stamped when the encoder starts (start_encoder): the first frame comes earlier.
  s.clock_stamp = std::make_shared<ClockStamp>(output);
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
  s.arrivals = ArrivalPhase(s.interval);
  // Until the encoder starts, the take counts from here (a gate moves it to the answer).
  s.active_origin = s.now();

  if (auto loop = s.run_loop(); !loop) {
    s.abandon();
    return std::unexpected(std::move(loop.error()));
  }
  if (!s.encoder) {
    // Not one picture came: nothing of the take is kept, and the message says why.
    const bool stopped = flag_set(options.stop);
    s.abandon();
    s.remove_pictureless_take();
    return fail(std::string(stopped ? recording_msg::kStoppedBeforeFirstFrame : recording_msg::kNoFrame));
  }
  auto result = s.finish();
  if (!result) s.abandon();
  return result;
}

// ---- the real workers ----

namespace {

// Takes the capture's I420 pictures.
class EncoderSink final : public FrameSink {
 public:
  explicit EncoderSink(LiveEncoder e) : encoder_(std::move(e)) {}
  Status write(uint64_t stamp_ns, std::span<const uint8_t> frame) override {
    return encoder_.send_i420(stamp_ns, frame);
  }
  Status write_taking(uint64_t stamp_ns, std::vector<uint8_t>& frame) override {
    return encoder_.send_i420_taking(stamp_ns, frame);
  }
  Status write_repeat(uint64_t stamp_ns, std::span<const uint8_t>) override {
    return encoder_.repeat(stamp_ns);
  }
  Result<bool> pump(uint64_t deadline) override { return encoder_.pump(deadline); }
  Result<uint64_t> finish() override { return encoder_.finish(); }

 private:
  LiveEncoder encoder_;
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
  d.i420_frames = true;
  d.start_capture = [item](SharedFrame& shared) {
    platform::CaptureOptions options;
    options.on_source_ended = [&shared] { shared.source_ended.store(true); };
    return platform::backend().capture(
        item, [&shared](const platform::MappedFrame& frame) { return on_frame_arrived(shared, frame); },
        options);
  };
  d.start_encoder = [](const std::filesystem::path& ffmpeg,
                       const media::EncoderArgs& a) -> Result<std::unique_ptr<FrameSink>> {
    auto e = MORVIX_TRY(LiveEncoder::spawn(ffmpeg, a));
    return std::make_unique<EncoderSink>(std::move(e));
  };
  d.start_audio = [](const std::filesystem::path& wav, bool loopback) -> std::unique_ptr<AudioWorker> {
    return std::make_unique<PulseWorker>(audio::start_capture(wav, loopback));
  };
  // A window take measures the pointer against the window wherever it is moved.
  d.start_sampler = [item] {
    return input::start_sampler(item.kind == platform::CaptureItem::Kind::window
                                    ? std::optional<platform::WindowId>(item.window)
                                    : std::nullopt);
  };
  d.start_live_mix = audio::LiveMix::start;
  return d;
}

Result<RecordResult> run_recording(const platform::CaptureItem& item, uint32_t width, uint32_t height,
                                   int32_t left, int32_t top, const std::filesystem::path& output,
                                   const RecordOptions& options) {
  // Written first, so that a take the recovery rebuilds after a kill still says so.
  if (!item.cursor_positions) (void)timeline::take::store_cursor_note(output);
  if (options.crop) {
    if (auto sub = region_capture_item(item, *options.crop)) {
      RecordOptions region = options;
      region.crop.reset();
      return run_recording(real_recording_deps(*sub), width, height, left, top, output, region);
    }
  }
  return run_recording(real_recording_deps(item), width, height, left, top, output, options);
}

std::optional<platform::CaptureItem> region_capture_item(const platform::CaptureItem& monitor,
                                                         const CropRect& crop) {
  // A picked stream shows what the desktop sends: its frames are cropped as they arrive.
  if (monitor.kind != platform::CaptureItem::Kind::monitor || monitor.picked) return std::nullopt;
  const CropRect c = effective_crop(crop, monitor.width, monitor.height);
  // A monitor under 2 pixels cannot hold the 2 × 2 minimum: the frame handler pads that one.
  if (c.w > monitor.width || c.h > monitor.height) return std::nullopt;
  return platform::CaptureItem::monitor(monitor.x + c.x, monitor.y + c.y, c.w, c.h);
}

}  // namespace morvix::capture
