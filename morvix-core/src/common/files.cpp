/*
 * Replaces files through a temporary file and a rename, and reads regular files under a size
 * limit. Both read_file_at and check_media_file open through open_regular, which refuses a
 * symbolic link as the last path component and anything that isn't a regular file. Writing goes
 * through write_fd_all, which reports a plain errno value that write_file_atomic turns into an
 * error.
 */
#include "morvix/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace morvix {

namespace fs = std::filesystem;

// Replaces the last extension, or adds one: "a/take.mp4" with "json" gives "a/take.json".
fs::path side_file(const fs::path& path, std::string_view ext) {
  fs::path out = path;
  out.replace_extension(fs::path(std::string(ext)));
  return out;
}

namespace {

std::string temp_name_for(const fs::path& path) {
  // One generator per thread, so names can be drawn without a lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[20];
  const uint64_t r = rng();
  // Twelve digits of 5 bits each use 60 of the 64 random bits.
  for (int i = 0; i < 12; ++i) suffix[i] = "0123456789abcdefghijklmnopqrstuv"[(r >> (i * 5)) & 31];
  suffix[12] = 0;
  // A name near NAME_MAX (255 bytes) must still leave room for the dot, the suffix and ".tmp";
  // cut at a character boundary so the temporary name stays readable.
  std::string base = path.filename().string();
  // 200 bytes plus two dots, 12 digits and ".tmp" make 218 at most.
  constexpr size_t kMaxBase = 200;
  if (base.size() > kMaxBase) {
    size_t cut = kMaxBase;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return "." + base + "." + suffix + ".tmp";
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes, bool sync) {
  // The temporary file goes beside the target because rename can't cross file systems. A bare file
  // name means the current directory.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = dir / temp_name_for(path);
    // O_EXCL refuses an existing file, so another writer's temporary is never reused. Only that
    // case is worth a new name; other errors end the loop.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(Error::from_errno("无法创建临时文件 " + tmp.string(), errno));
  // Takes the error as a value because close and unlink may change errno.
  auto abandon = [&](int err, const char* step) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(std::string(step) + " " + path.string(), err));
  };
  if (const int err = write_fd_all(fd, bytes.data(), bytes.size()); err != 0) return abandon(err, "写入失败");
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (sync && ::fsync(fd) != 0) return abandon(errno, "写入失败");
  // close can still report a failed write, so the target is replaced only after it succeeds.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error::from_errno("写入失败 " + path.string(), err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error::from_errno("重命名失败 " + path.string(), err));
  }
  if (!sync) return {};
  // Make the rename itself durable.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place, so a failure here is not reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {

// Closes the descriptor on every way out of read_file_at; at -1, as after a failed open, there is
// nothing to close.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// O_NOFOLLOW makes a final symbolic link fail with ELOOP, which open_error translates. O_NONBLOCK
// keeps the open from hanging on a FIFO without a writer, so the file type check is reached.
constexpr int kDocumentOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

Error open_error(int err) {
  if (err == ELOOP) return Error(std::string(file_msg::kSymlink));
  return Error::from_errno(err);
}

// Opens and checks; the descriptor is a regular file's.
Result<int> open_regular(int dir_fd, const char* name, struct stat& st) {
  const int fd = ::openat(dir_fd, name, kDocumentOpenFlags);
  if (fd < 0) return fail(open_error(errno));
  // Checks the open descriptor, not the path, so the answer holds even if the path is replaced
  // meanwhile.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(std::string(file_msg::kNotRegular));
  }
  return fd;
}

}  // namespace

Result<std::string> read_file_at(int dir_fd, const char* name, uint64_t max_bytes) {
  struct stat st;
  OwnedFd file;
  file.fd = MORVIX_TRY(open_regular(dir_fd, name, st));
  // The reported size only allows an early refusal and a reservation; some files, such as those in
  // /proc, report 0 and still have content.
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (size > max_bytes) return fail(std::string(file_msg::kTooLarge));
  std::string out;
  out.reserve(size);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return fail(std::string(file_msg::kTooLarge));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const fs::path& path, uint64_t max_bytes) {
  return read_file_at(AT_FDCWD, path.c_str(), max_bytes);
}

Status check_media_file(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};  // ffmpeg names what is missing
  // Only the checks matter here, so the descriptor is closed again at once.
  const int fd = MORVIX_TRY(open_regular(AT_FDCWD, path.c_str(), st));
  ::close(fd);
  return {};
}

int write_fd_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace morvix
