// morvix-install-update PACKAGE SIGNATURE VERSION: installs a Morvix update as root. A desktop
// user's program reaches it through pkexec (the polkit action app.morvix.install-update names
// this file), so nothing here trusts the caller: the package is read once into memory, checked
// against the key this program was built with and against VERSION (newer than this one), written
// where only root can reach it, and only that copy goes to apt.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "morvix/common/files.h"
#include "morvix/update.h"

namespace {

using namespace morvix;

Status install(const char* package_path, const char* signature_path, std::string_view version) {
  if (::geteuid() != 0) return fail(std::string(update::kMsgNotRoot));
  const update::Config built_in = update::builtin_config();
  const auto key = MORVIX_TRY(update::parse_public_key(built_in.pubkey));
  const std::string package = MORVIX_TRY(read_file(package_path, update::kMaxPackageBytes));
  const std::string signature = MORVIX_TRY(read_file(signature_path));
  MORVIX_TRY(update::verify_package(package, signature, key, version));
  MORVIX_TRY(update::check_package_format(package));
  const auto announced = update::parse_semver(version);
  const auto running = update::parse_semver(built_in.version);
  if (!announced || !running || update::compare(*announced, *running) <= 0)
    return fail(std::string(update::kMsgNotNewer));
  const update::PrivateFile deb = MORVIX_TRY(update::write_private(package, "morvix.deb"));
  MORVIX_TRY(update::check_package_fields(deb.file, version));
  return update::run_installer(update::apt_install_argv(deb.file));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: morvix-install-update PACKAGE SIGNATURE VERSION\n", stderr);
    return 2;
  }
  if (auto r = install(argv[1], argv[2], argv[3]); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
