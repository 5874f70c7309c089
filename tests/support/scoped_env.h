// Small fixtures of the command tests: environment variables set for one scope, a temporary data
// folder that LOCALAPPDATA points at (folders from temp_dir.h).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "morvix/common/env.h"
#include "temp_dir.h"

namespace morvix::commands::testing {

class ScopedEnv {
 public:
  // `value` nothing: the variable is removed for the scope.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(env_var(name)) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

using morvix::testing::TempDir;

// A temporary LOCALAPPDATA with MorvixApp/projects made.
class DataFolder {
 public:
  DataFolder() : env_("LOCALAPPDATA", tmp_.path().string()) {
    std::filesystem::create_directories(projects());
  }
  std::filesystem::path root() const { return tmp_.path(); }
  std::filesystem::path data() const { return tmp_.path() / "MorvixApp"; }
  std::filesystem::path projects() const { return data() / "projects"; }

 private:
  TempDir tmp_;
  ScopedEnv env_;
};

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  if (f) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

}  // namespace morvix::commands::testing
