// morvix-invoke as a script sees it: a real process, its standard input and output.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "morvix/process.h"
#include "run_tool.h"
#include "scoped_env.h"

namespace morvix::commands {
namespace {

namespace fs = std::filesystem;
using testing::DataFolder;
using testing::write_text;

using ::morvix::testing::kInvokeTool;

struct ToolRun {
  std::string out;
  int code = -1;
};

ToolRun invoke(std::vector<std::string> args, const std::string& input, const DataFolder& data,
               bool close_input = true) {
  process::SpawnOptions o;
  o.argv = {kInvokeTool};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.in = process::Stdio::Pipe;
  o.out = process::Stdio::Pipe;
  o.env = {{"LOCALAPPDATA", data.root().string()}};
  auto child = process::Child::spawn(o);
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  if (!child) return {};
  EXPECT_TRUE(child->write_all(input));
  if (close_input) child->close_stdin();
  ToolRun r;
  r.out = child->read_stdout_all().value_or("");
  auto st = child->wait();
  r.code = st ? st->code : -1;
  return r;
}

TEST(InvokeTool, FirstCommandFromArgvFurtherLinesFromStdin) {
  DataFolder data;
  const fs::path preview = data.projects() / "1" / "preview.mp4";
  write_text(preview, std::string("\x00mp4\n", 5));
  const std::string lines = "list_projects\n\nNope {}\nread_file_bytes {\"path\": \"" + preview.string() +
                            "\"}\nload_edits {\"path\":\n";
  ToolRun r = invoke({"read_file_bytes", "{}"}, lines, data);
  EXPECT_EQ(
      r.out,
      "error: invalid args `path` for command `read_file_bytes`: command read_file_bytes missing required "
      "key path\n"
      "[]\n"
      "error: Command Nope not found\n" +
          std::string("\x00mp4\n", 5) + "error: EOF while parsing a value at line 1 column 8\n");
  EXPECT_EQ(r.code, 1);

  ToolRun ok = invoke({"list_projects"}, "", data);
  EXPECT_EQ(ok.out, "[]\n");
  EXPECT_EQ(ok.code, 0);

  ToolRun usage = invoke({}, "", data);
  EXPECT_EQ(usage.code, 2);

  // Set-up alone, then commands from standard input.
  ToolRun setup = invoke({"--setup"}, "list_projects {}\n", data);
  EXPECT_EQ(setup.out, "[]\n");
  EXPECT_EQ(setup.code, 0);
}

// Timeouts too long for the clock's nanoseconds are as good as none: the command answers and the
// tool ends with its input, instead of timing out at once.
TEST(InvokeTool, HugeTimeoutsDoNotEndTheToolAtOnce) {
  DataFolder data;
  for (const char* timeout : {"1e308", "inf", "1e10"}) {
    ToolRun r = invoke({"--timeout", timeout, "list_projects"}, "", data);
    EXPECT_EQ(r.out, "[]\n") << timeout;
    EXPECT_EQ(r.code, 0) << timeout;
  }
}

TEST(InvokeTool, TimeoutEndsAProcessWhoseInputStaysOpen) {
  DataFolder data;
  auto start = std::chrono::steady_clock::now();
  ToolRun r = invoke({"--timeout", "0.3", "list_projects"}, "", data, /*close_input=*/false);
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(r.code, 124);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace morvix::commands
