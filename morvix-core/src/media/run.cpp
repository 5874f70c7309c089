/*
 * Runs ffmpeg with its standard error captured: run_ffmpeg returns the output whatever the exit
 * status, and run_ffmpeg_step turns an unsuccessful exit into an error.
 */
#include "morvix/media/run.h"

#include "morvix/common/text.h"

namespace morvix::media {

Result<process::Output> run_ffmpeg(const std::filesystem::path& ffmpeg, std::vector<std::string> args) {
  process::SpawnOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(ffmpeg.string());
  for (auto& a : args) opts.argv.push_back(std::move(a));
  opts.err = process::Stdio::Pipe;
  return process::run(opts);
}

// `cannot_start` is filled with ffmpeg's path, `failed` with its trimmed standard error.
Status run_ffmpeg_step(const std::filesystem::path& ffmpeg, std::vector<std::string> args,
                       std::string_view cannot_start, std::string_view failed) {
  auto out =
      MORVIX_TRY_CTX(run_ffmpeg(ffmpeg, std::move(args)), fill_placeholders(cannot_start, {ffmpeg.string()}));
  if (!out.status.success()) return fail(fill_placeholders(failed, {trim_unicode(out.err)}));
  return {};
}

}  // namespace morvix::media
