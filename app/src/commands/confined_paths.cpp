/*
 * Decides whether a path from a page stays inside a root folder, and opens the folder that holds
 * it. open_inside first compares the path as text, then opens its folder and compares the real
 * path of the open descriptor, so a symlink on the way is noticed. check_take_path reuses this and
 * keeps only the verdict "outside".
 */
#include "commands/confined_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "commands/locations.h"
#include "morvix/common/text.h"

namespace morvix::commands {

namespace fs = std::filesystem;

namespace {

// True when `inner` is `outer` or lies below it, comparing whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // Comparing components rather than characters keeps /data/projects2 out of /data/projects.
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::optional<fs::path> real_path(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return fs::path(buf);
}

// The path the kernel gives an open folder.
std::optional<fs::path> real_path_of(int fd) {
  char buf[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // readlink writes no terminator, so one byte is held back for it.
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
  if (n < 0) return std::nullopt;
  buf[n] = '\0';
  return fs::path(buf);
}

std::unexpected<Error> outside() { return fail(std::string(kOutsideDataDir)); }

}  // namespace

ConfinedPath::~ConfinedPath() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

Result<ConfinedPath> open_inside(std::string_view text, const fs::path& root) {
  if (text.empty()) return outside();
  std::error_code ec;
  const fs::path path = fs::absolute(fs::path(text), ec).lexically_normal();
  const fs::path root_given = fs::absolute(root, ec).lexically_normal();
  const auto root_real = real_path(root);
  if (ec || !root_real) return outside();
  // Either spelling of the root will do, as given or resolved, since the root itself may be
  // reached through a symlink.
  if (!within(path, root_given) && !within(path, *root_real)) return outside();

  const std::string name = path.filename().string();
  fs::path folder = path.parent_path();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Saved because the opens below overwrite errno.
    const int err = errno;
    // Where the folder is missing, its nearest existing ancestor says whether it would be inside.
    for (fs::path up = folder.parent_path(); !up.empty(); up = up.parent_path()) {
      const int afd = ::open(up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (afd < 0) {
        // The root folder is its own parent, so without this break the loop would not end.
        if (up == up.root_path()) break;
        continue;
      }
      const auto real = real_path_of(afd);
      ::close(afd);
      if (!real || !within(*real, *root_real)) return outside();
      return fail(Error::from_errno(err));
    }
    return outside();
  }
  // Owns the descriptor from here on, so the return below closes it too.
  ConfinedPath confined(fd, name);
  const auto real = real_path_of(fd);
  if (!real || !within(*real, *root_real)) return outside();
  return confined;
}

Status check_take_path(std::string_view text) {
  auto confined = open_inside(text, projects_dir());
  if (!confined && confined.error().message() == kOutsideDataDir) return fail(std::move(confined.error()));
  return {};
}

Status check_dest_dir(std::string_view text) {
  if (!fs::path(text).is_absolute()) return fail(fill_placeholders(kRelativeDestDir, {text}));
  return {};
}

}  // namespace morvix::commands
