/*
 * Builds a 1280-pixel-wide H.264 copy of a recording with ffmpeg and judges by modification times
 * whether an existing copy is out of date. The encode goes to a uniquely named partial file beside
 * the target, renamed over it only once ffmpeg succeeds, so readers never meet a half-written
 * proxy. A failed run removes the partial and leaves any earlier proxy in place.
 */
#include "commands/preview_proxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "morvix/common.h"
#include "morvix/process.h"

namespace morvix::commands {

namespace fs = std::filesystem;

namespace {

std::optional<struct stat> stat_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Times less than one 100 ns step apart can compare equal: 1 s and 250 ns gives 10,000,002.
int64_t ticks_100ns(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 10'000'000 + t.tv_nsec / 100;
}

// The prefix stops ffmpeg from taking a colon in the name for a protocol.
std::string file_url(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return "file:" + (ec ? p : abs).string();
}

std::atomic<unsigned> g_counter{0};

}  // namespace

bool proxy_is_stale(const fs::path& source, const fs::path& proxy) {
  auto p = stat_of(proxy);
  if (!p) return true;
  auto s = stat_of(source);
  // Without a readable source there is nothing to rebuild from, so the proxy stands.
  if (!s) return false;
  return ticks_100ns(p->st_mtim) < ticks_100ns(s->st_mtim);
}

std::vector<std::string> proxy_ffmpeg_args(const fs::path& ffmpeg, const fs::path& input,
                                           const fs::path& output) {
  // The -2 keeps the proportions with an even height, which yuv420p needs: 1366x768 becomes
  // 1280x720.
  return {ffmpeg.string(), "-y", "-v", "error", "-i", file_url(input), "-vf",
          "scale=1280:-2:flags=fast_bilinear", "-r", "30", "-c:v", "libx264", "-preset", "veryfast", "-crf",
          "26", "-pix_fmt", "yuv420p",
          // The scale keeps the recording's BT.601 matrix in limited range; without saying so, web
          // views decode HD video as BT.709 and the preview's colours would differ from the export.
          // The pixels themselves are the screen's sRGB.
          "-colorspace", "smpte170m", "-color_primaries", "bt709", "-color_trc", "iec61966-2-1",
          "-color_range", "tv", "-an", "-movflags", "+faststart", file_url(output)};
}

Status make_preview_proxy(const fs::path& ffmpeg, const fs::path& source, const fs::path& proxy) {
  const fs::path folder = proxy.parent_path().empty() ? fs::path(".") : proxy.parent_path();
  const fs::path partial = folder / (".preview-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(g_counter++) + ".partial.mp4");
  // Read before ffmpeg creates the partial, which changes the folder's modification time.
  const auto folder_before = stat_of(folder);
  const bool had_proxy = stat_of(proxy).has_value();

  process::SpawnOptions options;
  options.argv = proxy_ffmpeg_args(ffmpeg, source, partial);
  options.err = process::Stdio::Pipe;
  auto out = process::run(options);
  auto discard = [&] {
    std::error_code ec;
    fs::remove(partial, ec);
  };
  if (!out) {
    discard();
    return fail(kStartFfmpegFailed + out.error().message(), out.error());
  }
  if (!out->status.success()) {
    discard();
    return fail(kPreviewFailed + std::string(trim_unicode(out->err)));
  }
  if (::rename(partial.c_str(), proxy.c_str()) != 0) {
    // Saved first, since the removal may overwrite errno.
    int err = errno;
    discard();
    return fail(kPreviewFailed + Error::from_errno(err).message());
  }
  // list_projects sorts by folder time, so replacing a proxy must not move its take up.
  if (had_proxy && folder_before) {
    struct timespec times[2] = {folder_before->st_atim, folder_before->st_mtim};
    ::utimensat(AT_FDCWD, folder.c_str(), times, 0);
  }
  return {};
}

}  // namespace morvix::commands
