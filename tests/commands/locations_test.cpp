#include "commands/locations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/headless_app.h"
#include "scoped_env.h"
#include "scripts.h"

namespace morvix::commands {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

TEST(DataFolder, FollowsLocalAppDataThenXdgThenHome) {
  struct Case {
    std::optional<std::string> local, xdg, home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/tmp/la", "/tmp/xdg", "/home/u", "/tmp/la/MorvixApp"},
      {"", "/tmp/xdg", "/home/u", "MorvixApp"},  // empty is used unchanged: relative
      {std::nullopt, "/tmp/xdg", "/home/u", "/tmp/xdg/MorvixApp"},
      {"\xff\xfe", "/tmp/xdg", "/home/u", "/tmp/xdg/MorvixApp"},  // not Unicode: ignored
      {std::nullopt, "", "/home/u", "/home/u/.local/share/MorvixApp"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/MorvixApp"},
      {std::nullopt, std::nullopt, std::nullopt, "./MorvixApp"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("LOCALAPPDATA", c.local), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(data_dir(), c.expected) << c.local.value_or("<unset>");
    EXPECT_EQ(projects_dir(), c.expected / "projects");
  }
}

TEST(FfmpegLocation, PrecedenceOverResourceExecutableAndSearchPath) {
  TempDir tmp;
  const fs::path res = tmp.path() / "res";
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(res / "resources");
  fs::create_directories(bin);
  morvix::testing::write_executable(bin / "ffmpeg", "#!/bin/sh\n");
  const fs::path beside_exe = fs::read_symlink("/proc/self/exe").parent_path() / "ffmpeg";
  ASSERT_FALSE(fs::exists(beside_exe));
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove_later{beside_exe};

  HeadlessApp app({}, res);
  HeadlessApp no_resources;
  ScopedEnv path("PATH", (tmp.path() / "empty").string() + ":" + bin.string());
  {
    ScopedEnv f("MORVIX_FFMPEG", std::nullopt);
    // Nothing anywhere but on PATH: its absolute path, so the recovery can test that it exists.
    EXPECT_EQ(resolve_ffmpeg(app), bin / "ffmpeg");
    {
      ScopedEnv p("PATH", (tmp.path() / "empty").string());
      EXPECT_EQ(resolve_ffmpeg(app), fs::path("ffmpeg"));
    }
    // Beside the executable beats PATH.
    write_text(beside_exe, "");
    EXPECT_EQ(resolve_ffmpeg(app), beside_exe);
    EXPECT_EQ(resolve_ffmpeg(no_resources), beside_exe);
    // The resources sub-folder beats the executable's folder; a folder counts as found.
    fs::create_directory(res / "resources" / "ffmpeg");
    EXPECT_EQ(resolve_ffmpeg(app), res / "resources" / "ffmpeg");
    // The resource folder itself comes first.
    write_text(res / "ffmpeg", "");
    EXPECT_EQ(resolve_ffmpeg(app), res / "ffmpeg");
    EXPECT_EQ(resolve_ffmpeg(no_resources), beside_exe);
  }
  {
    // The variable wins over everything, existing or not, empty included; non-Unicode is ignored.
    ScopedEnv f("MORVIX_FFMPEG", "/nonexistent");
    EXPECT_EQ(resolve_ffmpeg(app), fs::path("/nonexistent"));
  }
  {
    ScopedEnv f("MORVIX_FFMPEG", "");
    EXPECT_EQ(resolve_ffmpeg(app), fs::path(""));
  }
  {
    ScopedEnv f("MORVIX_FFMPEG", "/x/\xff");
    EXPECT_EQ(resolve_ffmpeg(app), res / "ffmpeg");
  }
}

}  // namespace
}  // namespace morvix::commands
