/*
 * Checks the edits document and the subtitles that lie beside a take's recording, through the
 * commands that read and write them. The fixture makes the take's folder but no recording, because
 * here the path alone is enough to find the neighbouring files. The edits test is a table run in
 * order against that one folder, so each load answers what the saves before it left behind. The
 * subtitle test rewrites a single file and reads it again after each change.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "scoped_env.h"
#include "test_transport.h"

namespace morvix::commands {
namespace {

namespace fs = std::filesystem;
using testing::DataFolder;
using testing::write_text;

class TakeCommands : public ::testing::Test {
 protected:
  // Members are built in declaration order, and each path needs the one before it: the data
  // folder, then the take, then the recording's name.
  TakeCommands() : take_(data_.projects() / "1700000000"), capture_((take_ / "capture.mp4").string()) {
    fs::create_directories(take_);
  }
  DataFolder data_;
  fs::path take_;
  std::string capture_;
  TestTransport t_;
};

TEST_F(TakeCommands, SaveThenLoadEditsAndTheArgumentFaults) {
  const fs::path doc = take_ / "capture.edits.json";
  struct Case {
    const char* name;
    const char* command;
    Json args;
    Answer expected;
  };
  // Start and end are stored with six decimals, the speed as given: 1.23456789 comes back as
  // 1.234568 and 2.0000004 as 2.0, while 1.333333333 is unchanged.
  const Json slices = Json::array({{{"start", 1.23456789}, {"end", 2.0000004}, {"speed", 1.333333333}}});
  // Rows depend on their order: moving a save changes what every later load must answer.
  const Case cases[] = {
      {"load before any save", "load_edits", {{"path", capture_}}, Answer::json_text("null")},
      {"slice without speed",
       "save_edits",
       {{"path", capture_}, {"edits", Json::array({{{"start", 0}, {"end", 1}}})}},
       Answer::error("invalid args `edits` for command `save_edits`: missing field `speed`")},
      {"edits not a list",
       "save_edits",
       {{"path", capture_}, {"edits", 5}},
       Answer::error(
           "invalid args `edits` for command `save_edits`: invalid type: integer `5`, expected a sequence")},
      {"layout of the wrong type",
       "save_edits",
       {{"path", capture_}, {"edits", slices}, {"cameraLayout", 3}},
       Answer::error(
           "invalid args `cameraLayout` for command `save_edits`: invalid type: integer `3`, expected a "
           "string")},
      {"nothing was written by the refusals", "load_edits", {{"path", capture_}}, Answer::json_text("null")},
      {"save with layout null",
       "save_edits",
       {{"path", capture_}, {"edits", slices}, {"cameraLayout", nullptr}},
       Answer::json_text("null")},
      {"load: no layout",
       "load_edits",
       {{"path", capture_}},
       Answer::json_text(R"([[{"start":1.234568,"end":2.0,"speed":1.333333333}],null])")},
      {"save with a layout, array form of a slice",
       "save_edits",
       {{"path", capture_}, {"edits", Json::array({Json::array({0, 1.5, 2})})}, {"cameraLayout", "pip"}},
       Answer::json_text("null")},
      {"load: the layout",
       "load_edits",
       {{"path", capture_}},
       Answer::json_text(R"([[{"start":0.0,"end":1.5,"speed":2.0}],"pip"])")},
      {"save into a missing take",
       "save_edits",
       {{"path", (take_ / "gone" / "capture.mp4").string()}, {"edits", Json::array()}},
       Answer::error("保存编辑失败：No such file or directory")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t_.invoke(c.command, c.args), c.expected) << c.name;
    // The row is picked by its name, so renaming it in the table silently drops this check.
    if (std::string_view(c.name) == "nothing was written by the refusals") {
      EXPECT_FALSE(fs::exists(doc));
    }
  }
}

TEST_F(TakeCommands, ReadSubtitlesAnswersCuesOrNull) {
  const fs::path srt = take_ / "capture.srt";
  EXPECT_EQ(t_.invoke("read_subtitles", {{"source", capture_}}), Answer::json_text("null"));
  write_text(srt, "\n\n  \n");
  EXPECT_EQ(t_.invoke("read_subtitles", {{"source", capture_}}), Answer::json_text("null"));
  // The byte-order mark has a literal of its own because a hex escape takes every hex digit after
  // it: the cue number 1 would become part of the last byte. The mark is skipped, and the CRLF
  // between the two text lines becomes a single newline.
  write_text(srt,
             "\xef\xbb\xbf"
             "1\r\n00:00:01,000 --> 00:00:02,500\r\n你好\r\n世界\r\n");
  EXPECT_EQ(t_.invoke("read_subtitles", {{"source", capture_}}),
            Answer::json_text(R"([{"start":1.0,"end":2.5,"text":"你好\n世界"}])"));
  // Text that is not UTF-8 is answered like a missing file, not as an error.
  write_text(srt, "1\n00:00:01,000 --> 00:00:02,500\n\xc4\xe3\xba\xc3\n");  // GBK bytes
  EXPECT_EQ(t_.invoke("read_subtitles", {{"source", capture_}}), Answer::json_text("null"));
  EXPECT_EQ(t_.invoke("read_subtitles", {{"source", nullptr}}),
            Answer::error(
                "invalid args `source` for command `read_subtitles`: invalid type: null, expected a string"));
}

}  // namespace
}  // namespace morvix::commands
