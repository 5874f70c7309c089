#include "morvix/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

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

// A named Result given to MORVIX_TRY keeps its value: the macro copies, it does not move out.
Result<std::string> first_word(const Result<std::string>& named, std::string& seen_after) {
  Result<std::string> own = named;
  std::string word = MORVIX_TRY(own);
  seen_after = *own;
  return word;
}

Result<std::unique_ptr<int>> boxed(int v) {
  if (v < 0) return fail("负数");
  return std::make_unique<int>(v);
}

int g_message_built = 0;
std::string counted_message() {
  ++g_message_built;
  return "打开失败";
}

Result<int> unboxed(int v) {
  std::unique_ptr<int> p = MORVIX_TRY_CTX(boxed(v), counted_message());
  return *p + 1;
}

Status checked(int v, std::string_view message) {
  MORVIX_TRY_CTX(check(v), message);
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

TEST(Error, TryLeavesNamedResultIntact) {
  std::string seen;
  EXPECT_EQ(first_word(std::string("录制"), seen), "录制");
  EXPECT_EQ(seen, "录制");
  EXPECT_EQ(first_word(fail("坏"), seen).error().message(), "坏");
}

TEST(Error, TryWithContextWrapsCause) {
  g_message_built = 0;
  EXPECT_EQ(unboxed(2), 3);
  EXPECT_EQ(g_message_built, 0);  // built only on failure

  const auto r = unboxed(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(g_message_built, 1);
  EXPECT_EQ(r.error().message(), "打开失败");
  EXPECT_EQ(r.error().full(), "打开失败: 负数");

  EXPECT_TRUE(checked(1, "unused"));
  const auto st = checked(0, std::string_view("检查失败"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().full(), "检查失败: 不是正数");
}

}  // namespace
}  // namespace morvix
