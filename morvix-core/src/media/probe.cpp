/*
 * Finds out a media file's length, frame size and number of audio streams, mostly from the text
 * ffmpeg prints about its input. parse_description turns that text into a Description line by
 * line, and the callers that run ffmpeg feed it the captured standard error and pick out one
 * field. Two length functions go other ways: video_stream_seconds has ffmpeg copy the video to a
 * null output and reads its progress report, and indexed_video_seconds asks libavformat inside
 * this process. Those two return errors with a reason; the other probes fold a failure into an
 * empty optional or 0.
 */
#include "morvix/media/probe.h"

#include <charconv>
#include <string>
#include <system_error>
#include <thread>

#include "media/av_error.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/media/ffmpeg_args.h"
#include "morvix/media/run.h"
#include "morvix/process.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace morvix::media {

namespace {

// The whole text as a number, an optional leading "+" allowed.
std::optional<double> read_double(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // from_chars takes a minus sign itself, so without this "+-5" would be read as -5.
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must reach the end of the text: "30k" is refused, not read as 30.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> read_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "Duration: 00:01:02.50, start: 0.0" gives 0 * 3600 + 1 * 60 + 2.5 = 62.5 seconds. "Duration:
// N/A" has one part instead of three and gives nothing.
std::optional<double> duration_field(std::string_view line) {
  constexpr std::string_view key = "Duration: ";
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view field = line.substr(at + key.size());
  if (size_t comma = field.find(','); comma != std::string_view::npos) field = field.substr(0, comma);
  field = trim_unicode(field);
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t colon = field.find(':', pos);
    parts.push_back(
        field.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  double v[3];
  // A part that is not a number counts as 0; only a wrong number of parts rejects the field.
  for (int i = 0; i < 3; ++i) v[i] = read_double(trim_unicode(parts[i])).value_or(0.0);
  return v[0] * 3600 + v[1] * 60 + v[2];
}

std::optional<uint32_t> dimension(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  if (v < 1 || v > 99999) return std::nullopt;
  return v;
}

// Both sides of the first "x" must be digits only, from 1 to 99999. "1920x1080" passes, while
// "1920x1080," fails on its comma and is left to loose_size_word.
std::optional<FrameSize> exact_size_word(std::string_view word) {
  const size_t x = word.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = dimension(word.substr(0, x));
  auto h = dimension(word.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return FrameSize{*w, *h};
}

bool size_char(char c) { return (c >= '0' && c <= '9') || c == 'x' || c == '.'; }

// Strips whatever cannot belong to a size from both ends first, so "1920x1080," and "(1920x1080)"
// both give 1920 by 1080.
std::optional<FrameSize> loose_size_word(std::string_view t) {
  while (!t.empty() && !size_char(t.front())) t.remove_prefix(1);
  while (!t.empty() && !size_char(t.back())) t.remove_suffix(1);
  const size_t x = t.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = read_u32(t.substr(0, x));
  auto h = read_u32(t.substr(x + 1));
  // Smaller "sizes" are codec tags such as "0x21".
  if (!w || !h || *w < 16 || *h < 16) return std::nullopt;
  return FrameSize{*w, *h};
}

VideoLine video_line(std::string_view line) {
  VideoLine v;
  // parse_description passes in any line that holds "Video:", so this tells real stream lines from
  // the rest.
  v.stream = trim_unicode(line).starts_with("Stream #");
  if (const size_t at = line.find("Video: "); at != std::string_view::npos) {
    const auto fields = description_fields(line.substr(at + 7));
    // The field after the codec, with its brackets: "h264 (High), yuv420p(tv, bt709), 1920x1080"
    // gives "yuv420p(tv, bt709)".
    if (fields.size() >= 2) v.pixel_format = std::string(fields[1]);
  }
  const auto words = split_words(line);
  for (size_t i = 0; i < words.size(); ++i) {
    // The first exact size on the line is kept, whereas the last loose one wins.
    if (!v.exact_size) v.exact_size = exact_size_word(words[i]);
    if (auto size = loose_size_word(words[i])) v.loose_size = size;
    if (words[i] == "fps" && i > 0) {
      // A number outside 1 to 240 is ignored and leaves a rate found earlier on the line in place.
      if (auto fps = read_double(words[i - 1]); fps && *fps >= 1.0 && *fps <= 240.0) v.fps = *fps;
    }
  }
  return v;
}

}  // namespace

// Splits at commas outside round and square brackets, so "a (b, c), d" gives "a (b, c)" and "d".
// The fields are views into `s` and live no longer than its text. Empty input gives one empty
// field, a stray closing bracket is ignored, and an unclosed one keeps the rest in a single field.
std::vector<std::string_view> description_fields(std::string_view s) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t from = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || (s[i] == ',' && depth == 0)) {
      out.push_back(trim_unicode(s.substr(from, i - from)));
      from = i + 1;
    } else if (s[i] == '(' || s[i] == '[') {
      ++depth;
    } else if ((s[i] == ')' || s[i] == ']') && depth > 0) {
      --depth;
    }
  }
  return out;
}

Description parse_description(std::string_view ffmpeg_text) {
  // The lines are views into this local copy, so whatever goes into the Description must own its
  // data, as pixel_format does.
  const std::string text = utf8_lossy(ffmpeg_text);
  Description d;
  for (std::string_view line : split_lines(text)) {
    // The first line with a readable duration wins; later ones are not looked at.
    if (!d.duration) d.duration = duration_field(line);
    const std::string_view t = trim_unicode(line);
    if (t.starts_with("Stream #") && t.find(": Audio:") != std::string_view::npos) ++d.audio_streams;
    if (line.find("Video:") != std::string_view::npos) d.video.push_back(video_line(line));
  }
  return d;
}

std::optional<FrameSize> first_exact_size(const Description& description) {
  for (const VideoLine& v : description.video)
    if (v.exact_size) return v.exact_size;
  return std::nullopt;
}

std::vector<std::string> audio_probe_argv(const std::filesystem::path& media) {
  return ffmpeg_input("mov", media);
}

// Every failure (a refused file, a process that does not start, a timeout) gives 0, so 0 does not
// prove that the file is silent. The exit status is not judged, because ffmpeg reports failure
// when it is given no output file, even after describing the input.
uint64_t count_audio_streams(const std::filesystem::path& ffmpeg, const std::filesystem::path& media,
                             std::chrono::milliseconds timeout) {
  if (!check_media_file(media)) return 0;
  process::SpawnOptions opts;
  opts.argv.push_back(ffmpeg.string());
  for (auto& a : audio_probe_argv(media)) opts.argv.push_back(std::move(a));
  opts.err = process::Stdio::Pipe;
  auto child = process::Child::spawn(opts);
  if (!child) return 0;
  // A file on a stalled share must not hold the export or the transcription forever.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!child->try_wait()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      child->kill();
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto status = child->wait();  // joins the standard-error drain, so the text is complete
  if (!status) return 0;
  return parse_description(child->stderr_text()).audio_streams;
}

std::optional<double> container_seconds(const std::filesystem::path& ffmpeg,
                                        const std::filesystem::path& file) {
  std::vector<std::string> args = {"-nostdin", "-hide_banner"};
  for (auto& a : ffmpeg_input("mov", file)) args.push_back(std::move(a));
  auto out = run_ffmpeg(ffmpeg, std::move(args));  // exits 1: no output file was given
  if (!out) return std::nullopt;
  return parse_description(out->err).duration;
}

// The report repeats its keys as the run goes on, so the last readable line gives the final
// position: "out_time_us=2500000" gives 2.5. A value that is not a whole number, such as "N/A", is
// skipped and the earlier one stays.
std::optional<double> progress_seconds(std::string_view progress_text) {
  constexpr std::string_view key = "out_time_us=";
  std::optional<double> seconds;
  for (std::string_view line : split_lines(progress_text)) {
    if (!line.starts_with(key)) continue;
    long long us = 0;
    auto [end, ec] = std::from_chars(line.data() + key.size(), line.data() + line.size(), us);
    if (ec == std::errc() && end == line.data() + line.size()) seconds = static_cast<double>(us) / 1e6;
  }
  return seconds;
}

Result<std::optional<double>> video_stream_seconds(const std::filesystem::path& ffmpeg,
                                                   const std::filesystem::path& file) {
  process::SpawnOptions opt;
  opt.argv = {ffmpeg.native(), "-nostdin", "-v", "error"};
  for (auto& a : ffmpeg_input("mov", file)) opt.argv.push_back(std::move(a));
  // Only the first video stream is taken, and its packets are copied without decoding. The
  // progress report goes to standard output, which leaves standard error for the message used when
  // the run fails.
  for (const char* a : {"-map", "0:v:0", "-c", "copy", "-f", "null", "-progress", "pipe:1", "-nostats", "-"})
    opt.argv.push_back(a);
  opt.out = process::Stdio::Pipe;
  opt.err = process::Stdio::Pipe;
  auto out = MORVIX_TRY(process::run(opt));
  if (!out.status.success()) return fail(std::string(trim_unicode(out.err)));
  return progress_seconds(out.out);
}

// Takes the duration libavformat knows once the file is open, without reading packets through to
// the end. A stream duration of 153600 in units of 1/15360 second gives 10.0. An empty optional
// means no usable duration was found; an error means the file was refused or could not be opened.
Result<std::optional<double>> indexed_video_seconds(const std::filesystem::path& file) {
  quiet_libav();
  MORVIX_TRY(check_media_file(file));
  // "file:" keeps a name with a colon from being read as a protocol.
  const std::string url = "file:" + file.string();
  AVFormatContext* ctx = nullptr;
  // On failure avformat_open_input frees the context itself, so there is nothing to close on this
  // path.
  if (const int rc = avformat_open_input(&ctx, url.c_str(), av_find_input_format("mov"), nullptr); rc < 0) {
    return fail(av_text(rc));
  }
  std::optional<double> seconds;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* s = ctx->streams[i];
    if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0 && s->time_base.den > 0)
      seconds = static_cast<double>(s->duration) * av_q2d(s->time_base);
    // The first video stream decides, even when its duration is unknown; a later one is not tried.
    break;
  }
  avformat_close_input(&ctx);
  return seconds;
}

// Uses exact sizes only: a picture size that was found just in the loose form gives nothing here.
std::optional<FrameSize> probe_frame_size(const std::filesystem::path& ffmpeg,
                                          const std::filesystem::path& video) {
  if (!check_media_file(video)) return std::nullopt;
  auto out = run_ffmpeg(ffmpeg, ffmpeg_input("mov", video));
  if (!out) return std::nullopt;
  return first_exact_size(parse_description(out->err));
}

}  // namespace morvix::media
