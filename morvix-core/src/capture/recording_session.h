// The state of one take while run_recording works on it (only that thread touches it, but for the
// SharedFrame, which the capture thread fills).
#pragma once

#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/audio.h"
#include "morvix/camera.h"
#include "morvix/capture/audio_placement.h"
#include "morvix/capture/recording.h"
#include "morvix/common/clock.h"
#include "morvix/timeline/events.h"

namespace morvix::capture {

inline bool flag_set(const Flag& f) { return f && f->load(); }

// Keeps capture.clock.json current as the recording thread learns its parts: time zero when the
// encoder starts, the pauses at each resume.
class ClockStamp {
 public:
  explicit ClockStamp(std::filesystem::path output) : output_(std::move(output)) {}
  void set_first(uint64_t first_qpc) {
    std::lock_guard lock(mutex_);
    clock_.first_qpc = first_qpc;
    (void)store_take_clock(output_, clock_);
  }
  void set_pauses(const PauseList& pauses) {
    std::lock_guard lock(mutex_);
    clock_.pauses.clear();
    for (const auto& [p, r] : pauses)
      clock_.pauses.emplace_back(static_cast<uint64_t>(p), static_cast<uint64_t>(r));
    (void)store_take_clock(output_, clock_);
  }

 private:
  std::mutex mutex_;
  std::filesystem::path output_;
  TakeClock clock_;
};

struct Session {
  static constexpr uint64_t kFreq = 1'000'000'000;  // ticks of the recording clock per second

  Session(RecordingDeps d, Clock& c, const RecordOptions& o, std::filesystem::path out)
      : deps(std::move(d)), clock(c), options(o), output(std::move(out)) {}
  // Whatever way the take is left (an exception included), no worker outlives it.
  ~Session() { abandon(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  RecordingDeps deps;
  Clock& clock;
  const RecordOptions& options;
  std::filesystem::path output;
  timeline::WindowInfo window;

  std::optional<camera::CameraRecorder> camera;
  std::shared_ptr<ClockStamp> clock_stamp;
  std::unique_ptr<SharedFrame> shared;
  std::unique_ptr<platform::ScreenCapture> capture;
  std::optional<input::InputSampler> sampler;
  std::unique_ptr<AudioWorker> sys;
  std::unique_ptr<AudioWorker> mic;
  uint64_t sys_next = 0;
  uint64_t mic_next = 0;
  std::vector<audio::AudioTrack> sys_tracks;
  std::vector<audio::AudioTrack> mic_tracks;
  // The mix made while recording; gone once it failed or the take paused, which leave the sound
  // to the mix after the take.
  std::unique_ptr<audio::LiveMix> live;
  // Its processes start beside the loop, which takes the mix once they run.
  struct LiveStart {
    std::unique_ptr<audio::LiveMix> mix;
    std::string error;  // why there is none
  };
  std::future<LiveStart> live_starting;
  bool live_over = false;  // started once, or given up: not tried again

  uint64_t interval = 0;
  ArrivalPhase arrivals{0};  // set with the interval
  // Slot k is due when the active time reaches k × interval; its frame carries that stamp.
  uint64_t slot = 0;
  uint64_t written = 0;
  uint64_t dropped = 0;
  std::optional<uint64_t> last_written;  // the slot of the newest frame written
  // The counter instant at which slot 0 is due, moved on by every pause. Unset until the encoder
  // has started reading; its first value is the take's time zero.
  std::optional<int64_t> base;
  int64_t zero_qpc = 0;
  int64_t loop_end = 0;  // when the loop was left: the active time is measured there
  std::optional<FrameBuffer> held;
  bool held_written = false;    // the held picture went to the encoder already
  bool opening = false;         // the held picture is the one of the answer, for slot 0
  std::vector<uint8_t> fitted;  // a frame of another size, fitted to the encoder's
  std::unique_ptr<FrameSink> encoder;
  uint32_t width = 0;
  uint32_t height = 0;
  PauseList pauses;
  bool paused = false;
  int64_t pause_start = 0;
  int64_t active_origin = 0;

  int64_t now();
  std::chrono::nanoseconds active_time(int64_t at) const;
  // Starts the next segment of a source; null when the seam offers no sound.
  std::unique_ptr<AudioWorker> start_segment(bool loopback);
  // Stops the running sound threads (system sound first); `keep` appends their tracks.
  void stop_audio(bool keep);
  void enter_pause();
  void resume();
  // Sleeps until `deadline`, handing the encoder what waits meanwhile.
  Status idle_until(uint64_t deadline);
  Status start_encoder();
  // Whether the take ends now (stop flag or maximum).
  bool ending(int64_t at) const;
  Status frame_step();
  // Writes the held frame (fitted to the encoder's size) stamped as slot k.
  Status write_held(uint64_t k);
  // After the loop: the last slot gets a frame, so the video lasts the active time.
  Status close_last_slot();
  // The video's length: up to the end of the newest written slot.
  uint64_t video_ns() const;
  Status run_loop();
  // Starts the mix during the take once time zero and the start and format of every running
  // source's first segment are known.
  void start_live_mix();
  // Takes the started mix once it runs (`wait`: however long its start takes).
  void adopt_live_mix(bool wait);
  // The take paused or failed: its sound is mixed after it.
  void drop_live_mix();
  // Stops every worker that still runs, dropping what they hold (a failed take).
  void abandon();
  // A take that never got a picture keeps nothing: its sound segments, their stamps, the clock
  // and the camera's file go.
  void remove_pictureless_take();
  // The finishing of a take whose loop has ended, by its steps.
  Result<RecordResult> finish();
  void at_step(std::string_view step);
  void stop_picture_workers();
  void finish_camera();
  // The encoder's frame count; on failure the sound is dropped.
  Result<uint64_t> finish_video();
  // The video-only copy, or the fragmented file itself when the copy failed.
  Result<std::filesystem::path> copy_video();
  std::vector<PauseTicks> pause_ticks() const;
  // Mixes the sound over `picture` into `mixed`; the number of sound streams, 0 when nothing was
  // mixed.
  uint64_t mix_sound(const std::filesystem::path& picture, const std::filesystem::path& mixed);
  timeline::EventsDoc events_doc(const std::vector<input::InputSample>& samples) const;
};

}  // namespace morvix::capture
