// The files of the data folder that the pages stream through the scheme (a take's proxy and camera
// video): addressed by their path under the data folder and opened under the same rule as the
// take commands, so no URL reaches a file outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "morvix/error.h"

namespace morvix::commands {

// "morvix://app/" + this + the path under the data folder, percent-encoded.
inline constexpr std::string_view kDataFilePath = "__file/";

// An open regular file of the data folder; the descriptor is closed with it.
class DataFile {
 public:
  DataFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  DataFile(DataFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  DataFile& operator=(DataFile&&) = delete;
  ~DataFile();
  uint64_t size() const { return size_; }
  // Hands the descriptor over to the caller.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
  uint64_t size_;
};

// Opens `relative` (a path under the data folder, decoded): its folder must lie inside the data
// folder by its real path, and the file itself must be a regular file, not a symlink. Fails with
// kOutsideDataDir, or the reason the file cannot be opened.
Result<DataFile> open_data_file(std::string_view relative);

// `path`, a file inside the data folder, as its real path under the data folder, percent-encoded
// for a URL; nothing for a path whose real location is elsewhere.
std::optional<std::string> data_file_address(const std::filesystem::path& path);

// The URL under which the page reads `path` through the scheme (data_file_address after the
// scheme's prefix).
std::optional<std::string> data_file_url(const std::filesystem::path& path);

}  // namespace morvix::commands
