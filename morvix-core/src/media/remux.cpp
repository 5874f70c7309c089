#include "morvix/media/remux.h"

#include "morvix/common.h"
#include "morvix/media/run.h"

namespace morvix::media {

std::vector<std::string> remux_argv(const std::filesystem::path& input, const std::filesystem::path& output) {
  std::vector<std::string> v = {"-y", "-v", "error"};
  for (auto& a : ffmpeg_input("mov", input)) v.push_back(std::move(a));
  v.insert(v.end(), {"-c", "copy", "-movflags", "+faststart", ffmpeg_path_arg(output)});
  return v;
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
  std::error_code ec;
  if (auto st = run_ffmpeg_step(ffmpeg, remux_argv(input, temp), remux_msg::kCannotStart, remux_msg::kFailed);
      !st) {
    std::filesystem::remove(temp, ec);
    return st;
  }
  std::filesystem::rename(temp, output, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return fail(fill_placeholders(remux_msg::kFailed, {output.string()}), Error::from_errno(ec.value()));
  }
  return {};
}

}  // namespace morvix::media
