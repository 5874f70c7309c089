// PulseAudio behind the capture-client seam. Each client owns a private, non-threaded main loop
// that is only ever run for a bounded time, so no call can block the capture thread for long.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <string>

#include "morvix/platform/audio_capture.h"

namespace morvix::platform {

namespace {

// Bounds each wait separately, not a whole call: open() waits up to three times, so it can take
// about 15 seconds.
constexpr int kConnectTimeoutMs = 5000;
// Pending main-loop work dispatched per poll; enough to drain a burst without spinning forever.
constexpr int kMaxDispatch = 64;
// About 10 ms fragments: the server's default fragment lets it drop seconds at a stream's start.
constexpr pa_usec_t kFragmentUsec = 10'000;

Error pa_error(int err) { return Error(pa_strerror(err)); }

// Expects open(), initialize() and start() in that order, with mix_format() usable once open() has
// succeeded. Capture then repeats next_packet_size(), get_buffer() and release(), holding at most
// one fragment at a time.
class PulseCapture final : public AudioCaptureClient {
 public:
  PulseCapture() = default;
  ~PulseCapture() override { close(); }

  // Connects, asks for the default devices, then looks up the chosen source. Each request is
  // asynchronous and is waited for here. On failure the objects made so far stay in their members
  // for close() to free. Call it once per object.
  OpenResult<void> open(bool loopback) override {
    mainloop_ = pa_mainloop_new();
    if (mainloop_ == nullptr) return std::unexpected(OpenFailure{OpenStep::Enumerator, Error("")});
    context_ = pa_context_new(pa_mainloop_get_api(mainloop_), "Morvix");
    if (context_ == nullptr) return std::unexpected(OpenFailure{OpenStep::Enumerator, Error("")});
    // NOAUTOSPAWN makes this fail when no server runs, rather than start one. Success only means
    // that connecting has begun, hence the wait below.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(OpenFailure{OpenStep::Enumerator, context_error()});
    }
    const bool ready = run_until(
        [&] {
          const auto s = pa_context_get_state(context_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        kConnectTimeoutMs);
    // The wait also ends on a failed state, so the state itself has to be read again; `ready` only
    // tells a failure from a timeout.
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return std::unexpected(OpenFailure{OpenStep::Enumerator, ready ? context_error() : Error("timed out")});
    }

    // The server's idea of the defaults, as any other client would see them now.
    struct Defaults {
      bool done = false;
      std::string sink, source;
    } defaults;
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* d = static_cast<Defaults*>(user);
          // The names are copied because the server info is valid only during the callback. On a
          // null info `done` is still set, so the wait ends and the empty names are reported as a
          // missing default device.
          if (info != nullptr) {
            if (info->default_sink_name != nullptr) d->sink = info->default_sink_name;
            if (info->default_source_name != nullptr) d->source = info->default_source_name;
          }
          d->done = true;
        },
        &defaults);
    if (!finish(op, [&] { return defaults.done; })) {
      return std::unexpected(OpenFailure{OpenStep::Enumerator, context_error()});
    }

    if (loopback) {
      if (defaults.sink.empty()) {
        return std::unexpected(OpenFailure{OpenStep::DefaultDevice, Error("no default sink")});
      }
      // PulseAudio exposes what a sink plays as a source of this name: "speakers" is recorded
      // through "speakers.monitor".
      source_ = defaults.sink + ".monitor";
    } else {
      if (defaults.source.empty()) {
        return std::unexpected(OpenFailure{OpenStep::DefaultDevice, Error("no default source")});
      }
      source_ = defaults.source;
    }

    struct SourceQuery {
      bool done = false, found = false;
      pa_sample_spec spec{};
      pa_channel_map map{};
      uint32_t monitor_of = PA_INVALID_INDEX;
    } query;
    op = pa_context_get_source_info_by_name(
        context_, source_.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
          auto* q = static_cast<SourceQuery*>(user);
          // The callback runs once for a source and once more with eol set, at the end or on an
          // error. Only that last call sets `done`, so the details are in place before the wait
          // ends.
          if (eol != 0 || info == nullptr) {
            q->done = true;
            return;
          }
          q->found = true;
          q->spec = info->sample_spec;
          q->map = info->channel_map;
          q->monitor_of = info->monitor_of_sink;
        },
        &query);
    if (!finish(op, [&] { return query.done; })) {
      return std::unexpected(OpenFailure{OpenStep::Activate, context_error()});
    }
    if (!query.found) {
      // An unknown name also finishes the query, just without a source. The context's error tells
      // that case from other failures.
      const int err = pa_context_errno(context_);
      if (err == PA_ERR_NOENTITY) {
        return std::unexpected(OpenFailure{OpenStep::DefaultDevice, Error("no such source: " + source_)});
      }
      return std::unexpected(OpenFailure{OpenStep::Activate, pa_error(err)});
    }
    // With no real microphone the server makes a sink's monitor the default source: recording
    // it would put the system sound into the microphone track.
    if (!loopback && query.monitor_of != PA_INVALID_INDEX) {
      return std::unexpected(
          OpenFailure{OpenStep::DefaultDevice, Error("default source " + source_ + " is a monitor")});
    }
    device_spec_ = query.spec;
    device_map_ = query.map;
    return {};
  }

  Result<MixFormat> mix_format() override {
    // The specification is zeroed until open() fills it, and a zeroed one fails this test.
    if (!pa_sample_spec_valid(&device_spec_)) return std::unexpected(Error("invalid sample specification"));
    MixFormat f;
    f.sample_rate = device_spec_.rate;
    f.channels = device_spec_.channels;
    if (device_spec_.format == PA_SAMPLE_S16LE) {
      f.tag = kFormatPcm;
      f.bits_per_sample = 16;
    } else {
      // Anything else is asked for as float, which the server converts to.
      f.tag = kFormatFloat;
      f.bits_per_sample = 32;
    }
    return f;
  }

  OpenResult<void> initialize(const MixFormat& format) override {
    pa_sample_spec spec{};
    // Either the PCM tag or a width of 16 bits selects 16-bit samples; the rest becomes 32-bit
    // float.
    spec.format =
        format.tag == kFormatPcm || format.bits_per_sample == 16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
    spec.rate = format.sample_rate;
    spec.channels = static_cast<uint8_t>(format.channels);
    // next_packet_size() divides by this to turn bytes into frames. Stereo float takes 8 bytes a
    // frame.
    frame_bytes_ = pa_frame_size(&spec);
    pa_channel_map map = device_map_;
    // The device's channel map fits only its own channel count, and a stream cannot be made from a
    // map and specification that disagree.
    if (map.channels != spec.channels) pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(context_, "Morvix capture", &spec, &map);
    if (stream_ == nullptr) return std::unexpected(OpenFailure{OpenStep::Initialize, context_error()});

    pa_buffer_attr attr;
    // The value -1 leaves a field to the server. Only maxlength and fragsize matter for recording;
    // the other three concern playback.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    // At 48000 Hz in stereo float, 10 ms is 480 frames or 3840 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    // The stream starts corked, so no sound is gathered until start(). ADJUST_LATENCY asks the
    // server to fit the device's latency to the fragment size.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
      return std::unexpected(OpenFailure{OpenStep::Initialize, context_error()});
    }
    const bool settled = run_until(
        [&] {
          const auto s = pa_stream_get_state(stream_);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        kConnectTimeoutMs);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::unexpected(
          OpenFailure{OpenStep::CaptureService, settled ? context_error() : Error("timed out")});
    }
    return {};
  }

  // Uncorks the stream and waits for the reply. `done` says that the server answered and `ok` that
  // it agreed; both are needed.
  Status start() override {
    struct Ack {
      bool done = false, ok = false;
    } ack;
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* user) {
          auto* a = static_cast<Ack*>(user);
          a->ok = success != 0;
          a->done = true;
        },
        &ack);
    if (!finish(op, [&] { return ack.done; }) || !ack.ok) return std::unexpected(context_error());
    return {};
  }

  // Returns the frames of the fragment at the head of the stream, or 0 when there is none. The
  // fragment stays held until release(), so repeated calls give the same count and run no
  // main-loop work meanwhile.
  Result<uint32_t> next_packet_size() override {
    if (peeked_) return pending_.frames;
    // No thread drives the main loop, so sound that has arrived is taken in only when this runs.
    MORVIX_TRY(dispatch_pending());
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) return std::unexpected(context_error());
      if (bytes == 0) return 0u;  // nothing pending (data is NULL too)
      const size_t frames = bytes / frame_bytes_;
      if (frames == 0) {
        // Less than a frame cannot be written; drop it rather than stall on it.
        if (pa_stream_drop(stream_) < 0) return std::unexpected(context_error());
        continue;
      }
      peeked_ = true;
      pending_.frames = static_cast<uint32_t>(frames);
      // A hole (data NULL) is time the server has no sound for: silence of its length keeps every
      // later sample at its own time.
      pending_.data = data;
      pending_.flags = data == nullptr ? kPacketSilent : 0;
      return pending_.frames;
    }
  }

  // Can be called without next_packet_size(), which it then calls itself. The data still belongs
  // to the stream and must be used before release().
  Result<Packet> get_buffer() override {
    if (!peeked_) {
      const uint32_t frames = MORVIX_TRY(next_packet_size());
      if (frames == 0) return Packet{};
    }
    return pending_;
  }

  // The frame count is ignored because the library drops whole fragments. A hole must be dropped
  // like sound, but an empty peek must not, which the peeked_ test ensures.
  Status release(uint32_t) override {
    if (!peeked_) return {};
    peeked_ = false;
    pending_ = Packet{};
    if (pa_stream_drop(stream_) < 0) return std::unexpected(context_error());
    return {};
  }

  // Ends only the stream; the context and main loop remain for close(). A second call finds no
  // stream and succeeds.
  Status stop() override {
    if (stream_ == nullptr) return {};
    const int r = pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    peeked_ = false;
    if (r < 0) return std::unexpected(context_error());
    return {};
  }

 private:
  Error context_error() const { return context_ ? pa_error(pa_context_errno(context_)) : Error(""); }

  // Runs the main loop, each wait bounded by what is left of the deadline, until `done`.
  template <class Done>
  bool run_until(Done done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The loop is stepped by hand because this call takes a timeout, in microseconds: 5000 ms
      // starts as 5,000,000, which fits an int.
      if (pa_mainloop_prepare(mainloop_, static_cast<int>(left.count())) < 0) return false;
      if (pa_mainloop_poll(mainloop_) < 0) return false;
      if (pa_mainloop_dispatch(mainloop_) < 0) return false;
    }
    return true;
  }

  // Waits for an operation's callback; false when it could not be sent or never answered.
  template <class Done>
  bool finish(pa_operation* op, Done done) {
    if (op == nullptr) return false;
    // A cancelled operation stops running without its callback, so that ends the wait too, and
    // done() is asked again before success is reported.
    const bool ok = run_until([&] { return done() || pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                              kConnectTimeoutMs);
    pa_operation_unref(op);
    return ok && done();
  }

  Status dispatch_pending() {
    for (int i = 0; i < kMaxDispatch; ++i) {
      // Does not block, and returns 0 once nothing is left to do. Reaching the limit is no error:
      // the rest waits for the next call.
      const int n = pa_mainloop_iterate(mainloop_, 0, nullptr);
      if (n < 0) return std::unexpected(Error("main loop ended"));
      if (n == 0) break;
    }
    // Checked after dispatching, since that is when a lost connection or a killed stream shows in
    // the states.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
        !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
      return std::unexpected(context_error());
    }
    return {};
  }

  // Goes in reverse order of creation: the stream needs the context, and the context the main
  // loop. Null checks let it follow an open() that failed halfway.
  void close() {
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    if (mainloop_ != nullptr) {
      pa_mainloop_free(mainloop_);
      mainloop_ = nullptr;
    }
  }

  pa_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::string source_;
  pa_sample_spec device_spec_{};
  pa_channel_map device_map_{};
  // Starts at 1 so that it is a valid divisor even before initialize() sets it.
  size_t frame_bytes_ = 1;
  // True from a successful peek until the matching drop; pending_ has meaning only in that time.
  bool peeked_ = false;
  Packet pending_;
};

}  // namespace

std::unique_ptr<AudioCaptureClient> make_pulse_capture_client() { return std::make_unique<PulseCapture>(); }

}  // namespace morvix::platform
