// The settings file of the developer tools: what it replaces and what it refuses.
#include "commands/tool_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "morvix/whisper/download.h"
#include "scoped_env.h"

namespace morvix::commands {
namespace {

using testing::TempDir;
using testing::write_text;

// The sources are shared by the whole process, so each test puts back what it found; otherwise
// later tests would work with the hosts and checksums set here.
class ToolSettings : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = whisper::sources(); }
  void TearDown() override { whisper::set_sources(saved_); }
  Status apply(const std::string& text) {
    write_text(dir_.path() / "s.json", text);
    return apply_tool_settings(dir_.path() / "s.json");
  }
  whisper::Sources saved_;
  TempDir dir_;
};

TEST_F(ToolSettings, ReplacesOnlyWhatItNames) {
  ASSERT_TRUE(apply(R"({"ca_file": "/t/ca.pem", "whisper": {"model_mirror_host": "127.0.0.1:1",
      "model_host": "127.0.0.1:2", "model_owner": "o", "release_archive_url": "https://127.0.0.1:1/w.zip",
      "release_archive_sha256": "ab", "release_archive_files": ["a", "b"], "model_sha256": "cd"}})"));
  const whisper::Sources s = whisper::sources();
  EXPECT_EQ(s.ca_file, "/t/ca.pem");
  // The mirror comes first and the model host second, both with the replaced owner; the name base
  // turns into the file ggml-base.bin.
  EXPECT_EQ(whisper::model_urls("base"),
            (std::vector<std::string>{"https://127.0.0.1:1/o/whisper.cpp/resolve/main/ggml-base.bin",
                                      "https://127.0.0.1:2/o/whisper.cpp/resolve/main/ggml-base.bin"}));
  EXPECT_EQ(s.release_archive_url, "https://127.0.0.1:1/w.zip");
  EXPECT_EQ(s.release_archive_sha256, "ab");
  EXPECT_EQ(s.release_archive_files, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.model_sha256, "cd");

  // Start again from the saved values, so that the fields compared below can only match if the
  // second file left them alone.
  whisper::set_sources(saved_);
  ASSERT_TRUE(apply(R"({"whisper": {"model_owner": "x"}})"));
  EXPECT_EQ(whisper::sources().model_owner, "x");
  EXPECT_EQ(whisper::sources().model_host, saved_.model_host);
  EXPECT_EQ(whisper::sources().release_archive_files, saved_.release_archive_files);
}

TEST_F(ToolSettings, RefusesWhatItCannotReadAndChangesNothing) {
  // In the last row the text ends after its 12th character, the blank behind the colon, which is
  // the column the message gives.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"colour": 1})", "unknown setting `colour`"},
      {R"({"whisper": {"model_hots": "h"}})", "unknown setting `whisper.model_hots`"},
      {R"({"whisper": {"model_host": 3}})", "setting `model_host`: "},
      {R"({"whisper": {"release_archive_files": "a"}})", "setting `release_archive_files`: "},
      {R"({"whisper": []})", "setting `whisper`: expected an object"},
      {"[]", "settings: expected an object"},
      {R"({"ca_file": )", "EOF while parsing a value at line 1 column 12"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    // A valid setting followed by an unknown one: the owner must not stay at "first", so nothing
    // may be applied until the whole file has been accepted. The check at the end of the loop
    // covers this file and the row's own.
    auto r = apply(R"({"whisper": {"model_owner": "first"}, "colour": 1})");
    ASSERT_FALSE(r);
    auto s = apply(text);
    ASSERT_FALSE(s);
    // Only the start is compared, since the rows for wrong types leave the reason after the colon
    // open.
    EXPECT_EQ(s.error().message().substr(0, message.size()), message);
    EXPECT_EQ(whisper::sources().model_owner, saved_.model_owner);
  }
  EXPECT_FALSE(apply_tool_settings(dir_.path() / "none.json"));
}

}  // namespace
}  // namespace morvix::commands
