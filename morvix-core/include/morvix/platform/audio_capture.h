// The sound server as the capture thread sees it: one capture stream of the system sound (the
// monitor of the default playback device) or of the default microphone, polled for packets.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "morvix/error.h"

namespace morvix::platform {

// Wave-format tags and bit depths as the WAV world names them; the capture thread decides from
// these how to read the samples.
inline constexpr uint16_t kFormatPcm = 1;
inline constexpr uint16_t kFormatFloat = 3;
inline constexpr uint16_t kFormatExtensible = 0xFFFE;

enum class SubFormat : uint8_t { None, Pcm, Float, Other };

struct MixFormat {
  uint16_t tag = 0;
  uint16_t bits_per_sample = 0;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SubFormat sub_format = SubFormat::None;  // only meaningful with kFormatExtensible
};

// A packet flagged silent stands for frames × channels zero samples; its data is not read.
inline constexpr uint32_t kPacketSilent = 0x2;

struct Packet {
  const void* data = nullptr;
  uint32_t frames = 0;
  uint32_t flags = 0;
};

// Which part of opening failed: each has its own message in the capture thread.
enum class OpenStep : uint8_t {
  Enumerator,      // reaching the sound server
  DefaultDevice,   // no default playback device / microphone
  Activate,        // the chosen device cannot be used
  Initialize,      // the capture stream cannot be created
  CaptureService,  // the stream never became ready
};

struct OpenFailure {
  OpenStep step;
  Error cause;  // the system's own text; may be empty
};

template <class T>
using OpenResult = std::expected<T, OpenFailure>;

// One capture stream. Calls come in this order: open, mix_format, initialize, start, then
// next_packet_size / get_buffer / release in a loop, stop. Nothing here blocks for long:
// next_packet_size answers at once, so a source that delivers nothing cannot hang a stop.
class AudioCaptureClient {
 public:
  virtual ~AudioCaptureClient() = default;
  // loopback: the system sound; otherwise the default microphone, which must not be a monitor.
  virtual OpenResult<void> open(bool loopback) = 0;
  virtual Result<MixFormat> mix_format() = 0;
  // Creates the stream in the given format, not yet running.
  virtual OpenResult<void> initialize(const MixFormat& format) = 0;
  virtual Status start() = 0;
  // Frames in the next packet; 0 when none is pending.
  virtual Result<uint32_t> next_packet_size() = 0;
  // The next packet; valid until release().
  virtual Result<Packet> get_buffer() = 0;
  virtual Status release(uint32_t frames) = 0;
  virtual Status stop() = 0;
};

// The PulseAudio client: PULSE_SERVER (or the usual defaults) names the server.
std::unique_ptr<AudioCaptureClient> make_pulse_capture_client();

}  // namespace morvix::platform
