#include "morvix/media/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_tool.h"

namespace morvix::media {
namespace {

using ::morvix::testing::kFfmpeg;
constexpr std::string_view kCannotStart = "试运行失败：无法启动 {}";
constexpr std::string_view kFailed = "试运行失败：{}";

TEST(RunFfmpeg, StepSucceedsOrSaysWhyInTheCallersWords) {
  EXPECT_TRUE(run_ffmpeg_step(
      kFfmpeg, {"-v", "error", "-f", "lavfi", "-i", "anullsrc", "-t", "0.1", "-f", "null", "-"}, kCannotStart,
      kFailed));

  auto failed = run_ffmpeg_step(kFfmpeg, {"-v", "error", "-i", "/no/such.mp4"}, kCannotStart, kFailed);
  ASSERT_FALSE(failed);
  // ffmpeg's own words, trimmed of the line end.
  EXPECT_EQ(failed.error().message(), "试运行失败：/no/such.mp4: No such file or directory");
  EXPECT_EQ(failed.error().cause(), nullptr);

  auto missing = run_ffmpeg_step("/no/ffmpeg", {"-version"}, kCannotStart, kFailed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "试运行失败：无法启动 /no/ffmpeg");
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory");
}

TEST(RunFfmpeg, CollectsStandardErrorOfAFailingRun) {
  auto out = run_ffmpeg(kFfmpeg, {"-hide_banner", "-f", "lavfi", "-i", "testsrc=size=64x48:duration=0.1"});
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->status.code, 1);  // no output file was given
  EXPECT_NE(out->err.find("64x48"), std::string::npos) << out->err;
}

}  // namespace
}  // namespace morvix::media
