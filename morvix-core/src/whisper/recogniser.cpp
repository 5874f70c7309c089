#include "morvix/whisper/recogniser.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/media/ffmpeg_args.h"
#include "morvix/media/probe.h"
#include "morvix/media/run.h"
#include "morvix/process.h"

namespace morvix::whisper {
namespace {

namespace fs = std::filesystem;

// The runner collects standard error on a thread of its own; new lines are looked at this often.
constexpr std::chrono::milliseconds kOutputCheck{20};

std::string decimal(uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string decimal_signed(int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A program given by a bare relative name is still started from that path, never looked up on PATH.
std::string program_arg(const fs::path& program) {
  std::string s = program.string();
  if (s.find('/') == std::string::npos) return "./" + s;
  return s;
}

// Feeds the complete lines of a growing text, in order, one at a time.
class LineCursor {
 public:
  // Calls `each` for every line ended by LF since the last call (and, when `final`, for the text
  // after the last LF). Stops early, keeping its place, when `each` answers false.
  template <class F>
  bool feed(std::string_view text, bool final, F&& each) {
    while (done_ < text.size()) {
      const size_t lf = text.find('\n', done_);
      if (lf == std::string_view::npos && !final) return true;
      const size_t end = lf == std::string_view::npos ? text.size() : lf;
      std::string_view line = text.substr(done_, end - done_);
      if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      done_ = lf == std::string_view::npos ? text.size() : lf + 1;
      if (!each(line)) return false;
    }
    return true;
  }

 private:
  size_t done_ = 0;
};

}  // namespace

std::string amix_filter(uint64_t streams) {
  std::string f;
  for (uint64_t i = 0; i < streams; ++i) f += "[0:a:" + decimal(i) + "]";
  f += "amix=inputs=" + decimal(streams) + ":normalize=0[a]";
  return f;
}

std::vector<std::string> extract_audio_argv(const fs::path& source, const fs::path& audio, uint64_t streams) {
  std::vector<std::string> v = {"-y", "-v", "error"};
  for (auto& a : media::ffmpeg_input("mov", source)) v.push_back(std::move(a));
  if (streams > 1) {
    v.insert(v.end(), {"-filter_complex", amix_filter(streams), "-map", "[a]"});
  }
  v.insert(v.end(), {"-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", media::ffmpeg_path_arg(audio)});
  return v;
}

std::vector<std::string> whisper_cli_argv(const fs::path& model, const fs::path& audio,
                                          const fs::path& output_base, std::string_view language,
                                          size_t threads) {
  return {"-m",
          media::ffmpeg_path_arg(model),
          "-f",
          media::ffmpeg_path_arg(audio),
          "-l",
          std::string(language),
          "-osrt",
          "-of",
          media::ffmpeg_path_arg(output_base),
          "-pp",
          "-t",
          decimal(threads)};
}

fs::path subtitle_path(const fs::path& output_base) {
  fs::path p = output_base;
  p += ".srt";
  return p;
}

std::optional<uint32_t> parse_progress(std::string_view line) {
  const size_t at = line.find(kProgressMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kProgressMarker.size());
  // whisper-cli pads the number to three places ("progress =  7%").
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  uint32_t value = 0;
  const auto r = std::from_chars(rest.data(), rest.data() + n, value);
  if (r.ec != std::errc() || r.ptr != rest.data() + n) return std::nullopt;
  // It counts past 100 on long recordings.
  return std::min<uint32_t>(value, 100);
}

Status extract_audio(const fs::path& ffmpeg, const fs::path& source, const fs::path& audio) {
  const uint64_t streams = media::count_audio_streams(ffmpeg, source);
  if (streams == 0) return fail(std::string(recogniser_msg::kNoAudio));

  MORVIX_TRY(media::run_ffmpeg_step(ffmpeg, extract_audio_argv(source, audio, streams),
                                    recogniser_msg::kExtractCannotStart, recogniser_msg::kExtractFailed));
  std::error_code ec;
  const uintmax_t size = fs::file_size(audio, ec);
  if (ec || size <= kWavHeaderBytes) return fail(std::string(recogniser_msg::kExtractMissing));
  return {};
}

Status run_whisper_cli(const fs::path& program, const fs::path& model, const fs::path& audio,
                       const fs::path& output_base, std::string_view language, size_t threads,
                       const std::function<void(uint32_t)>& progress, const std::atomic<bool>* cancel) {
  if (!entry_exists(program)) {
    return fail(
        fill_placeholders(recogniser_msg::kMissing, {recogniser_msg::kProgramLabel, path_text(program)}));
  }
  if (!entry_exists(model)) {
    return fail(fill_placeholders(recogniser_msg::kMissing, {recogniser_msg::kModelLabel, path_text(model)}));
  }
  const fs::path srt = subtitle_path(output_base);
  // A file from an earlier run must not pass for this run's result.
  remove_quietly(srt);

  process::SpawnOptions opts;
  opts.argv.push_back(program_arg(program));
  for (auto& a : whisper_cli_argv(model, audio, output_base, language, threads))
    opts.argv.push_back(std::move(a));
  opts.err = process::Stdio::Pipe;
  auto child = MORVIX_TRY_CTX(process::Child::spawn(opts),
                              fill_placeholders(recogniser_msg::kStartFailed, {path_text(program)}));

  const auto cancelled = [&] { return cancel != nullptr && cancel->load(); };
  uint32_t highest = 0;
  bool stop = false;
  const auto each_line = [&](std::string_view line) {
    if (const auto p = parse_progress(line); p && *p > highest) {
      highest = *p;
      if (progress) progress(*p);
    }
    if (cancelled()) {
      stop = true;
      return false;
    }
    return true;
  };
  const auto end_cancelled = [&]() -> Status {
    child.kill();
    (void)child.wait();
    remove_quietly(srt);
    return fail(std::string(recogniser_msg::kCancelled));
  };

  // Lines are decoded leniently: one undecodable byte in the recogniser's log must not end the
  // progress reports, nor leave a cancel unseen until the recognition has finished.
  LineCursor cursor;
  while (!child.try_wait()) {
    cursor.feed(child.stderr_text(), false, each_line);
    // Also between lines: a recogniser that hangs silently is still ended at once.
    if (stop || cancelled()) return end_cancelled();
    std::this_thread::sleep_for(kOutputCheck);
  }
  auto status = child.wait();  // joins the collection of standard error: the text is complete now
  cursor.feed(child.stderr_text(), true, each_line);
  if (stop) return end_cancelled();
  const auto exited = MORVIX_TRY_CTX(std::move(status), recogniser_msg::kWaitFailed);

  if (cancelled()) {
    remove_quietly(srt);
    return fail(std::string(recogniser_msg::kCancelled));
  }
  if (!exited.success()) {
    remove_quietly(srt);
    // A child ended by a signal has no exit code; it is reported as a shell reports it.
    const int64_t code = exited.signaled() ? 128 + exited.signal : exited.code;
    return fail(fill_placeholders(recogniser_msg::kExitCode, {decimal_signed(code)}));
  }
  // whisper-cli writes an empty file when it heard nothing: that is no subtitle file either.
  std::error_code ec;
  if (!entry_exists(srt) || (fs::is_regular_file(srt, ec) && fs::file_size(srt, ec) == 0 && !ec)) {
    remove_quietly(srt);
    return fail(std::string(recogniser_msg::kNoSubtitles));
  }
  return {};
}

}  // namespace morvix::whisper
