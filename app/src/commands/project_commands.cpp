// The take library and the file reads the pages make: list_projects, read_file_bytes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/locations.h"
#include "morvix/common.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/take_folder.h"

namespace morvix::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReadFailed = "读取失败：";
constexpr const char* kOutsideDataDir = "路径不在数据目录内";
constexpr const char* kNotRegularFile = "不是普通文件";
constexpr const char* kSymlink = "路径是符号链接";

bool exists_any(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// "录制 · 13s" for 12.5: halves away from zero, written as a whole number.
std::string take_name(double seconds) {
  double r = std::round(seconds);
  if (r == 0) r = 0;  // no "-0"
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed, 0);
  return "录制 · " + std::string(buf, res.ptr) + "s";
}

Result<Reply> list_projects(Context&) {
  struct Take {
    int64_t key;
    Json entry;
  };
  std::vector<Take> takes;
  const fs::path root = projects_dir();
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return Reply::json_text("[]");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path folder = root / it->path().filename();
    const fs::path capture = take::capture_path(folder);
    if (!exists_any(capture)) continue;
    double seconds = 0;
    if (auto bytes = read_file(take::events_path(capture))) {
      if (auto doc = read_events_doc(*bytes); doc && !doc->samples.empty()) seconds = doc->samples.back().t;
    }
    struct stat st;
    int64_t key = 0;
    if (::lstat(folder.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0) key = st.st_mtim.tv_sec;
    bool has_export = exists_any(folder / "export_portal.mp4") || exists_any(folder / "export.mp4");
    Json entry = Json::object();
    entry["path"] = utf8_lossy(capture.string());
    entry["name"] = take_name(seconds);
    entry["seconds"] = seconds;
    entry["has_export"] = has_export;
    takes.push_back({key, std::move(entry)});
  }
  std::stable_sort(takes.begin(), takes.end(), [](const Take& a, const Take& b) { return a.key > b.key; });
  Json out = Json::array();
  for (auto& t : takes) out.push_back(std::move(t.entry));
  return Reply::json(out);
}

// True when `inner` is `outer` or lies below it, comparing whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::unexpected<Error> read_failed(std::string cause) { return fail(kReadFailed + cause); }
std::unexpected<Error> read_failed_errno(int err) { return read_failed(std::strerror(err)); }

// Reads a regular file inside the data folder. The folder that holds the file is opened first and
// its real path (as the kernel names the open folder) compared with the data folder's, so neither
// "..", nor a symlinked folder, nor a swap between check and open can lead outside; the file itself
// is opened without following a symlink and must be a regular file (a FIFO would block the main
// thread, a device could be anything).
Result<std::string> read_confined(const std::string& text) {
  if (text.empty()) return read_failed_errno(ENOENT);
  fs::path path(text);
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return read_failed(kNotRegularFile);
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";

  char real_data[PATH_MAX];
  if (::realpath(data_dir().c_str(), real_data) == nullptr) return read_failed(kOutsideDataDir);

  Fd dir;
  dir.fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) return read_failed_errno(errno);
  char real_dir[PATH_MAX];
  std::string proc = "/proc/self/fd/" + std::to_string(dir.fd);
  ssize_t n = ::readlink(proc.c_str(), real_dir, sizeof real_dir - 1);
  if (n < 0) return read_failed_errno(errno);
  real_dir[n] = '\0';
  if (!within(fs::path(real_dir), fs::path(real_data))) return read_failed(kOutsideDataDir);

  Fd file;
  file.fd = ::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file.fd < 0) {
    int err = errno;
    if (err == ELOOP) return read_failed(kSymlink);
    return read_failed_errno(err);
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return read_failed_errno(errno);
  if (!S_ISREG(st.st_mode)) return read_failed(kNotRegularFile);

  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t got = ::read(file.fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return read_failed_errno(errno);
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

Result<Reply> read_file_bytes(Context&, std::string path) {
  return Reply::bytes(MORVIX_TRY(read_confined(path)));
}

}  // namespace

void register_project_commands(Dispatcher& d) {
  d.add_sync("list_projects", list_projects);
  d.add_sync("read_file_bytes", read_file_bytes, arg<std::string>("path"));
}

}  // namespace morvix::commands
