#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "morvix/audio.h"
#include "morvix/common/clock.h"
#include "morvix/common/env.h"
#include "morvix/common/text.h"
#include "morvix/platform/backend.h"

namespace morvix::audio {

using platform::OpenFailure;
using platform::OpenStep;

struct AudioCapture::Outcome {
  std::optional<Result<AudioTrack>> result;  // empty when the thread ended abnormally
};

AudioCapture::AudioCapture() : start_qpc(std::make_shared<std::atomic<uint64_t>>(0)) {}

uint64_t qpc_now() { return morvix::qpc_now(); }

namespace {

std::string open_message(OpenStep step, bool loopback) {
  switch (step) {
    case OpenStep::Enumerator:
      return std::string(msg::kEnumerator);
    case OpenStep::DefaultDevice:
      return std::string(loopback ? msg::kNoPlayback : msg::kNoMicrophone);
    case OpenStep::Activate:
      return std::string(msg::kActivate);
    case OpenStep::Initialize:
      return std::string(msg::kInitialize);
    case OpenStep::CaptureService:
      return std::string(msg::kCaptureService);
  }
  return std::string(msg::kActivate);
}

std::unexpected<Error> open_error(OpenFailure f, bool loopback) {
  return fail(open_message(f.step, loopback), std::move(f.cause));
}

// How the packets of a mix format are read: as floats, as 16-bit integers, or not at all.
enum class SampleKind { Float, Int16, Unsupported };

SampleKind sample_kind(const platform::MixFormat& f) {
  using platform::SubFormat;
  if (f.tag == platform::kFormatPcm && f.bits_per_sample == 16) return SampleKind::Int16;
  if (f.tag == platform::kFormatFloat && f.bits_per_sample == 32) return SampleKind::Float;
  if (f.tag == platform::kFormatExtensible) {
    // The sub-format decides: 32-bit integers read as floats would be noise at full scale.
    if (f.bits_per_sample == 16 && f.sub_format == SubFormat::Pcm) return SampleKind::Int16;
    if (f.bits_per_sample == 32 && f.sub_format == SubFormat::Float) return SampleKind::Float;
  }
  return SampleKind::Unsupported;
}

// A server can lose the first stretch of a stream (measured: tens of milliseconds on a cold start),
// and then the first sample is later than the moment the stream started. The first burst holds
// everything captured up to its arrival, so arrival minus its length is when its first sample
// was taken, give or take the stream's latency. A stamp within that latency of the start stays.
// The stream runs from some moment of the start's round trip, which a loaded machine can stretch
// to most of a second (measured: 0.8 s): a burst holding sound from before the stamp moves it
// back, though never before the start was asked for, since a burst can also arrive ahead of time
// (a monitor of a sink playing ahead).
constexpr uint64_t kStartSlackNs = 20'000'000;

void correct_start(std::atomic<uint64_t>& start_qpc, uint64_t asked, uint64_t arrival, uint64_t frames,
                   uint32_t rate) {
  if (rate == 0) return;
  const auto span =
      static_cast<uint64_t>(static_cast<double>(frames) * static_cast<double>(morvix::qpc_freq()) / rate);
  const uint64_t stamped = start_qpc.load();
  if (stamped == 0 || arrival <= span) return;
  if (arrival - span > stamped + kStartSlackNs) {
    start_qpc.store(arrival - span);
  } else if (arrival - span < stamped) {
    start_qpc.store(std::max(arrival - span, asked));
  }
}

}  // namespace

Result<AudioTrack> run_capture(platform::AudioCaptureClient& client, const std::filesystem::path& path,
                               const std::atomic<bool>& stop, std::atomic<uint64_t>& start_qpc,
                               bool loopback) {
  if (auto r = client.open(loopback); !r) return open_error(std::move(r.error()), loopback);

  const auto format = MORVIX_TRY_CTX(client.mix_format(), msg::kMixFormat);
  const SampleKind kind = sample_kind(format);
  if (kind == SampleKind::Unsupported || format.channels == 0) {
    return fail(fill_placeholders(msg::kUnsupportedFormat,
                                  {std::to_string(format.tag), std::to_string(format.bits_per_sample)}));
  }

  if (auto r = client.initialize(format); !r) return open_error(std::move(r.error()), loopback);

  WavFile wav = MORVIX_TRY_CTX(create_wav(path, format.sample_rate, format.channels),
                               fill_placeholders(msg::kCreateWav, {utf8_lossy(path.native())}));

  const uint64_t asked = qpc_now();
  MORVIX_TRY_CTX(client.start(), msg::kStart);
  start_qpc.store(qpc_now());
  // Beside the file from the start: a take cut short still knows where its sound goes.
  (void)store_segment_start(path, start_qpc.load());

  std::vector<uint8_t> buffer;
  // The first burst is held until its start is known: whoever sees samples in the file (the mix
  // during the take places the segment then) reads the stamp they keep.
  std::vector<uint8_t> first_bytes;
  const uint16_t channels = format.channels;
  bool first_burst = true;
  while (!stop.load()) {
    auto size = MORVIX_TRY_CTX(client.next_packet_size(), msg::kPacketSize);
    if (size == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
      continue;
    }
    const uint64_t arrival = qpc_now();
    uint64_t burst_frames = 0;
    // One burst: every pending packet, without looking at the stop flag in between.
    while (size != 0) {
      const auto packet = MORVIX_TRY_CTX(client.get_buffer(), msg::kGetBuffer);
      const bool silent = (packet.flags & platform::kPacketSilent) != 0;
      // A silent packet may come without data (a hole in the stream): it still takes its time.
      if (packet.frames != 0 && (packet.data != nullptr || silent)) {
        if (silent) {
          buffer.assign(size_t{packet.frames} * channels * 2, 0);
        } else {
          convert_to_i16(packet.data, packet.frames, channels, kind == SampleKind::Float, buffer);
        }
        if (first_burst) {
          first_bytes.insert(first_bytes.end(), buffer.begin(), buffer.end());
        } else {
          MORVIX_TRY(append_samples(wav, buffer));
        }
      }
      MORVIX_TRY_CTX(client.release(packet.frames), msg::kRelease);
      burst_frames += packet.frames;
      size = MORVIX_TRY_CTX(client.next_packet_size(), msg::kPacketSize);
    }
    if (first_burst) {
      first_burst = false;
      const uint64_t stamped = start_qpc.load();
      correct_start(start_qpc, asked, arrival, burst_frames, format.sample_rate);
      if (start_qpc.load() != stamped) (void)store_segment_start(path, start_qpc.load());
      MORVIX_TRY(append_samples(wav, first_bytes));
      first_bytes = {};
    }
  }

  (void)client.stop();  // the file is complete either way
  const uint32_t frames = MORVIX_TRY(finalize_wav(std::move(wav)));
  return AudioTrack{path, start_qpc.load(), frames, format.sample_rate, channels};
}

Result<AudioTrack> run_capture(const std::filesystem::path& path, const std::atomic<bool>& stop,
                               std::atomic<uint64_t>& start_qpc, bool loopback) {
  auto client = platform::backend().audio();
  return run_capture(*client, path, stop, start_qpc, loopback);
}

namespace {

std::chrono::milliseconds held_back(bool loopback) {
  const auto setting = env_var(kHoldBackVar.data());
  if (!setting) return {};
  const std::string_view v = *setting;
  const std::string_view source = loopback ? "sys:" : "mic:";
  if (!v.starts_with(source)) return {};
  uint32_t ms = 0;
  const auto digits = v.substr(source.size());
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || end != digits.data() + digits.size()) return {};
  return std::chrono::milliseconds(ms);
}

}  // namespace

AudioCapture start_capture(const std::filesystem::path& path, bool loopback, ClientFactory factory) {
  const auto hold = held_back(loopback);
  AudioCapture cap;
  cap.outcome = std::make_shared<AudioCapture::Outcome>();
  try {
    cap.thread = std::jthread([path, loopback, hold, factory = std::move(factory), start_qpc = cap.start_qpc,
                               outcome = cap.outcome](std::stop_token token) {
      // The capture loop reads a plain flag; a stop request sets it.
      std::atomic<bool> stop{false};
      std::stop_callback on_stop(token, [&stop] { stop.store(true); });
      for (const auto until = std::chrono::steady_clock::now() + hold;
           !stop.load() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      try {
        auto client = factory();
        if (client == nullptr) {
          outcome->result = fail(std::string(msg::kEnumerator), Error(""));
        } else {
          outcome->result = run_capture(*client, path, stop, *start_qpc, loopback);
        }
      } catch (...) {
        // Left empty: stop_capture reports the thread as crashed.
      }
    });
  } catch (const std::system_error&) {
    // No thread: stop_capture reports it.
  }
  return cap;
}

AudioCapture start_capture(const std::filesystem::path& path, bool loopback) {
  return start_capture(path, loopback, [] { return platform::backend().audio(); });
}

Result<AudioTrack> stop_capture(AudioCapture& capture) {
  if (!capture.thread.joinable()) return fail(std::string(msg::kNoThread));
  capture.thread.request_stop();
  capture.thread.join();
  auto outcome = std::move(capture.outcome);
  if (!outcome || !outcome->result) return fail(std::string(msg::kThreadCrashed));
  return std::move(*outcome->result);
}

}  // namespace morvix::audio
