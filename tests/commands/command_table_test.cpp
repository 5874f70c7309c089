// The real command table as the pages reach it: names, argument faults and answer forms.
#include <gtest/gtest.h>

#include "scoped_env.h"
#include "test_transport.h"

namespace morvix::commands {
namespace {

TEST(CommandTable, NamesAndArgumentFaultsOfTheRealTable) {
  testing::DataFolder data;
  TestTransport t;
  // A take that does not exist, inside the data folder (paths outside are refused before the body).
  const std::string missing = (data.projects() / "1" / "capture.mp4").string();
  struct Case {
    const char* command;
    Json args;
    Answer expected;
  };
  const Case cases[] = {
      {"Export", Json::object(), Answer::error("Command Export not found")},
      {"List_projects", Json::object(), Answer::error("Command List_projects not found")},
      {"list_projects ", Json::object(), Answer::error("Command list_projects  not found")},
      {"", Json::object(), Answer::error("Command  not found")},
      {"prepare_preview", Json::object(),
       Answer::error("invalid args `source` for command `prepare_preview`: command prepare_preview missing "
                     "required key source")},
      {"prepare_preview",
       {{"source", nullptr}},
       Answer::error(
           "invalid args `source` for command `prepare_preview`: invalid type: null, expected a string")},
      {"prepare_preview",
       {{"source", 5}},
       Answer::error("invalid args `source` for command `prepare_preview`: invalid type: integer `5`, "
                     "expected a string")},
      {"prepare_preview", Json::array({"/x/capture.mp4"}),
       Answer::error("invalid args `source` for command `prepare_preview`: command prepare_preview missing "
                     "required key source")},
      {"prepare_preview", {{"source", missing}, {"extra", true}}, Answer::error("源文件不存在")},
      {"list_projects", {{"unused", 1}}, Answer::json_text("[]")},
      {"list_projects", Json("not an object"), Answer::json_text("[]")},
      {"load_edits", {{"path", missing}, {"edits", 1}}, Answer::json_text("null")},
      // The look is read before any body runs, for the save and for the export alike.
      {"save_edits",
       {{"path", missing}, {"edits", Json::array()}, {"look", 5}},
       Answer::error(
           "invalid args `look` for command `save_edits`: invalid type: integer `5`, expected struct "
           "Look")},
      {"export",
       {{"source", missing}, {"presets", Json::array()}, {"look", {{"padding", 0.05}, {"radius", "big"}}}},
       Answer::error("invalid args `look` for command `export`: invalid type: string \"big\", expected f64")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.invoke(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
  }
}

}  // namespace
}  // namespace morvix::commands
