// Sound of a recording: capture threads that write WAV segments, and the mix of those segments into
// the take's video.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "morvix/audio_types.h"
#include "morvix/common/clock.h"
#include "morvix/error.h"
#include "morvix/platform/audio_capture.h"

namespace morvix::audio {

// ---- messages ----
namespace msg {
inline constexpr std::string_view kEnumerator = "连接 PulseAudio 失败";
inline constexpr std::string_view kNoPlayback = "找不到默认播放设备（loopback 需要它）";
inline constexpr std::string_view kNoMicrophone = "找不到默认麦克风";
inline constexpr std::string_view kActivate = "读取 PulseAudio 音源信息失败";
inline constexpr std::string_view kMixFormat = "读取混音格式失败";
inline constexpr std::string_view kUnsupportedFormat = "不支持的音频格式：tag={} bits={}";
inline constexpr std::string_view kInitialize = "初始化音频客户端失败";
inline constexpr std::string_view kCaptureService = "等待 PulseAudio 录音流就绪失败";
inline constexpr std::string_view kCreateWav = "创建 WAV 失败：{}";
inline constexpr std::string_view kStart = "启动音频采集失败";
inline constexpr std::string_view kPacketSize = "读取包长度失败";
inline constexpr std::string_view kGetBuffer = "读取音频缓冲失败";
inline constexpr std::string_view kRelease = "释放音频缓冲失败";
inline constexpr std::string_view kNoThread = "音频线程不存在";
inline constexpr std::string_view kThreadCrashed = "音频线程崩溃";
inline constexpr std::string_view kNothingToMix = "没有可混入的音频";
inline constexpr std::string_view kMixStart = "启动混音失败";
inline constexpr std::string_view kMixFailed = "混音失败：{}";
inline constexpr std::string_view kMixShortVideo = "输出的画面（{} 秒）比原视频（{} 秒）短";
inline constexpr std::string_view kMixNoVideo = "输出中没有可读的画面";
inline constexpr std::string_view kNotRepairable = "不是可修复的 WAV 文件";
}  // namespace msg

// ---- capture ----

using ClientFactory = std::function<std::unique_ptr<platform::AudioCaptureClient>()>;

// One running capture thread, owned by the recording session.
struct AudioCapture {
  struct Outcome;
  std::shared_ptr<std::atomic<uint64_t>> start_qpc;
  std::shared_ptr<Outcome> outcome;  // filled by the thread before it ends
  // Last, so it is stopped and joined first: a handle dropped or replaced while its thread runs
  // stops and joins it, so no thread outlives its file.
  std::jthread thread;

  AudioCapture();
};

// "sys:MS" or "mic:MS" in this variable holds that source back MS milliseconds before its stream
// opens, as on machines whose sound server starts late: test desktops use it so that the sound
// starts after the picture.
inline constexpr std::string_view kHoldBackVar = "MORVIX_TEST_SOUND_DELAY";

// The counter of the recording clock; 0 when it cannot be read.
uint64_t qpc_now();

// Starts a capture thread writing `path`; returns at once. A thread that cannot be created leaves
// the handle without one, which stop_capture reports.
AudioCapture start_capture(const std::filesystem::path& path, bool loopback);
AudioCapture start_capture(const std::filesystem::path& path, bool loopback, ClientFactory factory);

// The thread body.
Result<AudioTrack> run_capture(const std::filesystem::path& path, const std::atomic<bool>& stop,
                               std::atomic<uint64_t>& start_qpc, bool loopback);
Result<AudioTrack> run_capture(platform::AudioCaptureClient& client, const std::filesystem::path& path,
                               const std::atomic<bool>& stop, std::atomic<uint64_t>& start_qpc,
                               bool loopback);

// Sets the stop flag, waits for the thread and returns its result. The handle is spent afterwards.
Result<AudioTrack> stop_capture(AudioCapture& capture);

// ---- WAV files ----

struct WavFile {
  int fd = -1;
  uint32_t sample_rate = 0;
  uint32_t data_len = 0;  // saturates at 0xFFFFFFFF
  uint16_t channels = 0;

  WavFile() = default;
  WavFile(WavFile&&) noexcept;
  WavFile& operator=(WavFile&&) noexcept;
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;
  ~WavFile();  // closes the file if finalize_wav was never called
};

// The 44 header bytes.
std::string wav_header_bytes(uint32_t sample_rate, uint16_t channels, uint32_t data_len);
// Writes the header in one write at the file's current position.
Status write_wav_header(int fd, uint32_t sample_rate, uint16_t channels, uint32_t data_len);
Result<WavFile> create_wav(const std::filesystem::path& path, uint32_t sample_rate, uint16_t channels);
Status append_samples(WavFile& wav, std::span<const uint8_t> bytes);
// Rewrites the header with the final length and closes the file; the frame count.
Result<uint32_t> finalize_wav(WavFile wav);

// A packet as interleaved 16-bit little-endian samples: floats clamped to [-1, 1] and scaled by
// 32767 (NaN gives 0), 16-bit integers copied. `out` is cleared first.
void convert_to_i16(const void* samples, uint32_t frames, uint16_t channels, bool is_float,
                    std::vector<uint8_t>& out);

// ---- what survives an interrupted take ----

// The start of a segment, kept beside its WAV (timeline::take::segment_start_path) from the moment its
// stream starts, so that a take cut short before its mix can still place the sound.
Status store_segment_start(const std::filesystem::path& wav, uint64_t start_qpc);
std::optional<uint64_t> load_segment_start(const std::filesystem::path& wav);

// Rewrites the lengths in the header of a WAV that was never finalised (a crash leaves those of
// an empty file) from the file's own length, whole sample frames only; the track it holds, with
// start_qpc 0. Refuses a file whose header is not one the capture writes.
Result<AudioTrack> repair_wav(const std::filesystem::path& wav);

// ---- mix ----

// Fixed-point text with three decimals, independent of the locale.
std::string fixed3(double value);
// Seconds as whole milliseconds, halves away from zero, saturating at the int64 range.
int64_t delay_ms(double seconds);

// The filter chain of a source with one segment.
std::string align_input(size_t input, double start, std::string_view label);
// Appends the chains of a source with two or more segments and their concatenation.
void segment_chain(std::span<const size_t> inputs, std::span<const AudioSegment> segments,
                   std::string_view label, std::vector<std::string>& parts);

// The graph and the ffmpeg arguments (without the program) of a mix. `length`, the video's
// duration when known, bounds the output: the sound is padded without end and cut there.
std::string mix_graph(std::span<const AudioSegment> system, std::span<const AudioSegment> mic);
std::vector<std::string> mix_args(std::span<const AudioSegment> system, std::span<const AudioSegment> mic,
                                  const std::filesystem::path& video, const std::filesystem::path& output,
                                  std::optional<double> length = std::nullopt);

// The same graph split in two: the mixed stream [aout] alone, its sources numbered from input 0,
// and the microphone's own stream [m2] alone.
std::string mixed_stream_graph(std::span<const AudioSegment> system, std::span<const AudioSegment> mic);
std::string mic_stream_graph(std::span<const AudioSegment> mic);

// The mix of a video whose length is known, as processes that run side by side (the loudness
// chain, the AAC encoders and each stream are ffmpeg work on one thread apiece): the mixed graph
// writes raw sound to the mixed stream's encoder, the microphone's stream is encoded beside them,
// and the mux copies the picture and both streams into the output. Arguments without the program;
// a part that a source does not need is empty.
struct MixPlan {
  std::vector<std::string> mixed_graph, mixed_encoder, mic_encoder, mux;
  std::filesystem::path mixed_stream, mic_stream;  // the encoded streams, beside the output
};
MixPlan mix_plan(std::span<const AudioSegment> system, std::span<const AudioSegment> mic,
                 const std::filesystem::path& video, const std::filesystem::path& output, double length);
// The encoded stream n of a mix into `output`, removed once the mix has ended; what a killed mix
// left of them is the recovery's to remove.
std::filesystem::path mix_stream_path(const std::filesystem::path& output, int n);

// The pieces of a plan: an encoder of raw 48 kHz stereo floats on its standard input into
// `stream` (cut at `length`, fixed3 text, when given); the mux of the picture and the encoded
// streams; a graph over raw 16-bit inputs read from descriptors 3, 4, … whose stream `label`
// goes out as raw floats on standard output.
struct RawInput {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};
std::vector<std::string> stream_encoder_args(const std::filesystem::path& stream,
                                             std::optional<std::string_view> length);
std::vector<std::string> stream_mux_args(bool system, bool mic, const std::filesystem::path& video,
                                         const std::filesystem::path& mixed_stream,
                                         const std::filesystem::path& mic_stream,
                                         const std::filesystem::path& output);
std::vector<std::string> raw_graph_args(std::span<const RawInput> inputs, const std::string& graph,
                                        std::string_view label);

// How long the sound of a mix over `video` runs: the video's length from its index (kept in
// `indexed`), else from its container; none when neither can be read.
std::optional<double> mix_length(const std::filesystem::path& ffmpeg, const std::filesystem::path& video,
                                 std::optional<double>& indexed);
// Runs the mux of a plan and checks that `output` kept the whole picture (`indexed` seconds).
Status mux_streams(const std::filesystem::path& ffmpeg, const std::vector<std::string>& mux,
                   const std::filesystem::path& output, std::optional<double> indexed);

// Copies the video of `video` and lays the sound of both sources over it into `output`.
Status mix_tracks(std::span<const AudioSegment> system, std::span<const AudioSegment> mic,
                  const std::filesystem::path& ffmpeg, const std::filesystem::path& video,
                  const std::filesystem::path& output);

// ---- the mix during the take ----

// The encoded stream n of a mix made during the take into `output`; what a killed take left of
// them is the recovery's to remove.
std::filesystem::path live_stream_path(const std::filesystem::path& output, int n);

// The same graphs and encoders as the mix after the take, fed while the take records: a thread
// tails the first segment of each source as its capture writes it and hands the samples to the
// graphs, and the graphs' sound goes on to the encoders as far as the picture has come. The stop
// then only feeds the rest, ends the sound where the picture ends, and muxes. Anything that goes
// wrong leaves the WAVs as they are for the mix after the take.
class LiveMix {
 public:
  // `system` and `mic` hold at most one placed segment each, whose WAV already holds samples.
  static Result<std::unique_ptr<LiveMix>> start(const std::filesystem::path& ffmpeg,
                                                std::span<const AudioSegment> system,
                                                std::span<const AudioSegment> mic,
                                                const std::filesystem::path& output);
  // Stops every process and removes the encoded streams.
  ~LiveMix();
  LiveMix(const LiveMix&) = delete;
  LiveMix& operator=(const LiveMix&) = delete;

  // The picture now lasts `picture_ns`: the sound before it (less a margin) may be encoded.
  void advance(uint64_t picture_ns);
  // Frames of 48 kHz sound handed to the encoders so far (the lesser of the streams).
  uint64_t handed_frames() const;
  // Once the captures have finished their WAVs: given the segments as the take placed them (they
  // must make the graphs it started with), feeds the rest, ends the sound at the length of
  // `video` and muxes the picture of `video` with both streams into `output`. `at_step` hears
  // "live streams encoded" before the mux.
  Status finish(std::span<const AudioSegment> system, std::span<const AudioSegment> mic,
                const std::filesystem::path& video, const std::filesystem::path& output,
                const std::function<void(std::string_view)>& at_step = {});

  struct State;

 private:
  explicit LiveMix(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace morvix::audio
