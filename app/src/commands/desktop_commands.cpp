/*
 * Lists monitors and windows as JSON and grabs stills as JPEG data URLs. The lists are answered on
 * the dispatching thread, while snapshot hands grab_still to a blocking run and waits for its
 * result. grab_still picks the window or monitor by name from a freshly read list, so a still uses
 * the position and size of that moment.
 */
#include "commands/desktop_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "commands/dispatcher.h"
#include "morvix/base64.h"
#include "morvix/common/env.h"
#include "morvix/json/writer.h"
#include "morvix/screenshot.h"

namespace morvix::commands {

namespace {

constexpr uint32_t kStillWidthLimit = 1280;
constexpr std::string_view kDataUrlPrefix = "data:image/jpeg;base64,";

Result<std::string> data_url(const std::vector<uint8_t>& jpeg) {
  return jpeg_data_url(std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
}

// Puts one common prefix before the error of a failed grab or encoding, so window and monitor
// stills report alike.
Result<std::string> still_failed(const Error& e) { return fail(std::string(kMsgStillFailed) + e.message()); }

Result<Reply> list_monitors_cmd(Context&) {
  std::string out;
  write_monitor_list(capture::list_monitors(), out);
  return Reply::json_text(std::move(out));
}

Result<Reply> list_windows_cmd(Context&) {
  std::string out;
  write_window_list(capture::list_windows(), out);
  return Reply::json_text(std::move(out));
}

Result<Reply> snapshot_cmd(Context& ctx, std::string kind, std::string name, bool hide_main) {
  // hideMain is required but has no effect: the shell keeps the main window out of captures.
  (void)hide_main;
  // The log is written only when the variable is present, and before the grab, so failed grabs are
  // logged too.
  if (env_present("MORVIX_SNAPSHOT_LOG")) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (!ec) append_snapshot_log(dir, kind);
  }
  // Two results are nested here: the outer one tells whether the blocking run itself came through,
  // the inner one whether the grab succeeded. Only an outer failure gets the kMsgGrabAborted
  // prefix; an inner error is passed on unchanged.
  auto still = ctx.run_blocking([&] { return grab_still(kind, name); });
  if (!still) return fail(std::string(kMsgGrabAborted) + still.error().message());
  const auto grabbed = MORVIX_TRY(std::move(*still));
  json::JsonWriter w;
  w.value(grabbed);
  return Reply::json_text(w.take());
}

}  // namespace

void write_window_list(const std::vector<capture::WindowEntry>& list, std::string& out) {
  json::JsonWriter w;
  w.begin_array();
  for (const capture::WindowEntry& e : list) {
    w.begin_object();
    w.member("hwnd", e.hwnd).member("x", e.x).member("y", e.y).member("title", e.title).member("app", e.app);
    w.member("width", e.width).member("height", e.height);
    w.end_object();
  }
  w.end_array();
  // Appended, so text already in `out` stays in front.
  out += w.str();
}

void write_monitor_list(const std::vector<capture::MonitorEntry>& list, std::string& out) {
  json::JsonWriter w;
  w.begin_array();
  for (const capture::MonitorEntry& m : list) {
    w.begin_object();
    w.member("x", m.x).member("y", m.y).member("index", m.index).member("name", m.name);
    w.member("width", m.width).member("height", m.height).member("primary", m.primary);
    w.end_object();
  }
  w.end_array();
  out += w.str();
}

Result<std::string> grab_still(std::string_view kind, std::string_view name) {
  if (kind == "window") {
    const std::vector<capture::WindowEntry> windows = capture::list_windows();
    // Titles need not be unique; the first entry with an equal title wins. The pointer refers into
    // `windows`, which must stay unchanged until the grab is done.
    const capture::WindowEntry* entry = nullptr;
    for (const auto& e : windows)
      if (e.title == name) {
        entry = &e;
        break;
      }
    if (entry == nullptr) return fail(std::string(kMsgWindowGone));
    if (auto jpeg = screenshot::grab_window_jpeg(platform::WindowId(entry->hwnd), kStillWidthLimit))
      return data_url(*jpeg);
    // The window's own pixels could not be had: what the screen shows there, covers included.
    auto jpeg = screenshot::grab_rect_jpeg(entry->x, entry->y, entry->width, entry->height, kStillWidthLimit);
    if (!jpeg) return still_failed(jpeg.error());
    return data_url(*jpeg);
  }
  const std::string jpeg = MORVIX_TRY(grab_monitor_jpeg(name));
  return jpeg_data_url(jpeg);
}

Result<std::string> grab_monitor_jpeg(std::string_view name) {
  const std::vector<capture::MonitorEntry> monitors = capture::list_monitors();
  if (monitors.empty()) return fail(std::string(kMsgNoMonitors));
  // A name that matches no monitor falls back to the first in the list instead of failing; only an
  // empty list is an error.
  const capture::MonitorEntry* chosen = &monitors.front();
  for (const auto& m : monitors)
    if (m.name == name) {
      chosen = &m;
      break;
    }
  // The monitor is captured at full size and the width limit is given to the encoder.
  auto image = screenshot::grab_screen_rect(chosen->x, chosen->y, chosen->width, chosen->height);
  if (!image) return still_failed(image.error());
  auto jpeg = screenshot::encode_jpeg(*image, kStillWidthLimit);
  if (!jpeg) return still_failed(jpeg.error());
  return std::string(jpeg->begin(), jpeg->end());
}

std::string jpeg_data_url(std::string_view jpeg) { return std::string(kDataUrlPrefix) + base64(jpeg); }

void append_snapshot_log(const std::filesystem::path& dir, std::string_view kind) {
  const std::filesystem::path path = dir / kSnapshotLogName;
  // O_NONBLOCK makes opening a pipe without a reader fail at once instead of waiting for one, and
  // O_NOFOLLOW refuses a link in the last component.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st {};
  // The checks use the open descriptor, not the path, so they hold for the very file that is
  // written below, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is logged as 0.
  const long long ms =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::string line = std::to_string(ms);
  line += ' ';
  line += kind;
  line += '\n';
  // The whole line goes out in one write, and O_APPEND places it at the current end of the file,
  // so programs sharing the log do not overwrite each other's entries.
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void register_desktop_commands(Dispatcher& d) {
  d.add_sync("list_monitors", list_monitors_cmd);
  d.add_sync("list_windows", list_windows_cmd);
  // Async because a grab blocks; the thread that dispatches the call is free again before the
  // still is ready.
  d.add_async("snapshot", snapshot_cmd, arg<std::string>("kind"), arg<std::string>("name"),
              arg<bool>("hideMain"));
}

}  // namespace morvix::commands
