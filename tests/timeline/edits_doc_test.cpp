/*
 * Checks how a take's edits (slices, camera and look) are written to capture.edits.json and read
 * back. Writing is held to exact bytes and to rounding rules, while loading is lenient:
 * load_edits() answers a JSON text for whatever it finds, and load_edits_doc() gives the same
 * document as a value. read_slices() is the strict counterpart, which reports the first fault in
 * words. Most tests save or plant a document in a fresh folder and then compare the answer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "commands/dispatcher.h"
#include "morvix/common/files.h"
#include "morvix/json/reader.h"
#include "morvix/timeline/edits.h"
#include "temp_dir.h"

namespace morvix::timeline {
namespace {

namespace fs = std::filesystem;

// The tests put no video in the folder: capture.mp4 only tells where capture.edits.json lies.
fs::path take_dir(const char* name) { return morvix::testing::fresh_dir(name); }

TEST(EditsDoc, GoldenBytes) {
  // Initialisers run start, end, speed, while the file sorts the keys by name. Start and end are
  // rounded to six decimals.
  const EditSlice one[] = {{0.1234565, 3.0, 1.0}};
  EXPECT_EQ(
      edits_doc_text(one, "split"),
      "{\n  \"camera\": \"split\",\n  \"slices\": [\n    {\n      \"end\": 3.0,\n      \"speed\": 1.0,\n"
      "      \"start\": 0.123457\n    }\n  ]\n}");
  // Slices stay in the order given, though the second starts earlier, and speed keeps its nine
  // decimals. Without a camera the key is left out.
  const EditSlice two[] = {{1.23456789, 2.0000004, 1.333333333}, {0.0, 5.0, 2.0}};
  EXPECT_EQ(edits_doc_text(two, std::nullopt),
            "{\n  \"slices\": [\n    {\n      \"end\": 2.0,\n      \"speed\": 1.333333333,\n"
            "      \"start\": 1.234568\n    },\n    {\n      \"end\": 5.0,\n      \"speed\": 2.0,\n"
            "      \"start\": 0.0\n    }\n  ]\n}");
  EXPECT_EQ(edits_doc_text({}, std::nullopt), "{\n  \"slices\": []\n}");
}

TEST(EditsDoc, RoundsHalfAwayFromZeroAndKeepsHugeValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // Halves round away from zero: 0.0000025 is 2.5 millionths and gives 3, -0.0000015 gives -2.
  // 1e303 times a million would pass the largest double, about 1.8e308, so such a value must come
  // back unchanged.
  const struct {
    double in;
    double out;
  } cases[] = {
      {0.0000025, 0.000003}, {-0.0000015, -0.000002}, {1.23456789, 1.234568}, {2.0000004, 2.0},
      {0.1234565, 0.123457}, {1e303, 1e303},          {-1e303, -1e303},       {1e20, 1e20},
  };
  for (const auto& c : cases) EXPECT_EQ(round_micro(c.in), c.out) << c.in;
  EXPECT_EQ(round_micro(inf), inf);
  EXPECT_TRUE(std::isnan(round_micro(std::numeric_limits<double>::quiet_NaN())));

  // An end too large to scale stays readable instead of turning into null, which would make the
  // whole list unreadable on the next load; a truly non-finite end still becomes null.
  const fs::path dir = take_dir("edits_huge");
  const fs::path source = dir / "capture.mp4";
  const EditSlice huge[] = {{0.0, 1e303, 1.0}};
  ASSERT_TRUE(save_edits(source, huge, std::nullopt));
  EXPECT_EQ(load_edits(source), R"([[{"start":0.0,"end":1e+303,"speed":1.0}],null])");
  const EditSlice infinite[] = {{0.0, inf, 1.0}};
  ASSERT_TRUE(save_edits(source, infinite, "full"));
  EXPECT_NE(read_file(dir / "capture.edits.json").value().find("\"end\": null"), std::string::npos);
  // The null end makes the slice list unreadable, so it loads as empty, but the camera survives.
  EXPECT_EQ(load_edits(source), R"([[],"full"])");
}

TEST(EditsDoc, SaveAndLoad) {
  const fs::path dir = take_dir("edits_save");
  const fs::path source = dir / "capture.mp4";
  const EditSlice slices[] = {{0.5, 2.25, 1.5}, {3.0, 4.0, 0.5}};
  ASSERT_TRUE(save_edits(source, slices, "overlay"));
  // The answer is a JSON array of slices and camera, with keys in the order start, end, speed,
  // unlike the file.
  EXPECT_EQ(load_edits(source),
            R"([[{"start":0.5,"end":2.25,"speed":1.5},{"start":3.0,"end":4.0,"speed":0.5}],"overlay"])");
  // An emptied list is still a document: it loads as "[[],null]", whereas a missing file gives
  // "null".
  ASSERT_TRUE(save_edits(source, {}, std::nullopt));
  EXPECT_EQ(read_file(dir / "capture.edits.json").value(), "{\n  \"slices\": []\n}");
  EXPECT_EQ(load_edits(source), "[[],null]");
  // Only the document: the temporary file was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  auto st = save_edits(dir / "missing" / "capture.mp4", slices, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "保存编辑失败：No such file or directory");
}

// Saving over an existing document must not move the take up the project library, which sorts by
// the folder's modification time; the first save creates a file and may.
TEST(EditsDoc, ResavingKeepsTheFolderTime) {
  const fs::path dir = take_dir("edits_mtime");
  const fs::path source = dir / "capture.mp4";
  const EditSlice slices[] = {{0.0, 1.0, 1.0}};
  ASSERT_TRUE(save_edits(source, slices, std::nullopt));
  const struct timespec old_time[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  // Set after the first save, because creating a file in the folder changes its time. A later save
  // that creates or renames a file there moves the time to now unless the old one is put back.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), old_time, 0), 0);
  ASSERT_TRUE(save_edits(source, slices, "split"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  // Shows that the second save did write, so the unchanged time is not that of a save that did
  // nothing.
  EXPECT_NE(read_file(dir / "capture.edits.json").value().find("split"), std::string::npos);
}

TEST(EditsDoc, LoadTable) {
  const fs::path dir = take_dir("edits_load");
  const fs::path source = dir / "capture.mp4";
  // Bad content has two outcomes. An object that has slices is salvaged part by part: a bad list
  // becomes [] and a camera that is no string becomes null. Other unreadable content answers
  // "null" as a whole. A bare array is taken as the slice list, and [0,5,2] as start, end and
  // speed.
  const struct {
    const char* content;  // nullptr: no file
    std::string_view answer;
  } cases[] = {
      {nullptr, "null"},
      {"", "null"},
      {"5", "null"},
      {"\"x\"", "null"},
      {"null", "null"},
      {"{}", "null"},
      {R"({"camera":"full"})", "null"},
      {"{\"slices\":[", "null"},
      {R"([{"start":0,"end":5,"speed":1}])", R"([[{"start":0.0,"end":5.0,"speed":1.0}],null])"},
      {R"([[0,5,2]])", R"([[{"start":0.0,"end":5.0,"speed":2.0}],null])"},
      {R"([[0,5]])", "null"},
      {R"([{"start":0,"start":1,"end":5,"speed":1}])", "null"},
      {R"({"slices":[{"start":0,"end":5}],"camera":"full"})", R"([[],"full"])"},
      {R"({"slices":[[0,5,2]],"camera":7})", R"([[{"start":0.0,"end":5.0,"speed":2.0}],null])"},
      {R"({"slices":5,"camera":"split"})", R"([[],"split"])"},
      {R"({"slices":[],"camera":1})", "[[],null]"},
      {R"({"slices":[{"start":0,"end":1,"speed":1,"note":"x"}],"camera":"a\"b"})",
       R"([[{"start":0.0,"end":1.0,"speed":1.0}],"a\"b"])"},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "capture.edits.json");
    if (c.content != nullptr) {
      ASSERT_TRUE(write_file_atomic(dir / "capture.edits.json", c.content));
    }
    EXPECT_EQ(load_edits(source), c.answer) << (c.content ? c.content : "<missing>");
  }
}

// The look is kept with the take: written between camera and slices, answered as a third element
// only by a document that has one (older documents answer as they always did), read leniently
// from the document and clamped to the inspector's ranges, and never lost by a save that has none.
TEST(EditsDoc, LookIsKeptWithTheTake) {
  const EditSlice one[] = {{0.0, 2.0, 1.0}};
  EXPECT_EQ(edits_doc_text(one, "split", Look{0.12, 40.0, 1.0}),
            "{\n  \"camera\": \"split\",\n  \"look\": {\n    \"padding\": 0.12,\n    \"radius\": 40.0,\n"
            "    \"shadow\": 1.0\n  },\n  \"slices\": [\n    {\n      \"end\": 2.0,\n      \"speed\": 1.0,\n"
            "      \"start\": 0.0\n    }\n  ]\n}");

  const fs::path dir = take_dir("edits_look");
  const fs::path source = dir / "capture.mp4";
  // shadow is unset here, so it is left out of the answer rather than given as null.
  ASSERT_TRUE(save_edits(source, one, std::nullopt, Look{0.05, 24.0, std::nullopt}));
  EXPECT_EQ(load_edits(source),
            R"([[{"start":0.0,"end":2.0,"speed":1.0}],null,{"padding":0.05,"radius":24.0}])");
  // A save that knows only the cut (no look) keeps the take's look.
  const EditSlice two[] = {{0.0, 1.0, 2.0}};
  ASSERT_TRUE(save_edits(source, two, "full"));
  auto loaded = load_edits_doc(source);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->camera, "full");
  EXPECT_EQ(loaded->look, (Look{0.05, 24.0, std::nullopt}));

  // A look that is not an object counts as none, while {} is a look with defaults. Fields are read
  // one by one: radius "x" falls back to 16, a null shadow stays unset, and values out of range
  // are clamped, -1 to 0, 900 to 40 and 3 to 1.
  const struct {
    const char* content;
    std::optional<Look> look;
  } cases[] = {
      {R"({"slices":[]})", std::nullopt},
      {R"({"slices":[],"look":5})", std::nullopt},
      {R"({"slices":[],"look":{}})", Look{}},
      {R"({"slices":[],"look":{"padding":0.08,"radius":"x","shadow":null}})", Look{0.08, 16.0, std::nullopt}},
      {R"({"slices":[],"look":{"padding":-1,"radius":900,"shadow":3}})", Look{0.0, 40.0, 1.0}},
      {R"({"slices":[],"look":{"padding":0.1,"radius":8,"shadow":0.5,"hue":1}})", Look{0.1, 8.0, 0.5}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(dir / "capture.edits.json", c.content));
    auto doc = load_edits_doc(source);
    ASSERT_TRUE(doc) << c.content;
    EXPECT_EQ(doc->look, c.look) << c.content;
  }
  // Reads the file left by the table's last row, so a row added after it changes this answer.
  EXPECT_EQ(load_edits(source), R"([[],null,{"padding":0.1,"radius":8.0,"shadow":0.5}])");
}

// The slice-list reader of page arguments and documents: value mode, no position.
TEST(EditsDoc, SliceListMessages) {
  // Faults that load_edits() swallows are reported here, without line or column because the text
  // is already parsed. Too few and too many array items have different messages. The last row
  // shows keys in free order and both slice forms in one list.
  const struct {
    std::string_view json;
    std::string_view message;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {"[5]", "invalid type: integer `5`, expected struct EditSlice"},
      {R"([{"start":0,"end":5}])", "missing field `speed`"},
      {R"([{"start":0,"start":1,"end":5,"speed":1}])", "duplicate field `start`"},
      {R"([{"start":null,"end":5,"speed":1}])", "invalid type: null, expected f64"},
      {R"([{"start":"0","end":5,"speed":1}])", "invalid type: string \"0\", expected f64"},
      {R"([{"start":true,"end":5,"speed":1}])", "invalid type: boolean `true`, expected f64"},
      {R"([[0,5]])", "invalid length 2, expected struct EditSlice with 3 elements"},
      {R"([[0,5,1,2]])", "invalid length 4, expected fewer elements in array"},
      {R"([{"end":5,"speed":1,"start":0},[1,2,3]])", "<ok>"},
  };
  for (const auto& c : cases) {
    auto r = read_slices(json::parse_value(c.json).value());
    EXPECT_EQ(r ? std::string("<ok>") : r.error().message(), c.message) << c.json;
  }
  // read_arg() puts the names of the argument and the command in front of the reader's own
  // message.
  const commands::Call call{"save_edits",
                            json::parse_value(R"({"path":"p","edits":[{"start":0,"end":1}]})").value()};
  EXPECT_EQ(commands::read_arg<std::vector<EditSlice>>(call, "edits").error().message(),
            "invalid args `edits` for command `save_edits`: missing field `speed`");
}

}  // namespace
}  // namespace morvix::timeline
