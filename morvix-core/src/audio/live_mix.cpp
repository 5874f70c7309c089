// The mix made while the take records: the graphs of the mix after the take, over raw pipes fed
// from the WAVs as their captures write them, and the encoders behind them, held back to the
// picture's length so that the stop has only the rest to do.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "morvix/audio.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/process.h"

namespace morvix::audio {

namespace {

constexpr std::string_view kLiveFailed = "边录边混失败：{}";
constexpr std::string_view kLiveOtherSound = "录到的声音与开始混音时不同";
constexpr std::string_view kLiveNoLength = "读不出画面的时长";
constexpr std::string_view kLiveAhead = "已编码的声音超过了画面";
constexpr std::string_view kLiveGraphEnded = "混音过程提前结束";
constexpr std::string_view kLiveFeedFailed = "送入混音的声音中断";

constexpr uint64_t kFrameBytes = 8;        // a 48 kHz stereo frame of 32-bit floats
constexpr uint64_t kRate = 48000;          // what the graphs put out
constexpr uint64_t kMarginFrames = kRate;  // held back from the picture's end while it grows
constexpr int kIdlePollMs = 20;            // how often a WAV that has not grown is looked at again
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

Error live_error(std::string_view why) { return Error(fill_placeholders(kLiveFailed, {std::string(why)})); }

// The format of a WAV the capture writes: its 44-byte header.
Result<RawInput> read_format(const std::filesystem::path& wav) {
  std::string head(44, '\0');
  const int fd = ::open(wav.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  ssize_t got;
  do {
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (got < 0) return fail(Error::from_errno(err));
  if (got < 44 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 8, "WAVEfmt ") != 0 ||
      head.compare(36, 4, "data") != 0)
    return fail(std::string(msg::kNotRepairable));
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(head[at]) | static_cast<uint8_t>(head[at + 1]) << 8);
  };
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16;
  };
  RawInput in{u32(24), u16(22)};
  if (u16(20) != 1 || u16(34) != 16 || in.channels == 0 || in.sample_rate == 0)
    return fail(std::string(msg::kNotRepairable));
  return in;
}

// Frames that -t with this fixed3 text keeps of a 48 kHz stream: its whole milliseconds × 48.
std::optional<uint64_t> frames_of(std::string_view fixed) {
  std::string digits;
  for (char c : fixed)
    if (c != '.') digits += c;
  uint64_t ms = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return ms * (kRate / 1000);
}

}  // namespace

// One WAV tailed into one graph input.
struct Feed {
  int file = -1;
  process::Child* graph = nullptr;
  size_t input = 0;
  std::string pending;
  size_t done = 0;
  bool closed = false;
};

// One graph whose sound goes on to its encoder, as far as it may.
struct Stream {
  std::optional<process::Child> graph;
  std::optional<process::Child> encoder;
  std::filesystem::path path;
  std::string text;  // the graph
  std::thread thread;
  uint64_t forwarded = 0;  // bytes
  bool reached = false;    // the encoder has had all it gets
  bool failed = false;
};

struct LiveMix::State {
  std::filesystem::path ffmpeg;
  std::vector<std::filesystem::path> system, mic;  // the WAVs it was started on
  Stream mixed, own;                               // [aout] and the microphone's [m2]
  std::vector<Feed> feeds;
  std::thread feeder;
  std::atomic<bool> final{false};  // the WAVs are complete: feed them to their ends
  std::atomic<bool> stop{false};
  std::atomic<bool> feed_failed{false};
  mutable std::mutex mutex;  // guards the limits below against the handing threads
  std::condition_variable moved;
  uint64_t horizon = 0;       // frames that may be encoded so far
  uint64_t limit = kNoLimit;  // frames the streams get, once known

  ~State() { halt(); }

  void halt() {
    stop = true;
    for (Stream* s : {&mixed, &own}) {
      if (s->graph) s->graph->kill();
      if (s->encoder) s->encoder->kill();
    }
    {
      std::lock_guard lock(mutex);
      moved.notify_all();
    }
    if (feeder.joinable()) feeder.join();
    for (Stream* s : {&mixed, &own})
      if (s->thread.joinable()) s->thread.join();
    for (auto& f : feeds)
      if (f.file >= 0) {
        ::close(f.file);
        f.file = -1;
      }
    for (Stream* s : {&mixed, &own})
      if (!s->path.empty()) remove_quietly(s->path);
  }

  void feed_loop() {
    std::vector<char> buffer(1 << 16);
    while (!stop) {
      bool progress = false, open = false;
      std::vector<pollfd> waiting;
      for (auto& f : feeds) {
        if (f.closed) continue;
        open = true;
        if (f.done == f.pending.size()) {
          f.pending.clear();
          f.done = 0;
          // Seen before the read: what the capture wrote before it finished is read now.
          const bool complete = final.load();
          const ssize_t n = ::read(f.file, buffer.data(), buffer.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return fail_feed();
          if (n == 0 && complete) {
            f.graph->close_extra_input(f.input);
            f.closed = true;
            progress = true;
            continue;
          }
          f.pending.assign(buffer.data(), static_cast<size_t>(n));
          progress = progress || n > 0;
        }
        if (f.done < f.pending.size()) {
          const int fd = f.graph->extra_input_fd(f.input);
          const ssize_t w = ::write(fd, f.pending.data() + f.done, f.pending.size() - f.done);
          if (w > 0) {
            f.done += static_cast<size_t>(w);
            progress = true;
          } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            waiting.push_back({fd, POLLOUT, 0});
          } else {
            return fail_feed();  // the graph has gone
          }
        }
      }
      if (!open) return;
      if (!progress) (void)::poll(waiting.data(), waiting.size(), kIdlePollMs);
    }
  }

  uint64_t forwarded_of(const Stream& s) {
    std::lock_guard lock(mutex);
    return s.forwarded;
  }

  void fail_feed() {
    feed_failed = true;
    std::lock_guard lock(mutex);
    moved.notify_all();
  }

  // Reads the graph's sound and hands the encoder what lies within the limits; the rest waits
  // here until the picture has come that far.
  void hand_loop(Stream& s) {
    std::vector<char> buffer(1 << 18);
    std::string held;
    const int from = s.graph->stdout_fd();
    while (!stop) {
      const ssize_t n = ::read(from, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      held.append(buffer.data(), static_cast<size_t>(n));
      uint64_t allowed;
      {
        std::lock_guard lock(mutex);
        allowed = std::min(horizon, limit);
      }
      const uint64_t sent = forwarded_of(s);
      const uint64_t room = allowed * kFrameBytes > sent ? allowed * kFrameBytes - sent : 0;
      const size_t give = static_cast<size_t>(std::min<uint64_t>(room, held.size()));
      if (give > 0) {
        if (!s.encoder->write_all(std::string_view(held.data(), give))) break;
        held.erase(0, give);
      }
      std::lock_guard lock(mutex);
      s.forwarded += give;
      // (A limit set while this handing was under way may lie below what it handed.)
      if (limit != kNoLimit && s.forwarded >= limit * kFrameBytes) {
        s.reached = s.forwarded == limit * kFrameBytes;
        break;
      }
    }
    s.encoder->close_stdin();
    std::lock_guard lock(mutex);
    if (!s.reached) s.failed = true;
    moved.notify_all();
  }

  Status start_stream(Stream& s, const std::vector<std::filesystem::path>& wavs, std::string graph,
                      std::string_view label, std::filesystem::path path) {
    std::vector<RawInput> inputs;
    for (const auto& w : wavs) inputs.push_back(MORVIX_TRY(read_format(w)));
    process::SpawnOptions g;
    g.argv.push_back(ffmpeg.string());
    for (auto& a : raw_graph_args(inputs, graph, label)) g.argv.push_back(std::move(a));
    g.out = process::Stdio::Pipe;
    g.err = process::Stdio::Pipe;
    g.extra_inputs = wavs.size();
    s.graph = MORVIX_TRY_CTX(process::Child::spawn(g), std::string(msg::kMixStart));
    (void)process::enlarge_pipe(s.graph->stdout_fd());
    process::SpawnOptions e;
    e.argv.push_back(ffmpeg.string());
    for (auto& a : stream_encoder_args(path, std::nullopt)) e.argv.push_back(std::move(a));
    e.in = process::Stdio::Pipe;
    e.err = process::Stdio::Pipe;
    s.path = path;
    s.encoder = MORVIX_TRY_CTX(process::Child::spawn(e), std::string(msg::kMixStart));
    s.text = std::move(graph);
    for (size_t k = 0; k < wavs.size(); ++k) {
      Feed f;
      f.file = ::open(wavs[k].c_str(), O_RDONLY | O_CLOEXEC);
      if (f.file < 0) return fail(Error::from_errno(errno));
      f.graph = &*s.graph;
      f.input = k;
      feeds.push_back(std::move(f));
      if (::lseek(feeds.back().file, 44, SEEK_SET) != 44) return fail(Error::from_errno(errno));
      const int fd = s.graph->extra_input_fd(k);
      (void)process::enlarge_pipe(fd);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return {};
  }

  Status ended(Stream& s) {
    if (s.failed) return fail(live_error(kLiveGraphEnded));
    auto st = s.encoder->wait();
    if (!st) return fail(fill_placeholders(msg::kMixFailed, {st.error().message()}));
    if (!st->success())
      return fail(fill_placeholders(msg::kMixFailed, {trim_unicode(s.encoder->stderr_text())}));
    return {};
  }
};

LiveMix::LiveMix(std::unique_ptr<State> state) : state_(std::move(state)) {}

LiveMix::~LiveMix() = default;

Result<std::unique_ptr<LiveMix>> LiveMix::start(const std::filesystem::path& ffmpeg,
                                                std::span<const AudioSegment> system,
                                                std::span<const AudioSegment> mic,
                                                const std::filesystem::path& output) {
  if ((system.empty() && mic.empty()) || system.size() > 1 || mic.size() > 1)
    return fail(std::string(msg::kNothingToMix));
  auto state = std::make_unique<State>();
  State& s = *state;
  s.ffmpeg = ffmpeg;
  for (const auto& seg : system) s.system.push_back(seg.path);
  for (const auto& seg : mic) s.mic.push_back(seg.path);
  if (!system.empty()) {
    std::vector<std::filesystem::path> wavs = s.system;
    wavs.insert(wavs.end(), s.mic.begin(), s.mic.end());
    MORVIX_TRY(
        s.start_stream(s.mixed, wavs, mixed_stream_graph(system, mic), "aout", live_stream_path(output, 0)));
  }
  if (!mic.empty())
    MORVIX_TRY(s.start_stream(s.own, s.mic, mic_stream_graph(mic), "m2", live_stream_path(output, 1)));
  s.feeder = std::thread([&s] { s.feed_loop(); });
  for (Stream* st : {&s.mixed, &s.own})
    if (st->graph) st->thread = std::thread([&s, st] { s.hand_loop(*st); });
  return std::unique_ptr<LiveMix>(new LiveMix(std::move(state)));
}

void LiveMix::advance(uint64_t picture_ns) {
  const auto frames =
      static_cast<uint64_t>(static_cast<unsigned __int128>(picture_ns) * kRate / 1'000'000'000);
  std::lock_guard lock(state_->mutex);
  state_->horizon = std::max(state_->horizon, frames > kMarginFrames ? frames - kMarginFrames : 0);
}

uint64_t LiveMix::handed_frames() const {
  std::lock_guard lock(state_->mutex);
  uint64_t least = kNoLimit;
  for (const Stream* st : {&state_->mixed, &state_->own})
    if (st->graph) least = std::min(least, st->forwarded / kFrameBytes);
  return least == kNoLimit ? 0 : least;
}

Status LiveMix::finish(std::span<const AudioSegment> system, std::span<const AudioSegment> mic,
                       const std::filesystem::path& video, const std::filesystem::path& output,
                       const std::function<void(std::string_view)>& at_step) {
  State& s = *state_;
  // Only the sound the graphs were started on, placed as they were, makes the same mix.
  auto paths = [](std::span<const AudioSegment> segs) {
    std::vector<std::filesystem::path> out;
    for (const auto& seg : segs) out.push_back(seg.path);
    return out;
  };
  const bool same = paths(system) == s.system && paths(mic) == s.mic &&
                    (system.empty() || mixed_stream_graph(system, mic) == s.mixed.text) &&
                    (mic.empty() || mic_stream_graph(mic) == s.own.text);
  if (!same) return fail(live_error(kLiveOtherSound));
  std::optional<double> indexed;
  const auto length = mix_length(s.ffmpeg, video, indexed);
  const auto frames = length ? frames_of(fixed3(*length)) : std::nullopt;
  if (!frames || *frames == 0) return fail(live_error(kLiveNoLength));
  {
    std::lock_guard lock(s.mutex);
    for (Stream* st : {&s.mixed, &s.own})
      if (st->graph && st->forwarded > *frames * kFrameBytes) return fail(live_error(kLiveAhead));
    s.limit = *frames;
    s.horizon = kNoLimit;
  }
  s.final = true;
  // The graphs' padding runs without end: each stream is done once its encoder has had the
  // picture's length, whatever the graph still makes.
  {
    std::unique_lock lock(s.mutex);
    s.moved.wait(lock, [&] {
      if (s.feed_failed) return true;
      for (Stream* st : {&s.mixed, &s.own})
        if (st->graph && !st->reached && !st->failed) return false;
      return true;
    });
  }
  if (s.feed_failed) return fail(live_error(kLiveFeedFailed));
  for (Stream* st : {&s.mixed, &s.own}) {
    if (!st->graph) continue;
    st->graph->kill();
    if (st->thread.joinable()) st->thread.join();
  }
  s.stop = true;
  if (s.feeder.joinable()) s.feeder.join();
  for (Stream* st : {&s.mixed, &s.own})
    if (st->graph) MORVIX_TRY(s.ended(*st));
  if (at_step) at_step("live streams encoded");
  return mux_streams(s.ffmpeg,
                     stream_mux_args(!system.empty(), !mic.empty(), video, s.mixed.path, s.own.path, output),
                     output, indexed);
}

}  // namespace morvix::audio
