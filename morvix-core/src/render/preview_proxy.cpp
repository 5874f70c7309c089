#include "morvix/render/preview_proxy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/media/ffmpeg_args.h"
#include "morvix/process.h"

namespace morvix::render {

namespace fs = std::filesystem;

namespace {

std::optional<struct stat> stat_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

int64_t ticks_100ns(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 10'000'000 + t.tv_nsec / 100;
}

std::atomic<unsigned> g_counter{0};

constexpr std::string_view kPartialPrefix = ".preview-";
constexpr std::string_view kPartialSuffix = ".partial.mp4";

}  // namespace

bool proxy_is_stale(const fs::path& source, const fs::path& proxy) {
  auto p = stat_of(proxy);
  if (!p) return true;
  auto s = stat_of(source);
  if (!s) return false;
  return ticks_100ns(p->st_mtim) < ticks_100ns(s->st_mtim);
}

std::vector<std::string> proxy_ffmpeg_args(const fs::path& ffmpeg, const fs::path& input,
                                           const fs::path& output) {
  // The fps filter keeps the picture nearest each 30th of a second, so the proxy at time t shows
  // the recording at t (the output rate option lags it by a frame or two). A key frame every half
  // second bounds what a seek decodes.
  std::vector<std::string> argv = {ffmpeg.string(),
                                   "-y",
                                   "-v",
                                   "error",
                                   "-f",
                                   "mov",
                                   "-i",
                                   media::ffmpeg_path_arg(input),
                                   "-vf",
                                   "fps=30,scale=1280:-2:flags=fast_bilinear",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "veryfast",
                                   "-crf",
                                   "26",
                                   "-g",
                                   "15",
                                   "-pix_fmt",
                                   "yuv420p"};
  // The scale keeps the recording's matrix and range: said so, the preview's colours are the export's.
  argv.insert(argv.end(), media::colour_tag_args().begin(), media::colour_tag_args().end());
  argv.insert(argv.end(), {"-an", "-movflags", "+faststart", media::ffmpeg_path_arg(output)});
  return argv;
}

void remove_stale_partials(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPartialPrefix) || !name.ends_with(kPartialSuffix)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A proxy in the making is locked by the process that makes it; the kernel drops the lock
    // when that process dies, however it dies.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
    ::close(fd);
  }
}

Status make_preview_proxy(const fs::path& ffmpeg, const fs::path& source, const fs::path& proxy,
                          bool background) {
  if (auto st = check_media_file(source); !st) return fail(kPreviewFailed + st.error().message());
  const fs::path folder = proxy.parent_path().empty() ? fs::path(".") : proxy.parent_path();
  const auto folder_before = stat_of(folder);
  const bool had_proxy = stat_of(proxy).has_value();
  remove_stale_partials(folder);
  const fs::path partial = folder / (std::string(kPartialPrefix) + std::to_string(::getpid()) + "-" +
                                     std::to_string(g_counter++) + std::string(kPartialSuffix));
  // Held for the whole encode; ffmpeg writes the same file (it truncates, it does not replace).
  struct Lock {
    int fd = -1;
    ~Lock() {
      if (fd >= 0) ::close(fd);
    }
  } lock;
  lock.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lock.fd < 0) return fail(kPreviewFailed + Error::from_errno(errno).message());
  ::flock(lock.fd, LOCK_EX);

  process::SpawnOptions options;
  options.argv = proxy_ffmpeg_args(ffmpeg, source, partial);
  options.err = process::Stdio::Pipe;
  if (background) {
    options.nice = 19;
    options.idle_class = true;
  }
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
    int err = errno;
    discard();
    return fail(kPreviewFailed + Error::from_errno(err).message());
  }
  if (had_proxy && folder_before) {
    struct timespec times[2] = {folder_before->st_atim, folder_before->st_mtim};
    ::utimensat(AT_FDCWD, folder.c_str(), times, 0);
  }
  return {};
}

}  // namespace morvix::render
