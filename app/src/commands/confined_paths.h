// Paths that the pages hand in are followed only inside the data folder: a take path must lie in
// its projects folder, a file the page reads in the data folder itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "morvix/error.h"

namespace morvix::commands {

// The one answer for any path outside, whether or not something exists there.
inline constexpr std::string_view kOutsideDataDir = "路径不在数据目录内";
// A destination folder that would be taken relative to the process's working folder.
inline constexpr std::string_view kRelativeDestDir = "导出目录必须是绝对路径：{}";

// An open folder inside the root and the name of the file in it.
class ConfinedPath {
 public:
  ConfinedPath(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  ConfinedPath(ConfinedPath&& o) noexcept : dir_fd_(o.dir_fd_), name_(std::move(o.name_)) { o.dir_fd_ = -1; }
  ConfinedPath(const ConfinedPath&) = delete;
  ConfinedPath& operator=(const ConfinedPath&) = delete;
  ConfinedPath& operator=(ConfinedPath&&) = delete;
  ~ConfinedPath();
  int dir_fd() const { return dir_fd_; }
  const std::string& name() const { return name_; }

 private:
  int dir_fd_;
  std::string name_;
};

// Opens the folder that holds `text` and checks, by the real path the kernel gives the open
// folder, that it lies inside `root` (also resolved): neither "..", nor a symlinked folder on the
// way, leads out. Outside is decided before any system error, so that the answer does not tell
// what exists there: a folder that cannot be opened is judged by its nearest existing ancestor.
// Errors: kOutsideDataDir, or the system's text for a path inside that cannot be opened. The last
// component is not looked at (the caller opens it without following a symlink).
Result<ConfinedPath> open_inside(std::string_view text, const std::filesystem::path& root);

// A take path given by a page: fails with kOutsideDataDir unless it lies in the projects folder.
// A path inside whose folder cannot be opened passes: the command's own step reports that.
Status check_take_path(std::string_view text);

// A destination folder chosen by the user: anywhere they may write, but named in full. A relative
// one fails with kRelativeDestDir (the text as sent in the placeholder).
Status check_dest_dir(std::string_view text);

}  // namespace morvix::commands
