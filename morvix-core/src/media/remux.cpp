#include "morvix/media/remux.h"

#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/media/ffmpeg_args.h"
#include "morvix/media/partial_file.h"
#include "morvix/media/run.h"

namespace morvix::media {

std::vector<std::string> remux_argv(const std::filesystem::path& input, const std::filesystem::path& output) {
  std::vector<std::string> v = {"-y", "-v", "error"};
  for (auto& a : ffmpeg_input("mov", input)) v.push_back(std::move(a));
  v.insert(v.end(), {"-c", "copy", "-movflags", "+faststart", ffmpeg_path_arg(output)});
  return v;
}

Status remux_copy(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                  const std::filesystem::path& output) {
  // ffmpeg truncates its output before it knows whether the copy will work: a failed run must not
  // cost the file that was there (an earlier export, a recovered take).
  if (auto st = check_media_file(input); !st)
    return fail(fill_placeholders(remux_msg::kFailed, {st.error().message()}), std::move(st.error()));
  PartialFile part(output);
  MORVIX_TRY(
      run_ffmpeg_step(ffmpeg, remux_argv(input, part.path()), remux_msg::kCannotStart, remux_msg::kFailed));
  MORVIX_TRY_CTX(part.commit(), fill_placeholders(remux_msg::kFailed, {output.string()}));
  return {};
}

}  // namespace morvix::media
