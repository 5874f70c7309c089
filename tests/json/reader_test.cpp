#include "morvix/json/reader.h"

#include <gtest/gtest.h>

#include "morvix/json/records.h"
#include "morvix/json/writer.h"

namespace {

struct Frame {
  uint32_t width = 0;
  uint32_t height = 0;
};
struct Point {
  double t = 0;
  int32_t x = 0;
  int32_t y = 0;
};
struct Click {
  double t = 0;
  std::string button;
  bool down = false;
};
struct Doc {
  Frame frame;
  std::vector<Point> samples;
  std::vector<std::pair<double, double>> pauses;
};

}  // namespace

namespace morvix::json {
template <>
struct Record<Frame> {
  static constexpr std::string_view name = "Frame";
  static constexpr auto members =
      std::make_tuple(member("width", &Frame::width), member("height", &Frame::height));
};
template <>
struct Record<Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto members =
      std::make_tuple(member("t", &Point::t), member("x", &Point::x), member("y", &Point::y));
};
template <>
struct Record<Click> {
  static constexpr std::string_view name = "Click";
  static constexpr auto members =
      std::make_tuple(member("t", &Click::t), member("button", &Click::button), member("down", &Click::down));
};
template <>
struct Record<Doc> {
  static constexpr std::string_view name = "Doc";
  static constexpr auto members = std::make_tuple(
      member("frame", &Doc::frame), member("samples", &Doc::samples), member("pauses", &Doc::pauses));
};
}  // namespace morvix::json

namespace morvix::json {
namespace {

template <class T>
std::string error_of(std::string_view text) {
  auto r = read_text<T>(text);
  return r ? std::string("<ok>") : r.error().message();
}

// Every fault of the text with its message and position. Columns count bytes from the last line
// feed up to where the reader stopped.
TEST(JsonReader, MessagesAndPositions) {
  const struct {
    std::string_view text;
    std::string_view message;
  } frame_cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{\"width\":1,\"height\":2}", "expected value at line 1 column 1"},
      {"x", "expected value at line 1 column 1"},
      {R"({"width":1,"height":2,})", "trailing comma at line 1 column 23"},
      {R"({"width":1})", "missing field `height` at line 1 column 11"},
      {R"({})", "missing field `width` at line 1 column 2"},
      {R"({"width":1,"width":2,"height":3})", "duplicate field `width` at line 1 column 18"},
      {R"({"width":"a","height":2})", "invalid type: string \"a\", expected u32 at line 1 column 12"},
      {R"({"width":-1,"height":2})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"width":4294967296,"height":2})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"width":99999999999999999999999,"height":2})",
       "invalid value: integer `99999999999999999999999`, expected u32 at line 1 column 32"},
      {R"({"width":10.0,"height":2})",
       "invalid type: floating point `10.0`, expected u32 at line 1 column 13"},
      {R"({"width":1e3,"height":2})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 12"},
      {R"({"width":null,"height":2})", "invalid type: null, expected u32 at line 1 column 13"},
      {R"({"width":true,"height":2})", "invalid type: boolean `true`, expected u32 at line 1 column 13"},
      {R"({"width":[1],"height":2})", "invalid type: sequence, expected u32 at line 1 column 9"},
      {R"({"width":{},"height":2})", "invalid type: map, expected u32 at line 1 column 9"},
      {R"("frame")", "invalid type: string \"frame\", expected struct Frame at line 1 column 7"},
      {R"(5)", "invalid type: integer `5`, expected struct Frame at line 1 column 1"},
      {R"([1])", "invalid length 1, expected struct Frame with 2 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Frame with 2 elements at line 1 column 2"},
      {R"([1,2,3])", "trailing characters at line 1 column 6"},
      {R"([1,2,])", "trailing comma at line 1 column 6"},
      {R"({"width":1,"height":2} x)", "trailing characters at line 1 column 24"},
      {R"({"width":1,"height":2}{})", "trailing characters at line 1 column 23"},
      {R"({"width":1)", "EOF while parsing an object at line 1 column 10"},
      {R"({"wid)", "EOF while parsing a string at line 1 column 5"},
      {R"({"width" 1})", "expected `:` at line 1 column 10"},
      {R"({"width":1 "height":2})", "expected `,` or `}` at line 1 column 12"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"width":01,"height":2})", "invalid number at line 1 column 11"},
      {R"({"width":-,"height":2})", "invalid number at line 1 column 11"},
      {R"({"width":1.,"height":2})", "invalid number at line 1 column 12"},
      {R"({"width":1e,"height":2})", "invalid number at line 1 column 12"},
      {R"({"width":1,"height":2,"x":nul})", "expected ident at line 1 column 30"},
      {R"({"width":1,"height":2,"x":[1,2)", "EOF while parsing a list at line 1 column 30"},
      {R"({"width":1,"height":2,"x":[1 2]})", "expected `,` or `]` at line 1 column 30"},
      {R"({"width":1,"height":2,"x":{"a" 1}})", "expected `:` at line 1 column 32"},
      {R"({"width":1,"height":2,"x":[1,]})", "trailing comma at line 1 column 30"},
      {R"({"width":1,"height":2,"x":"\q"})", "invalid escape at line 1 column 29"},
      {R"({"width":1,"height":2,"x":"\u12"})", "invalid escape at line 1 column 32"},
      {"{\"width\":1,\"height\":2,\"x\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while "
       "parsing a string at line 1 column 29"},
      {"{\"width\":1,\n\"height\":2\n,\"width\":3}", "duplicate field `width` at line 3 column 8"},
      {"{\"width\":1,\r\n\t\"height\":2\r\n}\r\n\t ", "<ok>"},
      {R"({"\u0077idth":1,"height":2})", "<ok>"},
      {R"({"width":-0,"height":0})", "<ok>"},
      {R"(["x",2])", "invalid type: string \"x\", expected u32 at line 1 column 4"},
  };
  for (const auto& c : frame_cases) EXPECT_EQ(error_of<Frame>(c.text), c.message) << c.text;

  const struct {
    std::string_view text;
    std::string_view message;
  } click_cases[] = {
      {R"({"t":1e400,"button":"l","down":true})", "number out of range at line 1 column 10"},
      {R"({"t":-1e400,"button":"l","down":true})", "number out of range at line 1 column 11"},
      {R"({"t":null,"button":"l","down":true})", "invalid type: null, expected f64 at line 1 column 9"},
      {R"({"t":1,"button":5,"down":true})",
       "invalid type: integer `5`, expected a string at line 1 column 17"},
      {R"({"t":1,"button":"l","down":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 28"},
      {R"([1,"l",tru])", "expected ident at line 1 column 11"},
      {R"([1,"l",tr)", "EOF while parsing a value at line 1 column 9"},
      {R"({"t":1,"button":"\udc00","down":true})",
       "lone leading surrogate in hex escape at line 1 column 23"},
      // A leading surrogate without a trailing escape is lone, whatever follows it.
      {R"({"t":1,"button":"\ud800","down":true})",
       "lone leading surrogate in hex escape at line 1 column 23"},
      {R"({"t":1,"button":"\ud800\n","down":true})",
       "lone leading surrogate in hex escape at line 1 column 23"},
      {R"({"t":1,"button":"\ud800\u0041","down":true})",
       "lone leading surrogate in hex escape at line 1 column 29"},
      {"{\"t\":1,\"button\":\"\xC3\x28\",\"down\":true}", "invalid unicode code point at line 1 column 20"},
      {R"({"t":1,"button":"\ud83d\ude00 \u00e9\n","down":true})", "<ok>"},
      {R"({"t":1e-400,"button":"","down":false})", "<ok>"},
  };
  for (const auto& c : click_cases) EXPECT_EQ(error_of<Click>(c.text), c.message) << c.text;

  const struct {
    std::string_view text;
    std::string_view message;
  } doc_cases[] = {
      {R"({"frame":{"width":1,"height":2},"samples":{},"pauses":[]})",
       "invalid type: map, expected a sequence at line 1 column 42"},
      {R"({"frame":{"width":1,"height":2},"samples":[],"pauses":[[1]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 58"},
      {R"({"frame":{"width":1,"height":2},"samples":[],"pauses":[[1,2,3]]})",
       "trailing characters at line 1 column 61"},
      {R"({"frame":{"width":1,"height":2},"samples":[{"t":0,"x":1,"x":2,"y":3}],"pauses":[]})",
       "duplicate field `x` at line 1 column 59"},
      {"{\n  \"frame\": {\n    \"width\": 1\n  },\n  \"samples\": [],\n  \"pauses\": []\n}",
       "missing field `height` at line 4 column 3"},
      {"{\n  \"frame\": [1, 2],\n  \"samples\": [[0.5, 1, 2]]\n}",
       "missing field `pauses` at line 4 column 1"},
  };
  for (const auto& c : doc_cases) EXPECT_EQ(error_of<Doc>(c.text), c.message) << c.text;
}

TEST(JsonReader, ReadsValuesAndSkipsUnknownMembers) {
  auto r = read_text<Doc>(
      R"({"note":{"a":[1,{"b":null}],"c":"\"}"},"pauses":[[1,2.5]],"samples":[[3,-4,5],{"y":1,"x":2,"t":0.25}],)"
      R"("frame":{"height":720,"width":1280,"extra":[[[]]]}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->frame.width, 1280u);
  EXPECT_EQ(r->frame.height, 720u);
  ASSERT_EQ(r->samples.size(), 2u);
  EXPECT_EQ(r->samples[0].t, 3.0);
  EXPECT_EQ(r->samples[0].x, -4);
  EXPECT_EQ(r->samples[1].t, 0.25);
  EXPECT_EQ(r->samples[1].x, 2);
  ASSERT_EQ(r->pauses.size(), 1u);
  EXPECT_EQ(r->pauses[0], std::make_pair(1.0, 2.5));
  auto i = read_text<int32_t>("-2147483648");
  ASSERT_TRUE(i);
  EXPECT_EQ(*i, INT32_MIN);
  EXPECT_EQ(read_text<int32_t>("2147483648").error().message(),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
}

// A crafted file nested far deeper than any stack allows is skipped, or refused, without a crash.
TEST(JsonReader, DeepNestingIsSkippedIteratively) {
  constexpr size_t kDepth = 200'000;
  std::string deep = R"({"junk":)";
  deep.append(kDepth, '[');
  deep.append(kDepth, ']');
  deep += R"(,"width":1,"height":2})";
  auto r = read_text<Frame>(deep);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->height, 2u);

  std::string objects = R"({"junk":)";
  for (size_t i = 0; i < kDepth; ++i) objects += R"({"a":)";
  objects += "1";
  objects.append(kDepth, '}');
  objects += R"(,"width":1,"height":2})";
  EXPECT_TRUE(read_text<Frame>(objects));

  std::string open = R"({"junk":)";
  open.append(kDepth, '[');
  EXPECT_EQ(error_of<Frame>(open),
            "EOF while parsing a list at line 1 column " + std::to_string(open.size()));

  // A tree stops at 128 levels; its own copy and compare recurse.
  EXPECT_EQ(parse_value(deep).error().message(), "recursion limit exceeded at line 1 column 136");
  std::string shallow(kMaxTreeDepth, '[');
  shallow.append(kMaxTreeDepth, ']');
  EXPECT_TRUE(parse_value(shallow));
}

TEST(ParseValue, BuildsTreesWithTheReadersRules) {
  auto v = parse_value(R"( {"b":[1,-2,3.5,"x",true,null,{}],"a":18446744073709551616} )");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(to_compact(*v), R"({"b":[1,-2,3.5,"x",true,null,{}],"a":1.8446744073709552e+19})");
  EXPECT_EQ(parse_value("[1,]").error().message(), "trailing comma at line 1 column 4");
  EXPECT_EQ(parse_value("\xEF\xBB\xBF[]").error().message(), "expected value at line 1 column 1");
  EXPECT_EQ(parse_value("{} 1").error().message(), "trailing characters at line 1 column 4");
}

// Value mode: the same records over a parsed tree, the same texts without a position.
TEST(ReadValue, MessagesWithoutPosition) {
  const struct {
    std::string_view json;
    std::string_view message;
  } cases[] = {
      {R"({"width":1})", "missing field `height`"},
      {R"({"width":1,"width":2,"height":3})", "duplicate field `width`"},
      {R"({"width":-1,"height":2})", "invalid value: integer `-1`, expected u32"},
      {R"({"width":10.7,"height":2})", "invalid type: floating point `10.7`, expected u32"},
      {R"({"width":null,"height":2})", "invalid type: null, expected u32"},
      {R"([1])", "invalid length 1, expected struct Frame with 2 elements"},
      {R"([1,2,3])", "invalid length 3, expected fewer elements in array"},
      {R"("s")", "invalid type: string \"s\", expected struct Frame"},
      {R"({"width":1,"height":2,"other":"x"})", "<ok>"},
  };
  for (const auto& c : cases) {
    auto v = parse_value(c.json);
    ASSERT_TRUE(v);
    auto r = read_value<Frame>(*v);
    EXPECT_EQ(r ? std::string("<ok>") : r.error().message(), c.message) << c.json;
  }
  using Pair = std::pair<double, double>;
  EXPECT_EQ(read_value<Pair>(Value::array({1})).error().message(),
            "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(read_value<std::vector<Point>>(Value::object()).error().message(),
            "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace morvix::json
