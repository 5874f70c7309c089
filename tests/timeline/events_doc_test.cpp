#include <gtest/gtest.h>

#include <filesystem>

#include "morvix/common/files.h"
#include "morvix/timeline/events.h"
#include "temp_dir.h"

namespace morvix::timeline {
namespace {

namespace fs = std::filesystem;

std::string fixture(const char* name) {
  return read_file(fs::path(MORVIX_FIXTURES) / "events" / name).value();
}

EventsDoc example_doc() {
  EventsDoc doc;
  doc.frame = {1280, 720};
  doc.window = {320, 180, 1280, 720};
  doc.samples = {{0.0, 640, 360}, {0.03333333333333333, 652, 371}};
  doc.clicks = {{0.03333333333333333, 652, 371, "left", true}};
  return doc;
}

TEST(EventsDoc, WritesThePrettyFormAndThePlaceholder) {
  EXPECT_EQ(write_events_doc(example_doc()), fixture("example.events.json"));
  EXPECT_EQ(write_events_doc_compact(events_placeholder(1280, 720)), fixture("placeholder.events.json"));
  EventsDoc no_clicks = example_doc();
  no_clicks.clicks.clear();
  no_clicks.window.left = -1920;
  no_clicks.samples = {{5e-6, 0, 0}};
  const std::string text = write_events_doc(no_clicks);
  EXPECT_NE(text.find("\"clicks\": []\n}"), std::string::npos);
  EXPECT_NE(text.find("\"left\": -1920,"), std::string::npos);
  EXPECT_NE(text.find("\"t\": 5e-6,"), std::string::npos);
  EXPECT_EQ(read_events_doc(text).value(), no_clicks);
}

TEST(EventsDoc, ReadsBackWhatItWrites) {
  EXPECT_EQ(read_events_doc(fixture("example.events.json")).value(), example_doc());
  const EventsDoc placeholder = read_events_doc(fixture("placeholder.events.json")).value();
  EXPECT_EQ(placeholder, events_placeholder(1280, 720));
  EXPECT_TRUE(placeholder.samples.empty());
}

TEST(EventsDoc, ReaderMessages) {
  const std::string head = R"({"version":1,"sample_hz":120,"frame":{"width":8,"height":6},)"
                           R"("window":{"left":0,"top":0,"width":8,"height":6},)";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {head + R"("samples":[]})", "missing field `clicks` at line 1 column 122"},
      {R"({"clicks":[]})", "missing field `version` at line 1 column 13"},
      {head + R"("samples":[{"t":0,"x":1,"x":2,"y":3}],"clicks":[]})",
       "duplicate field `x` at line 1 column 136"},
      {R"({"version":1,"sample_hz":120,"frame":{"width":-1,"height":6}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 48"},
      {R"({"version":1,"sample_hz":120,"frame":{"width":640.5,"height":6}})",
       "invalid type: floating point `640.5`, expected u32 at line 1 column 51"},
      {head + R"("samples":[{"t":0,"x":10.0,"y":3}],"clicks":[]})",
       "invalid type: floating point `10.0`, expected i32 at line 1 column 135"},
      {head + R"("samples":[{"t":null,"x":1,"y":3}],"clicks":[]})",
       "invalid type: null, expected f64 at line 1 column 129"},
      {head + R"("samples":[[0.5,1]],"clicks":[]})",
       "invalid length 2, expected struct CursorPoint with 3 elements at line 1 column 127"},
      {head + R"("samples":[],"clicks":[[0.5,1,2,"left"]]})",
       "invalid length 4, expected struct ClickEvent with 5 elements at line 1 column 148"},
      {R"([1,120,[8,6]])", "invalid length 3, expected struct EventsDoc with 6 elements at line 1 column 13"},
      {R"([1,120,[8,6],[0,0,8,6,9],[],[]])", "trailing characters at line 1 column 23"},
      {R"([])", "invalid length 0, expected struct EventsDoc with 6 elements at line 1 column 2"},
      {"\xEF\xBB\xBF" + head, "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {head + R"("samples":[],"clicks":[]} x)", "trailing characters at line 1 column 136"},
      {head + R"("samples":{},"clicks":[]})", "invalid type: map, expected a sequence at line 1 column 119"},
      {R"("doc")", "invalid type: string \"doc\", expected struct EventsDoc at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = read_events_doc(c.text);
    EXPECT_EQ(r ? std::string("<ok>") : r.error().message(), c.message) << c.text;
  }
}

// Unknown members at any level are skipped; the array form stands in for any record; `button` is
// not checked; integers read as floats where a float is asked for.
TEST(EventsDoc, LenientWhereTheFormatAllows) {
  const std::string text = R"({"note":{"a":[1,2]},"version":1,"sample_hz":120,"frame":[8,6],)"
                           R"("window":{"note":"x","left":-5,"top":-7,"width":8,"height":6},)"
                           R"("samples":[[3,1,2],{"y":2,"x":1,"t":4,"note":null}],)"
                           R"("clicks":[{"t":4,"x":1,"y":2,"button":"back","down":false,"note":[]}]} )"
                           "\r\n\t";
  const EventsDoc doc = read_events_doc(text).value();
  EXPECT_EQ(doc.frame, (FrameInfo{8, 6}));
  EXPECT_EQ(doc.window, (WindowInfo{-5, -7, 8, 6}));
  ASSERT_EQ(doc.samples.size(), 2u);
  EXPECT_EQ(doc.samples[0], (CursorPoint{3.0, 1, 2}));
  ASSERT_EQ(doc.clicks.size(), 1u);
  EXPECT_EQ(doc.clicks[0].button, "back");
}

TEST(EventsDoc, StoresThroughATemporaryFile) {
  const fs::path dir = morvix::testing::fresh_dir("events_store");
  const fs::path path = dir / "capture.events.json";
  ASSERT_TRUE(store_events_doc(path, example_doc()));
  EXPECT_EQ(read_file(path).value(), fixture("example.events.json"));
  ASSERT_TRUE(store_events_placeholder(path, 1280, 720));
  EXPECT_EQ(read_file(path).value(), fixture("placeholder.events.json"));
  // Only the document remains: no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  auto st = store_events_doc(dir / "missing" / "capture.events.json", example_doc());
  ASSERT_FALSE(st);
  EXPECT_EQ(std::string(kWriteEventsFailed) + st.error().message(),
            "写入事件文件失败：No such file or directory");
}

}  // namespace
}  // namespace morvix::timeline
