// The install half of an update: the verified package written where only we can reach it, its own
// fields held against what was announced, and the package manager run on it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "morvix/common/text.h"
#include "morvix/process.h"
#include "morvix/update.h"

namespace morvix::update {

namespace {

constexpr std::string_view kPackageName = "morvix";
constexpr std::string_view kArchitecture = "amd64";

Status write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

// The last lines a tool wrote, which carry its reason ("E: …"), without apt's progress before them.
std::string tail_lines(std::string_view text, size_t lines) {
  std::vector<std::string_view> kept;
  size_t end = text.size();
  while (end > 0 && kept.size() < lines) {
    const size_t nl = text.rfind('\n', end - 1);
    const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    if (auto line = trim_unicode(text.substr(begin, end - begin)); !line.empty())
      kept.insert(kept.begin(), line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::string out;
  for (auto line : kept) out += (out.empty() ? "" : " ") + std::string(line);
  return out;
}

}  // namespace

Status check_package_format(std::string_view package) {
  // An ar archive whose first member is debian-binary: what dpkg installs.
  constexpr std::string_view magic = "!<arch>\ndebian-binary";
  if (package.starts_with(magic) && package.size() > 70 && package.substr(68, 2) == "2.") return {};
  return fail(std::string(kMsgInvalidBinary));
}

std::string debian_version(std::string_view release_version) {
  if (!release_version.empty() && release_version[0] == 'v') release_version.remove_prefix(1);
  std::string v(release_version.substr(0, release_version.find('+')));
  // A pre-release sorts before its release in Debian's order only with "~".
  if (const size_t dash = v.find('-'); dash != std::string::npos) v[dash] = '~';
  return v;
}

Result<PrivateFile> write_private(std::string_view bytes, std::string_view name) {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / "morvix-update-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(Error::from_errno(errno));
  PrivateFile out;
  out.folder = tmpl;
  out.file = out.folder / std::string(name);
  const int fd = ::open(out.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno));
  auto written = write_all_fd(fd, bytes);
  const bool closed = ::close(fd) == 0;
  if (!written) return std::unexpected(std::move(written).error());
  if (!closed) return fail(Error::from_errno(errno));
  return out;
}

PrivateFile::~PrivateFile() {
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

Status check_package_fields(const std::filesystem::path& deb, std::string_view announced_version) {
  auto shown =
      process::run({.argv = {"dpkg-deb", "--show", "--showformat=${Package}\n${Version}\n${Architecture}\n",
                             "--", deb.string()},
                    .out = process::Stdio::Pipe,
                    .err = process::Stdio::Pipe});
  if (!shown) return fail("dpkg-deb: " + shown.error().message());
  if (!shown->status.success()) return fail(std::string(kMsgInvalidBinary));
  std::vector<std::string> f;
  size_t pos = 0;
  while (f.size() < 3) {
    const size_t nl = shown->out.find('\n', pos);
    if (nl == std::string::npos) return fail(std::string(kMsgInvalidBinary));
    f.push_back(shown->out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  const std::string wanted = debian_version(announced_version);
  if (f[0] != kPackageName || f[1] != wanted || f[2] != kArchitecture)
    return fail(fill_placeholders(kMsgPackageFields, {f[0], f[1], f[2], wanted}));
  return {};
}

Status run_installer(const std::vector<std::string>& argv) {
  process::SpawnOptions o;
  o.argv = argv;
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  o.env = {{"DEBIAN_FRONTEND", "noninteractive"}};
  // Cut off halfway, dpkg would leave the program half replaced.
  o.die_with_parent = false;
  auto r = process::run(o);
  if (!r) return fail(argv.front() + ": " + r.error().message());
  if (r->status.success()) return {};
  std::string reason = tail_lines(r->err.empty() ? r->out : r->err, 2);
  if (reason.empty()) reason = "no output";
  const std::string status =
      r->status.signaled() ? "signal " + std::to_string(r->status.signal) : std::to_string(r->status.code);
  return fail(fill_placeholders(kMsgInstallerFailed, {argv.front(), status, reason}));
}

std::vector<std::string> apt_install_argv(const std::filesystem::path& deb) {
  // apt, not dpkg: a newer release may need packages this one did not, and without
  // --allow-downgrades apt refuses to put an older package over a newer one.
  return {"apt-get",   "install", "-y", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=120",
          deb.string()};
}

}  // namespace morvix::update
