#include "morvix/media/partial_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "morvix/common/files.h"
#include "temp_dir.h"

namespace morvix::media {
namespace {

namespace fs = std::filesystem;

class PartialFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        morvix::testing::process_temp_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string get(const fs::path& p) { return read_file(p).value_or("<none>"); }

  fs::path dir_;
};

TEST_F(PartialFileTest, OnlyACommitReplacesTheTarget) {
  const fs::path target = dir_ / "capture.mp4";
  put(target, "old");
  {
    PartialFile part(target);
    EXPECT_EQ(part.path(), dir_ / ".capture.part.mp4");
    put(part.path(), "half");
  }  // the step failed: never committed
  EXPECT_EQ(get(target), "old");
  EXPECT_FALSE(fs::exists(dir_ / ".capture.part.mp4"));

  PartialFile part(target);
  put(part.path(), "new");
  ASSERT_TRUE(part.commit());
  EXPECT_EQ(get(target), "new");
  EXPECT_FALSE(fs::exists(part.path()));
}

TEST_F(PartialFileTest, AFailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  // A folder with something in it cannot be replaced by a file.
  const fs::path target = dir_ / "out.srt";
  fs::create_directories(target / "inside");
  PartialFile part(dir_ / "fresh.srt", target);
  put(part.path(), "cues");
  auto st = part.commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_FALSE(fs::exists(dir_ / "fresh.srt"));
}

}  // namespace
}  // namespace morvix::media
