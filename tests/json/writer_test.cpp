#include "morvix/json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "morvix/json/reader.h"

namespace morvix::json {
namespace {

TEST(FormatF64, Table) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.0, "12.0"},
      {1.0 / 120.0, "0.008333333333333333"},
      {0.03333333333333333, "0.03333333333333333"},
      {5e-6, "5e-6"},
      {0.00001, "0.00001"},
      {9.99e-6, "9.99e-6"},
      {2.5e-7, "2.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {1.000444, "1.000444"},
      {-3.25, "-3.25"},
      {0.123457, "0.123457"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
}

// Random bit patterns: every finite value reads back bit for bit, with exactly the digits of
// to_chars' shortest form.
TEST(FormatF64, RoundTripsRandomBitPatterns) {
  std::mt19937_64 rng(20261216);
  int checked = 0;
  for (int i = 0; i < 1'000'000; ++i) {
    const double v = std::bit_cast<double>(rng());
    const std::string s = format_f64(v);
    if (!std::isfinite(v)) {
      ASSERT_EQ(s, "null");
      continue;
    }
    double back = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << s;
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v)) << s;
    char ref[40];
    const auto rr = std::to_chars(ref, ref + sizeof ref, v, std::chars_format::scientific);
    const std::string_view sci(ref, static_cast<size_t>(rr.ptr - ref));
    // The significant digits, without sign, point, exponent or zeros at either end.
    auto digits = [](std::string_view t) {
      t = t.substr(0, t.find('e'));
      std::string d;
      for (char ch : t)
        if (ch >= '0' && ch <= '9') d += ch;
      d.erase(0, d.find_first_not_of('0'));
      d.erase(d.find_last_not_of('0') + 1);
      return d;
    };
    ASSERT_EQ(digits(s), digits(sci)) << s;
    ++checked;
  }
  EXPECT_GT(checked, 990'000);
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
  for (const auto layout : {Layout::pretty, Layout::compact}) {
    JsonWriter w(layout);
    w.begin_object();
    w.member("a", 1);
    w.key("empty").begin_array().end_array();
    w.key("none").begin_object().end_object();
    w.key("list").begin_array();
    w.value(true).null().value(-2.5);
    w.begin_object().member("k", "v").end_object();
    w.end_array();
    w.end_object();
    if (layout == Layout::pretty) {
      EXPECT_EQ(w.str(),
                "{\n  \"a\": 1,\n  \"empty\": [],\n  \"none\": {},\n  \"list\": [\n    true,\n    null,\n"
                "    -2.5,\n    {\n      \"k\": \"v\"\n    }\n  ]\n}");
    } else {
      EXPECT_EQ(w.str(), R"({"a":1,"empty":[],"none":{},"list":[true,null,-2.5,{"k":"v"}]})");
    }
  }
}

TEST(JsonWriter, StringEscapes) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"已取消：中文 😀", "\"已取消：中文 😀\""},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an encoded surrogate,
      // an overlong form; each maximal subpart becomes one U+FFFD.
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"\xE4\xB8", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, WritesTreesInContainerOrder) {
  Value v = Value::object();
  v["z"] = 1;
  v["a"] = Value::array({1.0, 0.1, -7, 18446744073709551615ull, "x", nullptr, false});
  v["m"] = Value::object();
  EXPECT_EQ(to_compact(v), R"({"z":1,"a":[1.0,0.1,-7,18446744073709551615,"x",null,false],"m":{}})");
  EXPECT_EQ(to_pretty(Value::array()), "[]");
  EXPECT_EQ(to_pretty(Value::array({1})), "[\n  1\n]");
  EXPECT_EQ(to_compact(Value::binary({0, 7, 255})), "[0,7,255]");
}

TEST(JsonWriter, OptionalValuesAreNullWhenAbsent) {
  JsonWriter w;
  w.begin_array();
  w.value(std::optional<std::string>("已取消")).value(std::optional<std::string>());
  w.value(std::optional<uint64_t>(3)).value(std::optional<double>());
  w.end_array();
  EXPECT_EQ(w.str(), R"(["已取消",null,3,null])");
}

TEST(Messages, VariantTexts) {
  const std::string_view variants[] = {"monitor", "region", "window"};
  EXPECT_EQ(msg::unknown_variant("screen", variants),
            "unknown variant `screen`, expected one of `monitor`, `region`, `window`");
}

TEST(Messages, FoundValueDescriptions) {
  const struct {
    Value v;
    std::string_view text;
  } cases[] = {
      {Value(5), "integer `5`"},
      {Value(-1), "integer `-1`"},
      {Value(18446744073709551615ull), "integer `18446744073709551615`"},
      {Value(10.0), "floating point `10.0`"},
      {Value(true), "boolean `true`"},
      {Value("a\"b\n"), R"(string "a\"b\n")"},
      {Value(std::string("\\\t\r\0\x01\x1b\x7f", 7)), R"(string "\\\t\r\0\u{1}\u{1b}\u{7f}")"},
      {Value(nullptr), "null"},
      {Value::array(), "sequence"},
      {Value::object(), "map"},
      {Value::binary({1, 2}), "byte array"},
  };
  for (const auto& c : cases) EXPECT_EQ(found::describe(c.v), c.text);
}

}  // namespace
}  // namespace morvix::json
