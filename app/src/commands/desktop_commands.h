// The desktop's commands: the monitor and window lists and the still grab.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/capture/lists.h"
#include "morvix/error.h"

namespace morvix::commands {

class Dispatcher;

inline constexpr std::string_view kMsgWindowGone = "窗口已关闭或不可见";
inline constexpr std::string_view kMsgNoMonitors = "没有可用的显示器";
inline constexpr std::string_view kMsgStillFailed = "抓取静帧失败：";  // + the grab's message
inline constexpr std::string_view kMsgGrabAborted = "抓取失败：";      // + the failure's text
inline constexpr std::string_view kSnapshotLogName = "morvix-snapshots.log";

// Compact JSON of the lists, keys in the entries' declared order.
void write_window_list(const std::vector<capture::WindowEntry>& list, std::string& out);
void write_monitor_list(const std::vector<capture::MonitorEntry>& list, std::string& out);

// A still of the window titled `name` (kind "window") or of the monitor named `name` (any other
// kind) as "data:image/jpeg;base64,...", at most 1280 pixels wide. Blocks for the whole grab.
Result<std::string> grab_still(std::string_view kind, std::string_view name);
// The monitor path of grab_still, as the JPEG's bytes; its errors are grab_still's.
Result<std::string> grab_monitor_jpeg(std::string_view name);
// "data:image/jpeg;base64,..." of JPEG bytes.
std::string jpeg_data_url(std::string_view jpeg);

// Appends "{unix ms} {kind}\n" to the snapshot log in `dir`. The folder is shared with other
// users, so the file is never a link (nor a pipe, which would block), must be a regular file of
// ours, and is created private.
// Every failure is silent.
void append_snapshot_log(const std::filesystem::path& dir, std::string_view kind);

void register_desktop_commands(Dispatcher& d);

}  // namespace morvix::commands
