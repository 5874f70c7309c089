/*
 * Opens files of the data folder for streaming and builds the URLs that name them. open_data_file
 * relies on open_inside for the folder, then opens the file relative to that descriptor, so a
 * folder renamed or swapped in between does not change which one is used.
 */
#include "commands/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/confined_paths.h"
#include "commands/folder_commands.h"
#include "commands/locations.h"
#include "morvix/common/files.h"

namespace morvix::commands {

namespace fs = std::filesystem;

DataFile::~DataFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DataFile> open_data_file(std::string_view relative) {
  // Joining an absolute path to the root would replace the root, so a leading slash is refused
  // first.
  if (relative.empty() || relative.front() == '/') return fail(std::string(kOutsideDataDir));
  const fs::path root = data_dir();
  auto folder = MORVIX_TRY(open_inside((root / std::string(relative)).string(), root));
  const std::string& name = folder.name();
  // A path such as "take/" normalises to an empty file name.
  if (name.empty() || name == "." || name == "..") return fail(std::string(file_msg::kNotRegular));
  // Without blocking (a FIFO) and without following a symlink put in the file's place.
  const int fd =
      ::openat(folder.dir_fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail(std::string(file_msg::kSymlink));
    return fail(Error::from_errno(errno));
  }
  struct stat st;
  // A temporary owner, so the error returns below close the descriptor; release then passes it to
  // the final object with the size.
  DataFile file(fd, 0);
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(file_msg::kNotRegular));
  return DataFile(file.release(), st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0);
}

std::optional<std::string> data_file_address(const fs::path& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(data_dir(), ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  // The trailing slash keeps a sibling such as /data2 from matching /data.
  const std::string base = root.string() + "/", text = real.string();
  if (!text.starts_with(base) || text.size() == base.size()) return std::nullopt;
  return percent_encode_path(text.substr(base.size()));
}

std::optional<std::string> data_file_url(const fs::path& path) {
  auto address = data_file_address(path);
  if (!address) return std::nullopt;
  return "morvix://app/" + std::string(kDataFilePath) + *address;
}

}  // namespace morvix::commands
