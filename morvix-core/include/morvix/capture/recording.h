// One take from its first step to its result: the camera, the screen capture, the input sampler
// and the sound threads are started, captured frames are paced into the encoder at a fixed rate
// with paused time left out, and the stop finishes the video, the sound and the documents.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvix/audio_types.h"
#include "morvix/capture/shared_frame.h"
#include "morvix/common/clock.h"
#include "morvix/error.h"
#include "morvix/input.h"
#include "morvix/media/encoder.h"
#include "morvix/platform/screen_capture.h"

namespace morvix::audio {
class LiveMix;
}

namespace morvix::capture {

namespace recording_msg {
inline constexpr std::string_view kNoFrame =
    "没有收到任何画面帧。通常是窗口已最小化或被关闭——请还原窗口后重试。";
inline constexpr std::string_view kCameraStartWarning = "警告：摄像头启动失败（{}），本次录制不含摄像头";
inline constexpr std::string_view kCaptureStopWarning = "停止捕获时出错（可能窗口已关闭）：{}";
inline constexpr std::string_view kCameraFinishWarning = "警告：摄像头收尾失败（{}），本次录制不含摄像头";
inline constexpr std::string_view kCameraOffsetWarning = "警告：摄像头时长锚定异常（{}s），退回 spawn 锚点";
inline constexpr std::string_view kCameraMetaWarning = "警告：写摄像头元信息失败（{}）";
inline constexpr std::string_view kRemuxWarning = "警告：重封装失败（{}），已保留可播放的分片文件：{}";
inline constexpr std::string_view kMixWarning = "警告：混音失败（{}），输出无音频版本";
inline constexpr std::string_view kLiveMixWarning = "警告：录制中的混音未成（{}），改为录完后混音";
inline constexpr std::string_view kEventsWriteFailed = "写入事件文件失败：{}";
inline constexpr std::string_view kDroppedWarning = "警告：编码器跟不上，{} 个画面时隙未写入（共 {} 个）";
inline constexpr std::string_view kRecordingVanished = "录制文件不见了：{}";
inline constexpr std::string_view kStoppedBeforeFirstFrame =
    "录制在第一个画面之前就停止了，没有保存任何内容。";
}  // namespace recording_msg

using Flag = std::shared_ptr<std::atomic<bool>>;

// Where start_record and the recording thread meet. The take is ready once its capture holds a
// picture and its encoder runs; start_record answers then, and the instant of the answer is the
// take's time zero, where the page's timer starts. So the first slot holds what the screen showed
// at the answer, and nothing the page counts waits on the capture or the encoder starting.
class StartGate {
 public:
  explicit StartGate(Clock& clock = RealClock::instance()) : clock_(clock) {}
  // The recording thread: the take can begin. Waits for the answer and gives its instant.
  uint64_t ready();
  // The recording thread, on any way out: the answer need not wait any longer.
  void close();
  // start_record: waits until the take is ready or its thread has ended, at most `bound`, then
  // answers; gives the answer's instant.
  uint64_t answer(std::chrono::nanoseconds bound);

 private:
  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool closed_ = false;
  std::optional<uint64_t> answered_;
};

// How long start_record waits for the take to be ready before it answers all the same (the take
// then counts from that answer, and its first picture fills the slots until it comes).
inline constexpr std::chrono::seconds kStartWait{3};

struct RecordOptions {
  std::filesystem::path ffmpeg;
  std::optional<std::string> camera;
  std::chrono::nanoseconds max_duration{std::chrono::seconds(3600)};
  Flag pause;  // absent: never set
  Flag stop;   // absent: never set
  std::optional<CropRect> crop;
  uint32_t fps = 60;
  uint32_t bitrate = 16'000'000;
  bool mic = false;
  bool system_audio = false;
  media::EncoderKind encoder = media::EncoderKind::Libx264;
  // Present: the take counts from start_record's answer, which waits for the take to be ready.
  // Absent: the take counts from the start of its loop.
  std::shared_ptr<StartGate> gate;
};

struct RecordResult {
  std::filesystem::path events_path;
  uint64_t active_ms = 0;
  uint64_t frames = 0;
  uint64_t frames_captured = 0;
  uint64_t file_bytes = 0;
  uint64_t audio_tracks = 0;
  uint64_t cursor_points = 0;
  uint64_t click_events = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The paused spans of a take: (counter at the pause, counter at the resume).
using PauseList = std::vector<std::pair<int64_t, int64_t>>;

// Summed length of the pauses, each max(resume - pause, 0) ticks at `freq` ticks a second (below 2
// counts as 1).
std::chrono::nanoseconds paused_total(std::span<const std::pair<int64_t, int64_t>> pauses, uint64_t freq);

// Whole nanoseconds of 1 / max(fps, 1) seconds, rounded to the nearest.
uint64_t frame_interval_ns(uint32_t fps);

// When in its slot the loop takes the newest picture. A source that draws at the slot rate (or a
// whole fraction of it) delivers its pictures at one phase of the slots; taken right at that
// phase, the jitter of both sides now and then gives a slot the picture before and the next slot
// the one after, so one picture is repeated and the next never shown. Taking each slot's picture
// half an interval away from that phase keeps every one of them.
//
// Moving the take is itself safe only the short way: a take moved later across the pictures'
// phase gives one slot two pictures (one of them never written), moved earlier across it, none
// (a repeat). So the take goes to the phase half an interval from the pictures that is nearest
// to where it is, which may lie before the slot is due; a phase the pictures do not agree on (a
// few late grabs, a source at another rate) leaves it where it is.
class ArrivalPhase {
 public:
  explicit ArrivalPhase(uint64_t interval) : interval_(interval) {}
  // A new picture grabbed at `grabbed` and taken at `taken`, slot 0 due at `base` (all counter
  // values). A grab stamp that cannot be this picture's (after the take, long before it, or
  // before slot 0) is not counted.
  void note(uint64_t grabbed, uint64_t taken, uint64_t base);
  // How long after a slot is due its picture is taken (negative: before), less than one interval
  // either way: 0 until enough pictures came at one phase.
  int64_t offset() const { return offset_; }

 private:
  uint64_t interval_;
  double cos_ = 0, sin_ = 0, weight_ = 0;  // decaying sums of the phases as angles
  uint32_t count_ = 0;
  int64_t offset_ = 0;
};

// The longest take a caller may ask for; longer maxima are clamped to it, so the frame targets
// base + interval × n can never overflow.
inline constexpr double kMaxTakeSeconds = 7.0 * 24 * 3600;
// max(seconds, 1) clamped to kMaxTakeSeconds (NaN gives 1 s).
std::chrono::nanoseconds clamp_max_duration(double seconds);

// Copies a frame of another size into a width × height BGRA buffer: its top-left part kept, the
// rest opaque black. `out` is resized (its capacity reused from frame to frame).
void fit_frame(const FrameBuffer& frame, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

// The pauses as the camera metadata stores them: for each, the active time at which it happened
// and its length, in seconds (counter values at `freq` ticks a second).
std::vector<std::pair<double, double>> camera_pauses(const PauseList& pauses, int64_t first_qpc, double freq);

// ---- what survives an interrupted take ----

// The time base of a take while it runs, kept in capture.clock.json beside capture.mp4: the counter
// of its first frame (0 until then) and its pauses so far. With each segment's start stamp it lets
// the recovery place the sound of a take that never reached its stop.
struct TakeClock {
  uint64_t first_qpc = 0;
  std::vector<std::pair<uint64_t, uint64_t>> pauses;  // (counter at the pause, counter at the resume)
};
Status store_take_clock(const std::filesystem::path& output, const TakeClock& clock);
std::optional<TakeClock> load_take_clock(const std::filesystem::path& output);

// ---- seams: what a take drives, so the session can be run against scripted workers ----

// The encoder's input as the loop sees it. Writes never block: a frame the encoder cannot take at
// once waits in the sink, and the loop drops the slots that come while it waits.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Starts handing over one frame (BGRA of the size the sink was started with, or its I420 form
  // when RecordingDeps::i420_frames is set) stamped `stamp_ns` of active time. Called only when
  // the previous frame has been handed over.
  virtual Status write(uint64_t stamp_ns, std::span<const uint8_t> frame) = 0;
  // As write, for a frame the caller gives up: the sink may keep its bytes and leave in `frame` a
  // buffer of its own for the caller to refill, instead of copying them. The default copies.
  virtual Status write_taking(uint64_t stamp_ns, std::vector<uint8_t>& frame) {
    return write(stamp_ns, frame);
  }
  // The same picture as the previous write again (a slot without a new frame); a sink that keeps
  // the converted picture skips the conversion.
  virtual Status write_repeat(uint64_t stamp_ns, std::span<const uint8_t> frame) {
    return write(stamp_ns, frame);
  }
  // Hands waiting bytes over until none wait or the clock reaches `deadline` (a deadline already
  // past only tries once); gives whether none wait.
  virtual Result<bool> pump(uint64_t deadline) = 0;
  // Hands over what waits, closes the input, waits for the end and gives the number of frames
  // written. A sink dropped without finish closes its input too, so what was written stays a
  // playable fragment.
  virtual Result<uint64_t> finish() = 0;
};

// One running sound segment.
class AudioWorker {
 public:
  virtual ~AudioWorker() = default;
  virtual Result<audio::AudioTrack> stop() = 0;
};

struct RecordingDeps {
  Clock* clock = nullptr;  // monotonic clock and counter (ticks of qpc_freq())
  // The sink takes I420 pictures of its even size (FrameBuffer's I420 form) instead of BGRA: the
  // capture thread converts each frame as it copies it out of the grab.
  bool i420_frames = false;
  std::function<Result<std::unique_ptr<platform::ScreenCapture>>(SharedFrame&)> start_capture;
  std::function<Result<std::unique_ptr<FrameSink>>(const std::filesystem::path& ffmpeg,
                                                   const media::EncoderArgs&)>
      start_encoder;
  std::function<std::unique_ptr<AudioWorker>(const std::filesystem::path& wav, bool loopback)> start_audio;
  std::function<input::InputSampler()> start_sampler;
  // Mixes the sound while the take records (audio::LiveMix::start); unset, the sound is mixed
  // after the take.
  std::function<Result<std::unique_ptr<audio::LiveMix>>(
      const std::filesystem::path& ffmpeg, std::span<const audio::AudioSegment> system,
      std::span<const audio::AudioSegment> mic, const std::filesystem::path& output)>
      start_live_mix;
  // Called as the finishing passes each of its steps (by name); tests stop the process there.
  std::function<void(std::string_view step)> at_finish_step;
};

// The real workers for `item`: the X11 screen capture, the ffmpeg encoder, PulseAudio, the X
// pointer, the real clock.
RecordingDeps real_recording_deps(const platform::CaptureItem& item);

// What a region take captures: the region's own rectangle of the monitor, as the frame handler
// would crop it (moved inside the monitor, at least 2 × 2), so only its pixels are grabbed. None
// for a window item.
std::optional<platform::CaptureItem> region_capture_item(const platform::CaptureItem& monitor,
                                                         const CropRect& crop);

// Records one take into the folder of `output` (capture.mp4). `width`, `height`, `left` and `top`
// are the captured area on the desktop: the events document's window and the frame size until
// the first frame arrives. A width or height of 0 (a source whose size is not known before its
// pictures come) takes the size of the take's frame.
Result<RecordResult> run_recording(const platform::CaptureItem& item, uint32_t width, uint32_t height,
                                   int32_t left, int32_t top, const std::filesystem::path& output,
                                   const RecordOptions& options);
Result<RecordResult> run_recording(RecordingDeps deps, uint32_t width, uint32_t height, int32_t left,
                                   int32_t top, const std::filesystem::path& output,
                                   const RecordOptions& options);

}  // namespace morvix::capture
