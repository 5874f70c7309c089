// The export folder dialog and showing a folder in the file manager: pick_folder, open_path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "morvix/error.h"

namespace morvix::commands {

class Dispatcher;

inline constexpr std::string_view kPickFolderTitle = "选择导出位置";
inline constexpr std::string_view kMsgOpenFailed = "打开失败：";  // + the system's error text
inline constexpr std::string_view kFileManager = "xdg-open";

// Every byte but letters, digits and "/-._~" as %XX: a path as the path of a URI.
std::string percent_encode_path(std::string_view path);

// What the file manager is given for `path`: the absolute file:// URI of the folder to show (a
// file's own folder). Text that looks like an address or an option stays a path of the file
// system, so the opener never launches a program, a file or a web page for it.
std::string folder_uri_for(std::string_view path);

// Starts the file manager on `path`'s folder without waiting for it; the child is reaped by a
// detached thread. Fails with "打开失败：" + the reason it could not start.
Status open_path_body(std::string_view path);

void register_folder_commands(Dispatcher& d);

}  // namespace morvix::commands
