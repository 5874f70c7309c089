#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "morvix/base64.h"
#include "morvix/build_config.h"
#include "morvix/common/text.h"
#include "morvix/net/https.h"
#include "morvix/process.h"
#include "morvix/update.h"
#include "morvix/version.h"

namespace morvix::update {

namespace {

// The built-in key must be a minisign public-key file: checked while compiling, so a bad
// MORVIX_UPDATE_PUBKEY fails the build instead of every update.
constexpr bool valid_minisign_public_key(std::string_view b64) {
  std::array<char, 512> file{};
  const long len = base64_decode_into(b64, file.data(), file.size());
  if (len < 0) return false;
  std::string_view text(file.data(), size_t(len));
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return false;
  std::string_view line = text.substr(nl + 1);
  if (const size_t end = line.find_first_of("\r\n"); end != std::string_view::npos)
    line = line.substr(0, end);
  std::array<char, 64> raw{};
  return base64_decode_into(line, raw.data(), raw.size()) == 42 && raw[0] == 'E' && raw[1] == 'd';
}
static_assert(valid_minisign_public_key(MORVIX_UPDATE_PUBKEY),
              "MORVIX_UPDATE_PUBKEY is not the Base64 of a minisign public-key file");

std::mutex g_mutex;
std::optional<Config> g_override;

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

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

// The verified package in a folder only we can enter, as a file that did not exist before, so
// the file started is the file that was checked.
Result<std::filesystem::path> write_installer(std::string_view package) {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / "morvix-update-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(Error::from_errno(errno));
  std::filesystem::path file = std::filesystem::path(tmpl) / "morvix-installer";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail(Error::from_errno(errno));
  auto written = write_all_fd(fd, package);
  const bool closed = ::close(fd) == 0;
  if (!written) return std::unexpected(std::move(written).error());
  if (!closed) return fail(Error::from_errno(errno));
  return file;
}

}  // namespace

Config builtin_config() {
  Config c;
  c.endpoints = {MORVIX_UPDATE_ENDPOINT};
  c.pubkey = MORVIX_UPDATE_PUBKEY;
  c.version = std::string(kVersion);
  return c;
}

Config config() {
  std::lock_guard lock(g_mutex);
  return g_override ? *g_override : builtin_config();
}

void set_config(Config c) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(c);
}

Result<Client> build_client(const Config& c) {
  if (c.endpoints.empty()) return fail(std::string(kMsgNoEndpoints));
  for (const auto& e : c.endpoints)
    if (!is_https(e)) return fail(std::string(kMsgInsecureEndpoint));
  Client client{c, MORVIX_TRY(parse_public_key(c.pubkey))};
  return client;
}

Result<std::optional<Release>> check(const Client& client) {
  auto current = parse_semver(client.config.version);
  if (!current) return fail("invalid running version " + client.config.version);
  std::optional<Error> last;
  for (const auto& endpoint : client.config.endpoints) {
    auto response = net::get(endpoint, {.ca_file = client.config.ca_file, .fail_on_http_error = false},
                             kMaxManifestBytes);
    if (!response) {
      last = std::move(response).error();  // the transport's own text
      continue;
    }
    if (response->status < 200 || response->status >= 300) {
      last = Error(std::string(kMsgNoValidRelease));
      continue;
    }
    auto release = parse_manifest(response->body, client.config.target);
    if (!release) {
      last = std::move(release).error();
      continue;
    }
    if (compare(*parse_semver(release->version), *current) <= 0) return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
  }
  if (last) return std::unexpected(std::move(*last));
  return fail(std::string(kMsgNoValidRelease));
}

Result<std::filesystem::path> download_and_start(const Client& client, const Release& release,
                                                 std::span<const std::string> args) {
  auto response = MORVIX_TRY(net::get(
      release.url,
      {.ca_file = client.config.ca_file, .fail_on_http_error = false, .accept = "application/octet-stream"},
      kMaxPackageBytes));
  if (response.status < 200 || response.status >= 300)
    return fail(fill_placeholders(kMsgDownloadStatus, {std::to_string(response.status)}));
  MORVIX_TRY(verify_package(response.body, release.signature, client.key, release.version));
  MORVIX_TRY(check_installer_format(response.body));
  auto file = MORVIX_TRY(write_installer(response.body));
  process::SpawnOptions o;
  o.argv.push_back(file.string());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.new_session = true;
  MORVIX_TRY(process::Child::spawn(o));
  return file;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace morvix::update
