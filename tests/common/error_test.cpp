#include "morvix/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace morvix {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("不是正数");
  return v;
}

Result<int> doubled(int v) {
  const int x = MORVIX_TRY(parse_positive(v));
  return x * 2;
}

Status check(int v) {
  MORVIX_TRY(parse_positive(v));
  return {};
}

TEST(Error, CauseChainAndContext) {
  const Error e = Error::from_errno("启动 ffmpeg 失败：/usr/bin/ffmpeg", ENOENT);
  EXPECT_EQ(e.message(), "启动 ffmpeg 失败：/usr/bin/ffmpeg");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "No such file or directory");
  EXPECT_EQ(e.full(), "启动 ffmpeg 失败：/usr/bin/ffmpeg: No such file or directory");

  const Error outer = e.context("录制失败");
  EXPECT_EQ(outer.message(), "录制失败");
  EXPECT_EQ(outer.full(), "录制失败: 启动 ffmpeg 失败：/usr/bin/ffmpeg: No such file or directory");
  EXPECT_EQ(e.full(), "启动 ffmpeg 失败：/usr/bin/ffmpeg: No such file or directory");  // copy untouched
  EXPECT_EQ(Error("alone").full(), "alone");
  EXPECT_EQ(Error::from_errno(EPIPE).message(), "Broken pipe");
}

TEST(Error, TryAndWithContext) {
  EXPECT_EQ(doubled(4), 8);
  ASSERT_FALSE(doubled(-1));
  EXPECT_EQ(doubled(-1).error().message(), "不是正数");
  EXPECT_TRUE(check(1));
  EXPECT_FALSE(check(0));

  auto r = with_context(doubled(-1), "读取失败");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "读取失败");
  EXPECT_EQ(r.error().full(), "读取失败: 不是正数");
  EXPECT_EQ(with_context(doubled(2), "unused"), 4);
}

}  // namespace
}  // namespace morvix
