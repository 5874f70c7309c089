// Files: side files, atomic writes, the one reader of documents and the check of media inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "morvix/error.h"

// The root namespace, not morvix::common: every module uses these names unqualified.
namespace morvix {

// `path` with its extension replaced by `ext` (which starts with a dot), following
// std::filesystem::path::replace_extension: capture.mp4 -> capture.events.json.
std::filesystem::path side_file(const std::filesystem::path& path, std::string_view ext);
// Writes `bytes` to a temporary file in the same folder, flushes it to disk and renames it over
// `path`. On any failure the old content of `path` stays and the temporary file is removed.
// Without `sync` nothing waits for the disk: for small notes written from threads that must not
// stall, which need to survive our process, not the machine.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, bool sync = true);
// Removes `path` if it is there; a failure is of no interest to the caller (clean-up of our own
// temporary and side files).
void remove_quietly(const std::filesystem::path& path);
// Writes all n bytes to fd (partial writes and EINTR handled); 0, or the errno of the failure.
int write_fd_all(int fd, const char* data, size_t n);
// Texts of the file reader's refusals.
namespace file_msg {
inline constexpr std::string_view kSymlink = "路径是符号链接";
inline constexpr std::string_view kNotRegular = "不是普通文件";
inline constexpr std::string_view kTooLarge = "文件过大";
}  // namespace file_msg

// Far above any real document (an hour's events document is about 32 MB).
inline constexpr uint64_t kMaxDocumentBytes = uint64_t{512} << 20;

// The one reader of documents: opened without blocking and without following a symlink in the
// last component, only a regular file, at most `max_bytes`. A FIFO, a device or a link to one put
// in place of a document is refused at once instead of hanging or filling memory.
Result<std::string> read_file(const std::filesystem::path& path, uint64_t max_bytes = kMaxDocumentBytes);
// The same for `name` inside the open folder `dir_fd`.
Result<std::string> read_file_at(int dir_fd, const char* name, uint64_t max_bytes = kMaxDocumentBytes);
// A media file about to be given to ffmpeg passes the same checks (regular file, no last
// symlink), so that ffmpeg never blocks on a FIFO or reads a device. Nothing at the path passes:
// ffmpeg's own error then names the missing file.
Status check_media_file(const std::filesystem::path& path);

}  // namespace morvix
