// A capture client that plays back a script: which step fails, and what packets arrive when.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "morvix/common/clock.h"
#include "morvix/platform/audio_capture.h"

namespace morvix::testing {

struct ScriptedPacket {
  std::vector<uint8_t> bytes;  // empty with frames != 0: a packet without data
  uint32_t frames = 0;
  uint32_t flags = 0;
  bool gap = false;  // no packet pending at this point: next_packet_size answers 0 once
};

struct FakeScript {
  std::optional<platform::OpenFailure> open_failure;
  std::optional<Error> format_failure;
  platform::MixFormat format{platform::kFormatFloat, 32, 48000, 2, platform::SubFormat::None};
  std::optional<platform::OpenFailure> init_failure;
  std::optional<Error> start_failure;
  int start_ms = 0;  // how long the start's round trip takes
  std::deque<ScriptedPacket> packets;
  int fail_size_call = -1;          // 0-based call of next_packet_size that fails
  int fail_get_call = -1;           // 0-based call of get_buffer that fails
  int fail_release_call = -1;       // 0-based call of release that fails
  std::function<void(int)> on_get;  // called with the index of each get_buffer call
};

class FakeCaptureClient final : public platform::AudioCaptureClient {
 public:
  explicit FakeCaptureClient(FakeScript script) : s_(std::move(script)) {}

  platform::OpenResult<void> open(bool loopback) override {
    opened_loopback = loopback;
    if (s_.open_failure) return std::unexpected(*s_.open_failure);
    return {};
  }
  Result<platform::MixFormat> mix_format() override {
    if (s_.format_failure) return std::unexpected(*s_.format_failure);
    return s_.format;
  }
  platform::OpenResult<void> initialize(const platform::MixFormat&) override {
    if (s_.init_failure) return std::unexpected(*s_.init_failure);
    return {};
  }
  Status start() override {
    if (s_.start_failure) return std::unexpected(*s_.start_failure);
    if (s_.start_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s_.start_ms));
    started = true;
    started_at = qpc_now();
    return {};
  }
  Result<uint32_t> next_packet_size() override {
    if (size_calls++ == s_.fail_size_call) return std::unexpected(Error("size broke"));
    if (s_.packets.empty()) return 0u;
    if (s_.packets.front().gap) {
      s_.packets.pop_front();
      return 0u;
    }
    return s_.packets.front().frames;
  }
  Result<platform::Packet> get_buffer() override {
    const int call = get_calls++;
    if (s_.on_get) s_.on_get(call);
    if (call == s_.fail_get_call) return std::unexpected(Error("buffer broke"));
    const ScriptedPacket& p = s_.packets.front();
    return platform::Packet{p.bytes.empty() ? nullptr : p.bytes.data(), p.frames, p.flags};
  }
  Status release(uint32_t frames) override {
    if (release_calls++ == s_.fail_release_call) return std::unexpected(Error("release broke"));
    released_frames += frames;
    s_.packets.pop_front();
    return {};
  }
  Status stop() override {
    stopped = true;
    return {};
  }

  bool opened_loopback = false;
  bool started = false;
  uint64_t started_at = 0;  // when start() returned
  bool stopped = false;
  std::atomic<int> size_calls{0};
  int get_calls = 0;
  int release_calls = 0;
  uint64_t released_frames = 0;

 private:
  FakeScript s_;
};

}  // namespace morvix::testing
