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

#include "commands/confined_paths.h"
#include "commands/dispatcher.h"
#include "commands/limits.h"
#include "commands/locations.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/take_folder.h"

namespace morvix::commands {

namespace fs = std::filesystem;

namespace {

const std::string kReadFailed = "读取失败：";

bool exists_any(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// "录制 · 13s" for 12.5: halves away from zero, written as a whole number.
std::string take_name(double seconds) {
  double r = std::round(seconds);
  if (r == 0) r = 0;  // no "-0"
  return "录制 · " + fixed_decimals(r, 0) + "s";
}

// The take's length: kept beside it, or read from its whole events document (a take recorded
// before lengths were kept, or rebuilt since), which is then kept for the next listing with the
// folder's times as they were (the library is ordered by them).
double listed_seconds(const fs::path& folder, const fs::path& capture) {
  if (auto kept = timeline::read_take_length(capture)) return *kept;
  auto bytes = read_file(timeline::take::events_path(capture));
  if (!bytes) return 0;
  auto doc = timeline::read_events_doc(*bytes);
  if (!doc) return 0;
  const double seconds = timeline::take_seconds(*doc);
  struct stat before;
  const bool timed = ::lstat(folder.c_str(), &before) == 0;
  if (timeline::store_take_length(capture, seconds) && timed) {
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, folder.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return seconds;
}

Json list_takes() {
  struct Take {
    int64_t key;
    Json entry;
  };
  std::vector<Take> takes;
  const fs::path root = projects_dir();
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return Json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path folder = root / it->path().filename();
    const fs::path capture = timeline::take::capture_path(folder);
    if (!exists_any(capture)) continue;
    const double seconds = listed_seconds(folder, capture);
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
  return out;
}

// On the blocking pool: a library of old takes without kept lengths reads every document once,
// and the window goes on meanwhile.
Result<Reply> list_projects(Context& ctx) {
  auto listed = ctx.run_blocking(list_takes);
  if (!listed) return fail(listed.error().message());
  return Reply::json(*listed);
}

// Reads a regular file inside the data folder: the folder that holds it must lie inside (open_inside
// decides that before any system error), and the file itself is opened without following a symlink
// and must be a regular file (a FIFO would block the main thread, a device could be anything).
// The file is read whole, on the UI thread: it is bounded (the page streams what it plays).
Result<std::string> read_confined(const std::string& text) {
  auto folder = open_inside(text, data_dir());
  if (!folder) return fail(kReadFailed + folder.error().message());
  const std::string& name = folder->name();
  if (name.empty() || name == "." || name == "..")
    return fail(kReadFailed + std::string(file_msg::kNotRegular));
  auto bytes = read_file_at(folder->dir_fd(), name.c_str(), kMaxReadFileBytes);
  if (!bytes) return fail(kReadFailed + bytes.error().message());
  return bytes;
}

Result<Reply> read_file_bytes(Context&, std::string path) {
  return Reply::bytes(MORVIX_TRY(read_confined(path)));
}

}  // namespace

void register_project_commands(Dispatcher& d) {
  d.add_async("list_projects", list_projects);
  d.add_sync("read_file_bytes", read_file_bytes, arg<std::string>("path"));
}

}  // namespace morvix::commands
