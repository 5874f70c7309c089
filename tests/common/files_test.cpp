#include "morvix/common/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "morvix/common/env.h"
#include "temp_dir.h"

namespace morvix {
namespace {

namespace fs = std::filesystem;

TEST(SideFile, FollowsReplaceExtension) {
  struct Case {
    const char* path;
    const char* ext;
    const char* out;
  } cases[] = {
      {"capture.mp4", ".events.json", "capture.events.json"},
      {"a.b.mp4", ".events.json", "a.b.events.json"},
      {"/data/projects/1700000000/capture.mp4", ".camera.mp4",
       "/data/projects/1700000000/capture.camera.mp4"},
      {"dir.d/capture", ".srt", "dir.d/capture.srt"},
      {"capture.mp4", ".rec.mp4", "capture.rec.mp4"},
      {"录制/视频.mp4", ".edits.json", "录制/视频.edits.json"},
      {".hidden", ".json", ".hidden.json"},  // a leading dot starts no extension
  };
  for (const auto& c : cases) EXPECT_EQ(side_file(c.path, c.ext), fs::path(c.out)) << c.path;
}

class FilesTest : public ::testing::Test {
 protected:
  // Names in `folder` other than `keep`: temporary files that were left behind.
  static std::vector<std::string> others(const fs::path& folder, const std::string& keep) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    return out;
  }

  morvix::testing::TempDir tmp_{"files"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(FilesTest, WritesReplacesAndReadsBack) {
  const fs::path p = dir_ / "capture.events.json";
  ASSERT_TRUE(write_file_atomic(p, "first"));
  EXPECT_EQ(read_file(p), "first");
  const std::string big(3 << 20, '\x7f');
  ASSERT_TRUE(write_file_atomic(p, big));
  EXPECT_EQ(read_file(p), big);
  ASSERT_TRUE(write_file_atomic(p, ""));
  EXPECT_EQ(read_file(p), "");
  EXPECT_TRUE(others(dir_, p.filename()).empty());

  // A name close to the file-name limit still gets a temporary name that fits.
  const fs::path long_name = dir_ / (std::string(240, 'n') + ".json");
  ASSERT_TRUE(write_file_atomic(long_name, "long")) << write_file_atomic(long_name, "long").error().full();
  EXPECT_EQ(read_file(long_name), "long");

  auto missing = read_file(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST_F(FilesTest, FailuresKeepTheOldContentAndLeaveNoTemporaryFile) {
  // The take folder replaced by a plain file: nothing can be created under it.
  const fs::path folder = dir_ / "take";
  fs::create_directory(folder);
  ASSERT_TRUE(write_file_atomic(folder / "capture.events.json", "good"));
  fs::rename(folder, dir_ / "take.moved");
  ASSERT_TRUE(write_file_atomic(folder, "a file where the folder was"));
  auto r = write_file_atomic(folder / "capture.events.json", "new");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "Not a directory");
  EXPECT_EQ(read_file(folder), "a file where the folder was");
  EXPECT_EQ(read_file(dir_ / "take.moved" / "capture.events.json"), "good");

  // The target is a folder: the rename fails, the folder and its content stay.
  const fs::path target = dir_ / "occupied";
  fs::create_directory(target);
  ASSERT_TRUE(write_file_atomic(target / "inner", "inner"));
  auto d = write_file_atomic(target, "bytes");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().full().find(target.string()), std::string::npos) << d.error().full();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read_file(target / "inner"), "inner");

  EXPECT_EQ(others(dir_, "").size(), 3u);  // take, take.moved, occupied: no temporary file
}

TEST_F(FilesTest, SizeLimitHitMidWriteKeepsTheOldContent) {
  // A full disk, as near as root can get to one: a file-size limit in a child process. The
  // write stops part-way; the old file must survive whole and the partial temporary must go.
  const fs::path p = dir_ / "capture.edits.json";
  const std::string old(1000, 'o');
  ASSERT_TRUE(write_file_atomic(p, old));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of death
    rlimit lim{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
    auto r = write_file_atomic(p, std::string(1 << 20, 'n'));
    if (r) ::_exit(11);
    if (r.error().cause() == nullptr || r.error().cause()->message() != "File too large") ::_exit(12);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(read_file(p), old);
  EXPECT_TRUE(others(dir_, p.filename()).empty());
}

TEST(Env, PresentEvenWhenEmpty) {
  ::setenv("MORVIX_TEST_EMPTY", "", 1);
  ::unsetenv("MORVIX_TEST_UNSET");
  EXPECT_TRUE(env_present("MORVIX_TEST_EMPTY"));
  EXPECT_EQ(env_var("MORVIX_TEST_EMPTY"), "");
  EXPECT_FALSE(env_present("MORVIX_TEST_UNSET"));
  EXPECT_EQ(env_var("MORVIX_TEST_UNSET"), std::nullopt);
}

}  // namespace
}  // namespace morvix
