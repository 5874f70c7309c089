#include "morvix/whisper/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/whisper/download.h"

namespace morvix::whisper {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyBuffer = 8192;

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

Error zip_error_of(zip_error_t* err) { return Error(zip_error_strerror(err)); }

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Entry names come from outside. Only base names are ever written, so nothing can land outside
// the folder, but an archive that names absolute or parent paths or carries links is not a
// release archive of the recogniser: refuse it whole rather than guess which entries are meant.
bool unsafe_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;  // a drive letter
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool is_symlink(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

}  // namespace

std::vector<std::string> required_files() { return sources().release_archive_files; }

Result<std::vector<fs::path>> extract_zip_files(const fs::path& archive,
                                                const std::vector<std::string>& required,
                                                const fs::path& dest_dir) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(std::string(kMsgZipOpenFailed) + path_text(archive), errno));
  int open_error = 0;
  zip_t* raw = zip_fdopen(fd, ZIP_RDONLY, &open_error);
  if (raw == nullptr) {
    ::close(fd);  // zip_fdopen keeps the descriptor only when it succeeds
    zip_error_t err;
    zip_error_init_with_code(&err, open_error);
    Error cause = zip_error_of(&err);
    zip_error_fini(&err);
    return fail(std::string(kMsgZipDamaged), std::move(cause));
  }
  std::unique_ptr<zip_t, ArchiveCloser> zip(raw);

  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name == nullptr) return fail(std::string(kMsgZipEntry), zip_error_of(zip_get_error(zip.get())));
    if (unsafe_name(name) || is_symlink(zip.get(), static_cast<zip_uint64_t>(i))) {
      return fail(std::string(kMsgZipUnsafeEntry) + utf8_lossy(name));
    }
  }

  std::error_code ignored;
  fs::create_directories(dest_dir, ignored);  // a failure shows when the first file is created

  std::vector<fs::path> written;
  auto buffer = std::make_unique<char[]>(kCopyBuffer);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Every entry is opened, skipped ones too: an encrypted or damaged entry fails the archive.
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(zip.get(), index, 0));
    if (!entry) return fail(std::string(kMsgZipEntry), zip_error_of(zip_get_error(zip.get())));
    const char* raw_name = zip_get_name(zip.get(), index, ZIP_FL_ENC_GUESS);
    if (raw_name == nullptr) return fail(std::string(kMsgZipEntry), zip_error_of(zip_get_error(zip.get())));
    const std::string name = raw_name;
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    const size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (std::find(required.begin(), required.end(), base) == required.end()) continue;

    const fs::path out = dest_dir / base;
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (out_fd < 0) return fail(Error::from_errno(std::string(kMsgExtractFailed) + path_text(out), errno));
    // The program among them must be able to start: a file already there keeps its old mode
    // through O_TRUNC, and the umask may have taken bits away.
    if (::fchmod(out_fd, 0755) != 0) {
      const int err = errno;
      ::close(out_fd);
      return fail(Error::from_errno(std::string(kMsgExtractFailed) + path_text(out), err));
    }
    auto copy_failed = [&](Error cause) {
      ::close(out_fd);
      return fail(std::string(kMsgExtractFailed) + base, std::move(cause));
    };
    for (;;) {
      const zip_int64_t n = zip_fread(entry.get(), buffer.get(), kCopyBuffer);
      if (n < 0) return copy_failed(zip_error_of(zip_file_get_error(entry.get())));
      if (n == 0) break;
      if (const int err = write_fd_all(out_fd, buffer.get(), static_cast<size_t>(n)); err != 0) {
        return copy_failed(Error::from_errno(err));
      }
    }
    // The installer deletes the archive next; the files must be on disk by then.
    if (::fsync(out_fd) != 0) return copy_failed(Error::from_errno(errno));
    if (::close(out_fd) != 0) return fail(std::string(kMsgExtractFailed) + base, Error::from_errno(errno));
    written.push_back(out);
  }

  std::string missing;
  for (const std::string& want : required) {
    const bool found = std::any_of(written.begin(), written.end(),
                                   [&](const fs::path& p) { return p.filename().native() == want; });
    if (found) continue;
    if (!missing.empty()) missing += "、";
    missing += want;
  }
  if (!missing.empty()) return fail(std::string(kMsgMissingFiles) + missing);
  return written;
}

Result<std::vector<fs::path>> install_zip_files(const fs::path& archive,
                                                const std::vector<std::string>& required,
                                                const fs::path& dest_dir) {
  const fs::path staging = dest_dir / ".unpacking";
  std::error_code ignored;
  fs::remove_all(staging, ignored);  // left by an install that did not end
  auto cleanup = [&] { fs::remove_all(staging, ignored); };
  auto written = extract_zip_files(archive, required, staging);
  if (!written) {
    cleanup();
    return fail(std::move(written.error()));
  }
  std::vector<fs::path> placed;
  for (size_t k = 0; k < required.size(); ++k) {
    const std::string& name = required[(k + 1) % required.size()];
    const fs::path out = dest_dir / name;
    if (::rename((staging / name).c_str(), out.c_str()) != 0) {
      const int err = errno;
      cleanup();
      return fail(Error::from_errno(std::string(kMsgExtractFailed) + path_text(out), err));
    }
    placed.push_back(out);
  }
  cleanup();
  return placed;
}

bool files_present(const fs::path& dir, const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
    std::error_code ec;
    return fs::symlink_status(dir / n, ec).type() != fs::file_type::not_found && !ec;
  });
}

}  // namespace morvix::whisper
