#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvix/common.h"

namespace morvix {
namespace {

using namespace std::string_literals;

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"中文：ok 😀", "中文：ok 😀"},
      {"a\xFF"
       "b",
       "a" + kFFFD + "b"},
      {"\xC0\xAF", kFFFD + kFFFD},                          // overlong lead bytes are never valid
      {"\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},              // overlong three-byte form
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},              // a surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"\xE4\xB8", kFFFD},                                  // truncated at the end: one replacement
      {"\xE4\xB8x", kFFFD + "x"},                           // truncated before ASCII
      {"\xF0\x9F\x98", kFFFD},
      {"\xF0\x9F\x98\xE4\xB8\xAD", kFFFD + "中"},
      {"\x80\x80", kFFFD + kFFFD},  // lone continuation bytes
      {"nul\0byte"s, "nul\0byte"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

TEST(AppendUtf8, EncodesEveryLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u4E2D', U'\U0001F600', U'\U0010FFFF'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\u00E9\u4E2D\U0001F600\U0010FFFF");
}

TEST(TrimUnicode, RemovesTheWhiteSpaceSetAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  ffmpeg error\r\n", "ffmpeg error"},
      {"\u3000全角空格\u3000", "全角空格"},
      {"\u00A0nbsp\u00A0", "nbsp"},
      {"\u0085\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A x "
       "\u2028\u2029\u202F\u205F",
       "x"},
      {"inner \u3000 kept", "inner \u3000 kept"},
      // Not White_Space: zero-width space, byte order mark, Mongolian vowel separator.
      {"\u200Bz\uFEFF", "\u200Bz\uFEFF"},
      {"\u180Ez", "\u180Ez"},
      // Invalid bytes are content, not space.
      {" \xFF ", "\xFF"},
      {" \xE3\x80", "\xE3\x80"},
      {"\xE3\x80\x80", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(SplitLines, SplitsAtLineFeedAndDropsOneCarriageReturn) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string in;
    V out;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\n\n\nb", {"a", "", "", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"tail\r", {"tail\r"}},
      {"\r\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Text, SplitWordsAtUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  const std::pair<std::string, V> cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"h264 1280x720", {"h264", "1280x720"}},
      {"  a  b ", {"a", "b"}},
      {"h264\u3000320x240\u00a0x", {"h264", "320x240", "x"}},
      // Invalid bytes belong to the word they stand in.
      {"a\xff\xfeb c", {"a\xff\xfeb", "c"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(split_words(in), out) << testing::PrintToString(in);
}

TEST(Text, FillPlaceholdersTakesArgumentsInOrder) {
  EXPECT_EQ(fill_placeholders("ffmpeg 退出码 {}: {}", {"1", "boom"}), "ffmpeg 退出码 1: boom");
  EXPECT_EQ(fill_placeholders("{}{}", {"a", "b"}), "ab");
  // A value that itself holds "{}" is not filled again; a place without a value stays.
  EXPECT_EQ(fill_placeholders("x {} y {}", {"{}"}), "x {} y {}");
  EXPECT_EQ(fill_placeholders("no places", {"a"}), "no places");
}

}  // namespace
}  // namespace morvix
