/*
 * Finds a newer release and installs it. A Config, either the built-in one or the override kept
 * under a mutex, goes through build_client, which checks it and parses the key. The resulting
 * Client is handed to check, which asks the endpoints for a manifest, and then to
 * download_and_install with the Release that check found. The package's signature is verified
 * before its bytes reach the disk or another program.
 */
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <mutex>

#include "morvix/base64.h"
#include "morvix/build_config.h"
#include "morvix/common/text.h"
#include "morvix/net/https.h"
#include "morvix/update.h"
#include "morvix/version.h"

namespace morvix::update {

namespace {

// The built-in key must be a minisign public-key file: checked while compiling, so a bad
// MORVIX_UPDATE_PUBKEY fails the build instead of every update.
constexpr bool valid_minisign_public_key(std::string_view b64) {
  // Base64 is nested here: the outer layer gives the key file, and the file's second line is
  // decoded again.
  std::array<char, 512> file{};
  const long len = base64_decode_into(b64, file.data(), file.size());
  if (len < 0) return false;
  std::string_view text(file.data(), size_t(len));
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return false;
  std::string_view line = text.substr(nl + 1);
  if (const size_t end = line.find_first_of("\r\n"); end != std::string_view::npos)
    line = line.substr(0, end);
  // The 42 bytes are 2 algorithm letters, 8 bytes of key id and 32 of key, the layout
  // parse_public_key copies from.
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

}  // namespace

Config builtin_config() {
  Config c;
  c.endpoints = {MORVIX_UPDATE_ENDPOINT};
  c.pubkey = MORVIX_UPDATE_PUBKEY;
  c.version = std::string(kVersion);
  return c;
}

// Returns a copy made under the lock, so a later set_config does not alter what the caller holds.
// An override replaces the built-in values as a whole; the two are not merged.
Config config() {
  std::lock_guard lock(g_mutex);
  return g_override ? *g_override : builtin_config();
}

void set_config(Config c) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(c);
}

// One endpoint without https refuses the whole configuration, even if the others are fine.
Result<Client> build_client(const Config& c) {
  if (c.endpoints.empty()) return fail(std::string(kMsgNoEndpoints));
  for (const auto& e : c.endpoints)
    if (!is_https(e)) return fail(std::string(kMsgInsecureEndpoint));
  Client client{c, MORVIX_TRY(parse_public_key(c.pubkey))};
  return client;
}

// Endpoints are tried in order and the first usable manifest decides, even if it offers nothing
// newer. An empty optional means up to date; an error means no endpoint gave a usable manifest,
// and it carries the last failure.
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
    // The dereference relies on parse_manifest having refused any version that parse_semver cannot
    // read. Equal counts as not newer: running 1.4.0 against an announced 1.4.0 gives 0 and no
    // release.
    if (compare(*parse_semver(release->version), *current) <= 0) return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
  }
  if (last) return std::unexpected(std::move(*last));
  return fail(std::string(kMsgNoValidRelease));
}

Status download_and_install(const Client& client, const Release& release) {
  auto response = MORVIX_TRY(net::HttpsGet::open(
      release.url,
      {.ca_file = client.config.ca_file, .fail_on_http_error = false, .accept = "application/octet-stream"}));
  if (response->status() < 200 || response->status() >= 300)
    return fail(fill_placeholders(kMsgDownloadStatus, {std::to_string(response->status())}));
  const std::string body = MORVIX_TRY(response->read_all(kMaxPackageBytes));
  // The client hands on a body cut short of its announced length: say so here, rather than let
  // the half package fail its signature as if it had been tampered with.
  if (auto length = response->header("Content-Length")) {
    // Only a header that is a number from end to end is compared. With 1000 announced and 600
    // bytes read the download fails here; a longer body goes on to the signature check.
    uint64_t announced = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    if (ec == std::errc() && end == length->data() + length->size() && body.size() < announced)
      return fail(fill_placeholders(kMsgTruncated, {std::to_string(body.size()), *length}));
  }
  MORVIX_TRY(verify_package(body, release.signature, client.key, release.version));
  MORVIX_TRY(check_package_format(body));
  // The destructor of deb removes its folder, so deb has to stay in scope until run_installer
  // returns.
  const PrivateFile deb = MORVIX_TRY(write_private(body, "morvix.deb"));
  MORVIX_TRY(check_package_fields(deb.file, release.version));
  // A configured installer takes precedence over both apt and the helper, and gets the package
  // path as its last argument.
  if (!client.config.installer.empty()) {
    std::vector<std::string> argv = client.config.installer;
    argv.push_back(deb.file.string());
    return run_installer(argv);
  }
  if (::geteuid() == 0) return run_installer(apt_install_argv(deb.file));
  // The helper reads the package again as root and checks it against the key it was built with,
  // so nothing this user can change between here and there gets installed.
  std::error_code ec;
  // The helper is looked for beside the running program. If the link cannot be read, only the bare
  // helper name is left, so ec is tested before access would look that up in the working
  // directory.
  const auto helper = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / kInstallHelper;
  if (ec || ::access(helper.c_str(), X_OK) != 0)
    return fail(fill_placeholders(kMsgInstallerMissing, {helper.string()}));
  const PrivateFile sig = MORVIX_TRY(write_private(release.signature, "morvix.deb.minisig"));
  return run_installer({"pkexec", helper.string(), deb.file.string(), sig.file.string(), release.version});
}

}  // namespace morvix::update
