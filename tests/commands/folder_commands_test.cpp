// pick_folder and open_path through the real command table: the file manager is a script on PATH
// that logs what it was given; the dialog is an application whose dialog answers at once.
#include "commands/folder_commands.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "commands/dispatcher.h"
#include "commands/headless_app.h"
#include "morvix/process.h"
#include "scoped_env.h"
#include "scripts.h"
#include "test_transport.h"

namespace morvix::commands {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Children of ours that ended and were never reaped.
int zombie_children() {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() &&
        state == 'Z')
      ++n;
  }
  if (d) closedir(d);
  return n;
}

TEST(OpenPath, GivesTheFileManagerTheFolderAsAFileUri) {
  TempDir tmp;
  const auto bin = tmp.path() / "bin", log = tmp.path() / "opened.log";
  morvix::testing::write_executable(bin / "xdg-open",
                                    "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + log.string() + "'\n");
  const auto folder = tmp.path() / "take 1";
  testing::write_text(folder / "export_slack.mp4", "x");
  const std::string base = "file://" + tmp.path().string();
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  TestTransport t;
  struct Case {
    const char* name;
    std::string path;
    std::string uri;
  };
  const Case cases[] = {
      {"folder", folder.string(), base + "/take%201"},
      {"file opens its folder", (folder / "export_slack.mp4").string(), base + "/take%201"},
      {"folder with a final slash", folder.string() + "/", base + "/take%201"},
      {"missing path is still a path", (tmp.path() / "gone").string(), base + "/gone"},
      {"an address is a path", "https://x",
       "file://" + std::filesystem::current_path().string() + "/https%3A/x"},
      {"an option is a path", "--help", "file://" + std::filesystem::current_path().string() + "/--help"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    EXPECT_EQ(t.invoke("open_path", {{"path", c.path}}), Answer::json_text("null"));
    for (int i = 0; i < 200 && read_all(log).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_all(log), "1|" + c.uri + "\n");
  }
  // Every opener that ended has been reaped.
  for (int i = 0; i < 200 && zombie_children() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(zombie_children(), 0);
}

// The file manager belongs to the user: it goes on after the program that opened it has ended.
TEST(OpenPath, TheFileManagerOutlivesTheProgram) {
  TempDir tmp;
  const auto bin = tmp.path() / "bin", log = tmp.path() / "opened.log", go_on = tmp.path() / "go-on";
  // It waits until the program is gone (the test says so), then writes that it is still there.
  morvix::testing::write_executable(
      bin / "xdg-open", "#!/bin/sh\necho started >> '" + log.string() + "'\nwhile [ ! -e '" + go_on.string() +
                            "' ]; do sleep 0.05; done\necho alive >> '" + log.string() + "'\n");
  process::SpawnOptions o;
  o.argv = {std::string(MORVIX_BINARY_DIR) + "/tools/morvix-invoke", "open_path",
            "{\"path\":\"" + tmp.path().string() + "\"}"};
  o.env = {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"LOCALAPPDATA", tmp.path().string()}};
  auto tool = process::Child::spawn(o);
  ASSERT_TRUE(tool) << tool.error().message();
  for (int i = 0; i < 500 && read_all(log).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(read_all(log), "started\n");
  auto ended = tool->wait();
  ASSERT_TRUE(ended && ended->success());
  testing::write_text(go_on, "");
  for (int i = 0; i < 500 && read_all(log) == "started\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_all(log), "started\nalive\n");
}

TEST(OpenPath, NoFileManagerIsAnError) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  TestTransport t;
  EXPECT_EQ(t.invoke("open_path", {{"path", "/tmp"}}),
            Answer::error(std::string(kMsgOpenFailed) + "No such file or directory"));
  EXPECT_EQ(t.invoke("open_path", Json::object()).kind, Answer::Kind::Error);
}

// An application whose folder dialog answers with a fixed path at once.
class DialogApp : public HeadlessApp {
 public:
  explicit DialogApp(std::optional<std::string> answer) : answer_(std::move(answer)) {}
  std::optional<std::string> pick_folder(std::string_view title) override {
    title_ = std::string(title);
    return answer_;
  }
  std::string title_;

 private:
  std::optional<std::string> answer_;
};

TEST(PickFolder, AnswersTheFolderOrNullNeverAnError) {
  struct Case {
    const char* name;
    std::optional<std::string> dialog;
    Answer expected;
  };
  const Case cases[] = {
      {"chosen", "/home/u/导出 🎬", Answer::json_text("\"/home/u/导出 🎬\"")},
      {"cancelled", std::nullopt, Answer::json_text("null")},
      // A lossy text would make the export create another folder.
      {"not UTF-8", std::string("/home/u/caf\xe9"), Answer::json_text("null")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<DialogApp>(c.dialog);
    Dispatcher d(app);
    register_all_commands(d);
    std::promise<Answer> answer;
    Call call;
    call.command = "pick_folder";
    call.responder = Responder([&](Answer a) { answer.set_value(std::move(a)); });
    ::testing::internal::CaptureStderr();
    d.dispatch_or_reject(std::move(call));
    Answer got = answer.get_future().get();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(app->title_, kPickFolderTitle);
    EXPECT_EQ(err.starts_with("警告："), std::string(c.name) == "not UTF-8") << err;
  }
}

}  // namespace
}  // namespace morvix::commands
