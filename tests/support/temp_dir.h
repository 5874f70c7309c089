// Temporary folders for tests. Runs from other checkouts on the same machine use the same test
// names, so every folder is made fresh under a unique name (mkdtemp) and never at a fixed path.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace morvix::testing {

// A new empty folder "morvix-{tag}-XXXXXX" in $TMPDIR (else /tmp), removed with all it holds when
// the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("morvix-" + std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// One folder for the whole test process, for suites that name their own sub-folders per test.
inline const std::filesystem::path& process_temp_dir() {
  static const TempDir dir("process");
  return dir.path();
}

// A fresh empty folder inside process_temp_dir() for the running test, "{suite}.{test}.{name}":
// whatever an earlier run of the same test left there is gone.
inline std::filesystem::path fresh_dir(std::string_view name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string leaf = info ? std::string(info->test_suite_name()) + "." + info->name() + "." : std::string();
  leaf += name;
  const std::filesystem::path dir = process_temp_dir() / leaf;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace morvix::testing
