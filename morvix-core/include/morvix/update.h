// Signed program updates: the configuration, the release manifest at the update endpoint, the
// version order, the minisign check of a package against the configured key, and the start of a
// verified installer. Nothing is written to disk before a package has passed the check.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvix/error.h"

namespace morvix::update {

// The service's own messages (the pages show them unchanged or after a prefix of the commands).
inline constexpr std::string_view kMsgNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kMsgInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kMsgNoValidRelease = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kMsgPlatformMissing =
    "the platform `{}` was not found in the response `platforms` object";
inline constexpr std::string_view kMsgDownloadStatus = "Download request failed with status: {}";
inline constexpr std::string_view kMsgTruncated = "The download ended after {} of {} bytes.";
inline constexpr std::string_view kMsgVersionMismatch =
    "The update was signed for version {} but the update endpoint announced version {}. The endpoint "
    "response may have been tampered with to force installing a different release.";
inline constexpr std::string_view kMsgInvalidBinary = "invalid updater binary format";
// Our own, for what the checks below refuse.
inline constexpr std::string_view kMsgBadPublicKey = "invalid public key";
inline constexpr std::string_view kMsgBadSignature = "invalid signature";
inline constexpr std::string_view kMsgKeyIdMismatch = "the signature was made with another key";
inline constexpr std::string_view kMsgSignatureCheckFailed = "signature verification failed";
inline constexpr std::string_view kMsgUnsignedVersion =
    "The update signature names no version in its trusted comment.";
inline constexpr std::string_view kMsgPackageFields =
    "The update package is {} version {} for {}, not the announced morvix version {} for amd64.";
inline constexpr std::string_view kMsgInstallerFailed = "{} ended with {}: {}";
inline constexpr std::string_view kMsgInstallerMissing = "the update installer {} is missing";
inline constexpr std::string_view kMsgNotNewer = "the update is not newer than the installed version";
inline constexpr std::string_view kMsgNotRoot = "the update installer must run as root";

// Manifest and package bodies larger than these are refused before they are kept.
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;
inline constexpr size_t kMaxPackageBytes = size_t{512} << 20;

struct Config {
  std::vector<std::string> endpoints;
  std::string pubkey;   // Base64 of a minisign public-key file
  std::string version;  // the running version
  std::string target = "linux-x86_64";
  std::filesystem::path ca_file{};  // empty: the system's trust store (tests set a loopback CA)
  // Empty: apt-get as root, else pkexec and the install helper. Tests put a recorder here; the
  // package file is appended. Never read from a settings file.
  std::vector<std::string> installer{};
};

// The configuration the program was built with (endpoint and key are build settings).
Config builtin_config();
// The configuration in force: the built-in one unless a tool replaced it.
Config config();
void set_config(Config c);

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
};
// "1.2.3", "1.2.3-rc.1", "1.2.3+build" (a leading "v" is allowed); anything else is nullopt.
std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 in semantic-version precedence (build metadata ignored).
int compare(const SemVer& a, const SemVer& b);

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // Base64 of a .minisig file
};
// Reads a manifest. `url` and `signature` come from `platforms` → `target` when present, else
// from the top level.
Result<Release> parse_manifest(std::string_view text, std::string_view target);

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};
Result<PublicKey> parse_public_key(std::string_view base64_file);
// Checks `package` against a Base64 .minisig file: the key id, the signature (over the package's
// BLAKE2b-512, or over the package itself for the legacy kind), the trusted comment's signature,
// and that the trusted comment's `version:` equals `announced_version`.
Status verify_package(std::string_view package, std::string_view signature_base64, const PublicKey& key,
                      std::string_view announced_version);
// A package this platform installs: a Debian binary package (what `make package` makes).
Status check_package_format(std::string_view package);
// The Debian form of a release version: "1.2.0-rc.1" is "1.2.0~rc.1", build metadata dropped.
std::string debian_version(std::string_view release_version);

// A file in a fresh folder only this user can enter (0700), removed with the folder.
struct PrivateFile {
  std::filesystem::path folder, file;
  PrivateFile() = default;
  PrivateFile(PrivateFile&& o) noexcept : folder(std::exchange(o.folder, {})), file(std::move(o.file)) {}
  PrivateFile& operator=(PrivateFile&&) = delete;
  ~PrivateFile();
};
Result<PrivateFile> write_private(std::string_view bytes, std::string_view name);
// The package's own control fields must name morvix, the announced version and amd64: a signed
// comment cannot vouch for what the package manager will actually install.
Status check_package_fields(const std::filesystem::path& deb, std::string_view announced_version);
// Runs an installer to its end; a failure carries its status and the last lines it wrote.
Status run_installer(const std::vector<std::string>& argv);
std::vector<std::string> apt_install_argv(const std::filesystem::path& deb);
// The helper that installs as root after checking the package again against the built-in key:
// what `pkexec` runs for a desktop user (the policy names its installed path).
inline constexpr std::string_view kInstallHelper = "morvix-install-update";

// A client built from a configuration that was checked (endpoints, key).
struct Client {
  Config config;
  PublicKey key;
};
Result<Client> build_client(const Config& c);
// Asks the endpoints in order: the release when it is newer than the running version.
Result<std::optional<Release>> check(const Client& client);
// Downloads and verifies the package, checks its fields, and installs it: directly through apt
// as root, else through pkexec and the install helper. Returns once the install has finished; the
// caller ends the process so that the next start runs the new version.
Status download_and_install(const Client& client, const Release& release);

}  // namespace morvix::update
