#include "morvix/media/run.h"

#include "morvix/common.h"

namespace morvix::media {

Result<process::Output> run_ffmpeg(const std::filesystem::path& ffmpeg, std::vector<std::string> args) {
  process::SpawnOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(ffmpeg.string());
  for (auto& a : args) opts.argv.push_back(std::move(a));
  opts.err = process::Stdio::Pipe;
  return process::run(opts);
}

Status run_ffmpeg_step(const std::filesystem::path& ffmpeg, std::vector<std::string> args,
                       std::string_view cannot_start, std::string_view failed) {
  auto out = run_ffmpeg(ffmpeg, std::move(args));
  if (!out) return fail(fill_placeholders(cannot_start, {ffmpeg.string()}), std::move(out.error()));
  if (!out->status.success()) return fail(fill_placeholders(failed, {trim_unicode(out->err)}));
  return {};
}

}  // namespace morvix::media
