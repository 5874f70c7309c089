#include "morvix/common/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvix/base64.h"
#include "morvix/common/warn.h"
#include "morvix/process.h"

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
    EXPECT_EQ(utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << ::testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

TEST(AppendUtf8, EncodesEveryLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u4E2D', U'\U0001F600', U'\U0010FFFF'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\u00E9\u4E2D\U0001F600\U0010FFFF");
}

TEST(NextUtf8, DecodesEachLengthAndMeasuresInvalidSubparts) {
  struct Case {
    std::string in;
    char32_t cp;
    size_t length;
    bool valid;
  } cases[] = {
      {"A", U'A', 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBFz", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xE4\xB8\xAD", U'中', 3, true},
      {"\xEF\xBC\x9A", U'：', 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80", 0, 1, false},              // continuation byte alone
      {"\xC1\xBF", 0, 1, false},          // overlong lead
      {"\xE0\x9F\xBF", 0, 1, false},      // overlong three-byte form
      {"\xED\xA0\x80", 0, 1, false},      // surrogate
      {"\xE4\xB8", 0, 2, false},          // cut short
      {"\xF0\x9F\x98x", 0, 3, false},     // cut short before ASCII
      {"\xF4\x90\x80\x80", 0, 1, false},  // above U+10FFFF
      {"\xF5\x80", 0, 1, false},
  };
  for (const auto& c : cases) {
    const Utf8Step s = next_utf8(c.in);
    EXPECT_EQ(s.valid, c.valid) << ::testing::PrintToString(c.in);
    EXPECT_EQ(s.length, c.length) << ::testing::PrintToString(c.in);
    if (c.valid) {
      EXPECT_EQ(s.code_point, c.cp) << ::testing::PrintToString(c.in);
    }
  }
}

TEST(FixedDecimals, ExactTextForEveryValue) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    int decimals;
    std::string out;
  } cases[] = {
      {1.5, 3, "1.500"},
      {0.125, 2, "0.12"},  // an exact tie goes to even
      {2.675, 2, "2.67"},  // the double is just below 2.675
      {12.5, 0, "12"},
      {-3.25, 1, "-3.2"},
      {2.5, -1, "2"},  // no negative digit count
      {1e21, 0, "1000000000000000000000"},
      {std::nan(""), 2, "nan"},
      {inf, 3, "inf"},
      {-inf, 3, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_decimals(c.v, c.decimals), c.out) << c.v << " " << c.decimals;

  // The largest double: 1.7976931348623157e308 has 309 digits before the point.
  const std::string max = fixed_decimals(-std::numeric_limits<double>::max(), 6);
  EXPECT_EQ(max.size(), 1 + 309 + 1 + 6u);
  EXPECT_TRUE(max.starts_with("-17976931348623157")) << max;
  EXPECT_TRUE(max.ends_with(".000000")) << max;
}

TEST(Base64, StandardAlphabetPadded) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64("foob"), "Zm9vYg==");
  EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");

  // Longer than one block handed to the encoder: one unbroken text, no line breaks.
  std::string in, want;
  for (int i = 0; i < 40000; ++i) {
    in += "foo";
    want += "Zm9v";
  }
  EXPECT_EQ(base64(in + "fo"), want + "Zm8=");
}

// Every byte value, encoded as coreutils' base64 does and back; and what the decoder refuses: only
// canonical padded text decodes, as the signature files and the built-in key are written.
TEST(Base64, DecodesOnlyCanonicalPaddedText) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{256}}) {
    const std::string bytes = all.substr(0, n);
    auto peer =
        process::run({.argv = {"sh", "-c", "printf %s \"$0\" | base64 -d | base64 -w0", base64(bytes)},
                      .out = process::Stdio::Pipe});
    ASSERT_TRUE(peer && peer->status.success());
    EXPECT_EQ(peer->out, base64(bytes)) << n;
    EXPECT_EQ(base64_decode(base64(bytes)), bytes) << n;
  }
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9v\n", " Zm9v", "Zm-v", "Zh==", "Zm9=", "=Zm9"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  static_assert(base64_decode_into("Zm8=", nullptr, 0) == -1);  // does not fit
  char out[2] = {};
  EXPECT_EQ(base64_decode_into("Zm8=", out, 2), 2);
  EXPECT_EQ(std::string(out, 2), "fo");
}

TEST(Warn, LinesFromManyThreadsStayWhole) {
  const std::string a = std::string(kWarningPrefix) + std::string(2000, 'a');
  const std::string b = std::string(kWarningPrefix) + std::string(2000, 'b');
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) warn(t % 2 ? a : b);
      });
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto lines = split_lines(err);
  EXPECT_EQ(lines.size(), 800u);
  EXPECT_TRUE(err.ends_with("\n"));
  for (std::string_view line : lines) ASSERT_TRUE(line == a || line == b) << line.substr(0, 40);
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
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << ::testing::PrintToString(c.in);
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
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.in), c.out) << ::testing::PrintToString(c.in);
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
      {"a\xff\xfe"
       "b c",
       {"a\xff\xfe"
        "b",
        "c"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(split_words(in), out) << ::testing::PrintToString(in);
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
