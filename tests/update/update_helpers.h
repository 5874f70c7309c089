// Minisign keys made for a test run, packages signed with them, and small file helpers.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/process.h"
#include "temp_dir.h"

namespace morvix::update {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string b64(std::string_view bytes) {
  const morvix::testing::TempDir tmp("b64");
  const fs::path file = tmp / "bytes";
  std::ofstream(file, std::ios::binary) << bytes;
  auto r = process::run({.argv = {"base64", "-w0", file.string()}, .out = process::Stdio::Pipe});
  return r ? r->out : "";
}

// A Debian binary package of nothing but its control fields, made by dpkg-deb as `make package` does.
inline std::string make_deb(const fs::path& dir, const std::string& package, const std::string& version,
                            const std::string& arch = "amd64") {
  const fs::path root = dir / ("deb-" + package + "-" + version + "-" + arch);
  fs::create_directories(root / "DEBIAN");
  std::ofstream(root / "DEBIAN" / "control")
      << "Package: " << package << "\nVersion: " << version << "\nArchitecture: " << arch
      << "\nMaintainer: Morvix <release@morvix.app>\n"
         "Description: test package\n";
  const fs::path deb = root.string() + ".deb";
  auto r = process::run({.argv = {"dpkg-deb", "--root-owner-group", "--build", root.string(), deb.string()},
                         .out = process::Stdio::Pipe});
  return r && r->status.success() ? slurp(deb) : "";
}

// A minisign key pair made for the run, and packages signed with it.
class Keys {
 public:
  explicit Keys(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    ok_ = process::run({.argv = {"minisign", "-G", "-W", "-p", (dir_ / "pub").string(), "-s",
                                 (dir_ / "sec").string()}})
              ->status.success();
  }
  bool ok() const { return ok_; }
  std::string pubkey() const { return b64(slurp(dir_ / "pub")); }
  // The Base64 .minisig of `package` with the trusted comment `comment`.
  std::string sign(const std::string& package, const std::string& comment, bool legacy = false) const {
    const fs::path pkg = dir_ / "pkg";
    std::ofstream(pkg, std::ios::binary) << package;
    std::vector<std::string> argv = {"minisign", "-S",         "-W", "-s",   (dir_ / "sec").string(),
                                     "-m",       pkg.string(), "-t", comment};
    if (legacy) argv.push_back("-l");
    if (!process::run({.argv = argv})->status.success()) return "";
    return b64(slurp(dir_ / "pkg.minisig"));
  }

 private:
  fs::path dir_;
  bool ok_ = false;
};

}  // namespace morvix::update
