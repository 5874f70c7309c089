#include "morvix/media/remux.h"

#include <thread>

#include "morvix/common.h"
#include "morvix/process.h"

namespace morvix::media {

std::vector<std::string> remux_argv(const std::filesystem::path& input, const std::filesystem::path& output) {
  std::vector<std::string> v = {"-y", "-v", "error"};
  for (auto& a : ffmpeg_input("mov", input)) v.push_back(std::move(a));
  v.insert(v.end(), {"-c", "copy", "-movflags", "+faststart", ffmpeg_path_arg(output)});
  return v;
}

std::vector<std::string> audio_probe_argv(const std::filesystem::path& media) {
  return ffmpeg_input("mov", media);
}

std::filesystem::path remux_temp_path(const std::filesystem::path& output) {
  // Same folder (so the rename is atomic), same extension (ffmpeg picks the container by it),
  // hidden so that no listing takes it for a take's file.
  std::filesystem::path name = "." + output.stem().string() + ".part";
  name += output.extension();
  return output.parent_path() / name;
}

Status remux_copy(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                  const std::filesystem::path& output) {
  // ffmpeg truncates its output before it knows whether the copy will work: a failed run must not
  // cost the file that was there (an earlier export, a recovered take).
  if (auto st = check_media_file(input); !st)
    return fail(fill_placeholders(remux_msg::kFailed, {st.error().message()}), std::move(st.error()));
  const std::filesystem::path temp = remux_temp_path(output);
  process::SpawnOptions opts;
  opts.argv.push_back(ffmpeg.string());
  for (auto& a : remux_argv(input, temp)) opts.argv.push_back(std::move(a));
  opts.err = process::Stdio::Pipe;
  auto out = process::run(opts);
  std::error_code ec;
  if (!out) {
    std::filesystem::remove(temp, ec);
    return fail(fill_placeholders(remux_msg::kCannotStart, {ffmpeg.string()}), std::move(out.error()));
  }
  if (!out->status.success()) {
    std::filesystem::remove(temp, ec);
    return fail(fill_placeholders(remux_msg::kFailed, {trim_unicode(out->err)}));
  }
  std::filesystem::rename(temp, output, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return fail(fill_placeholders(remux_msg::kFailed, {output.string()}), Error::from_errno(ec.value()));
  }
  return {};
}

uint64_t count_audio_stream_lines(std::string_view text) {
  uint64_t n = 0;
  for (std::string_view line : split_lines(text)) {
    std::string_view t = trim_unicode(line);
    if (t.starts_with("Stream #") && t.find(": Audio:") != std::string_view::npos) ++n;
  }
  return n;
}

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
  return count_audio_stream_lines(child->stderr_text());
}

}  // namespace morvix::media
