// What others can put in the way of the commands: special files in place of a take's documents
// and videos, paths out of the data folder, a playlist posing as a video, a killed preview.
// Commands that could hang run in a morvix-invoke process of their own, with a timeout far above
// any real answer, so that a hang fails the test instead of holding it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/locations.h"
#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/process.h"
#include "morvix/timeline/events.h"
#include "process_tree.h"
#include "run_tool.h"
#include "scoped_env.h"
#include "test_transport.h"

namespace morvix::commands {
namespace {

namespace fs = std::filesystem;
using testing::DataFolder;
using testing::TempDir;
using testing::write_text;

using ::morvix::testing::kInvokeTool;

// Runs "COMMAND ARGS" lines through one morvix-invoke (the first from its arguments, the rest
// from its input), in `cwd` when given; its standard output.
std::string invoke_lines(std::string lines, const DataFolder& data, const fs::path& cwd = {}) {
  const size_t eol = lines.find('\n');
  const std::string first = lines.substr(0, eol);
  lines.erase(0, eol + 1);
  const size_t blank = first.find(' ');
  process::SpawnOptions o;
  o.argv = {kInvokeTool, "--timeout", "60", first.substr(0, blank)};
  if (blank != std::string::npos) o.argv.push_back(first.substr(blank + 1));
  o.in = process::Stdio::Pipe;
  o.out = process::Stdio::Pipe;
  o.env = {{"LOCALAPPDATA", data.root().string()}};
  if (!cwd.empty()) o.cwd = cwd;
  auto child = process::Child::spawn(o);
  EXPECT_TRUE(child);
  if (!child) return {};
  EXPECT_TRUE(child->write_all(lines));
  child->close_stdin();
  std::string out = child->read_stdout_all().value_or("");
  auto st = child->wait();
  EXPECT_TRUE(st && st->code != 124) << "timed out after: " << out;
  return out;
}

std::string args_line(const char* command, const char* key, const fs::path& path) {
  return std::string(command) + " {\"" + key + "\":\"" + path.string() + "\"}\n";
}

fs::path take_events(const fs::path& capture) { return side_file(capture, ".events.json"); }

void store_events(const fs::path& capture) {
  timeline::EventsDoc doc;
  doc.frame = {64, 36};
  doc.window = {0, 0, 64, 36};
  doc.samples = {{0.0, 1, 2}, {2.5, 3, 4}};
  ASSERT_TRUE(timeline::store_events_doc(take_events(capture), doc));
}

// What can stand where a regular file should.
enum class Kind { fifo, device_link, folder, oversized };

void make_hostile(const fs::path& p, Kind kind) {
  fs::remove(p);
  switch (kind) {
    case Kind::fifo:
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      break;
    case Kind::device_link:
      fs::create_symlink("/dev/zero", p);
      break;
    case Kind::folder:
      fs::create_directory(p);
      break;
    case Kind::oversized:  // sparse: takes no room on disk, but far beyond any real document
      std::ofstream(p) << "{";
      fs::resize_file(p, uint64_t{600} << 20);
      break;
  }
}

// Every reader of a take's documents with each kind of special file in their place: each answers
// as for a document that cannot be read, at once, and list_projects still lists the take.
TEST(HostileFiles, EveryDocumentReaderRefusesSpecialFilesAtOnce) {
  const struct {
    Kind kind;
    const char* why;
  } kinds[] = {{Kind::fifo, "不是普通文件"},
               {Kind::device_link, "路径是符号链接"},
               {Kind::folder, "不是普通文件"},
               {Kind::oversized, "文件过大"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.why);
    DataFolder data;
    const fs::path capture = data.projects() / "1" / "capture.mp4";
    write_text(capture, "video");
    for (const char* ext : {".edits.json", ".srt", ".events.json"})
      make_hostile(side_file(capture, ext), k.kind);
    const std::string out = invoke_lines(
        args_line("load_edits", "path", capture) + args_line("read_subtitles", "source", capture) +
            "list_projects\n" + args_line("prepare_preview", "source", capture),
        data);
    EXPECT_EQ(out, "null\nnull\n[{\"path\":\"" + capture.string() +
                       "\",\"name\":\"录制 · 0s\",\"seconds\":0.0,\"has_export\":false}]\n"
                       "error: 读取事件文件失败：" +
                       k.why + "\n");
  }
}

// The videos that ffmpeg would open: checked the same way first, so no ffmpeg child ever blocks.
TEST(HostileFiles, SpecialFilesInPlaceOfTheVideoNeverReachFfmpeg) {
  const struct {
    Kind kind;
    const char* why;
  } kinds[] = {
      {Kind::fifo, "不是普通文件"}, {Kind::device_link, "路径是符号链接"}, {Kind::folder, "不是普通文件"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.why);
    DataFolder data;
    const fs::path capture = data.projects() / "1" / "capture.mp4";
    fs::create_directories(capture.parent_path());
    store_events(capture);
    make_hostile(capture, k.kind);
    EXPECT_EQ(invoke_lines(args_line("prepare_preview", "source", capture), data),
              std::string("error: 生成预览失败：") + k.why + "\n");
    EXPECT_FALSE(fs::exists(capture.parent_path() / "preview.mp4"));
  }
}

void make_video(const fs::path& out, double seconds) {
  fs::create_directories(out.parent_path());
  auto r = process::run({.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=s=640x360:r=30:d=" + std::to_string(seconds), "-c:v", "libx264",
                                  "-preset", "ultrafast", out.string()},
                         .err = process::Stdio::Pipe});
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message());
}

// Every command that takes a take path, through morvix-invoke run in a folder outside: the path
// inside, outside, relative (so in that folder), through a symlinked take folder out and with ".."
// out. Outside is one answer, whether or not anything is there; a relative export folder is
// refused; the export folder itself is the user's choice. Nothing outside is read or written.
TEST(PathsFromThePage, OnlyTakesInsideTheProjectsFolderAreFollowed) {
  DataFolder data;
  TempDir outside;
  TempDir chosen;
  const fs::path inside = data.projects() / "1" / "capture.mp4";
  make_video(inside, 0.5);
  store_events(inside);
  write_text(data.projects() / "1" / "note.txt", "inside\n");
  for (const fs::path& dir : {outside.path(), outside.path() / "take"}) {
    make_video(dir / "capture.mp4", 0.5);
    store_events(dir / "capture.mp4");
    write_text(dir / "capture.srt", "1\n00:00:00,000 --> 00:00:01,000\nsecret\n");
    write_text(dir / "capture.edits.json", "[{\"start\":0,\"end\":1,\"speed\":1}]");
    write_text(dir / ".bashrc", "secret");
  }
  fs::create_directory_symlink(outside.path() / "take", data.projects() / "2");
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside.path())) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();

  const fs::path dotdot =
      data.projects() / "1" / ".." / ".." / ".." / ".." / outside.path().filename() / "capture.mp4";
  ASSERT_EQ(fs::weakly_canonical(dotdot), fs::weakly_canonical(outside.path() / "capture.mp4"));
  const fs::path data_not_projects = data.projects().parent_path() / "x.mp4";
  const std::vector<fs::path> out_paths = {outside.path() / "capture.mp4",
                                           outside.path() / "nothing" / "here" / "capture.mp4",
                                           data.projects() / "2" / "capture.mp4",
                                           data.projects() / "2" / "nothing" / "capture.mp4",
                                           dotdot,
                                           outside.path() / ".bashrc",
                                           data_not_projects,
                                           "",
                                           "capture.mp4",
                                           "take/capture.mp4"};
  struct Command {
    const char* name;
    const char* key;
    const char* more;    // further arguments
    std::string inside;  // the answer for the take inside
  };
  const Command commands[] = {
      {"prepare_preview", "source", "", "{"},
      {"load_edits", "path", "", "null"},
      {"save_edits", "path", ",\"edits\":[]", "null"},
      {"read_subtitles", "source", "", "null"},
      {"export", "source", ",\"presets\":[\"none\"]", "null"},
      {"transcribe", "source", "", "error: 转写组件未就绪，请先点「下载组件」"},
      {"whisper_status", "source", "", R"({"bin":false,"cues":0,"model":false,"srt":false})"},
      {"read_file_bytes", "path", "", "inside"},
  };
  struct Line {
    std::string call;
    std::string answer;  // a whole line, or its start for "{"
  };
  std::vector<Line> lines;
  auto call = [](const Command& c, const fs::path& p, const std::string& more = "") {
    return std::string(c.name) + " {\"" + c.key + "\":\"" + p.string() + "\"" + c.more + more + "}";
  };
  for (const Command& c : commands) {
    const bool file_read = std::string_view(c.name) == "read_file_bytes";
    lines.push_back({call(c, file_read ? inside.parent_path() / "note.txt" : inside), c.inside});
    for (const fs::path& p : out_paths) {
      if (file_read && p == data_not_projects) continue;  // inside the data folder: not found
      lines.push_back(
          {call(c, p), file_read ? "error: 读取失败：路径不在数据目录内" : "error: 路径不在数据目录内"});
    }
  }
  // The export folder: named in full, else refused; the folder named is the user's choice.
  const Command& exp = commands[4];
  for (const char* relative : {"-reldir", "out", "./out", " /abs"}) {
    lines.push_back({call(exp, inside, std::string(",\"destDir\":\"") + relative + "\""),
                     std::string("error: 导出目录必须是绝对路径：") + relative});
  }
  // Its own process: the exports above may still be running on a loaded machine, and one export
  // at a time is the rule.
  const std::string chosen_call =
      call(exp, inside, ",\"destDir\":\"" + (chosen.path() / "new").string() + "\"");

  std::string input;
  for (const Line& l : lines) input += l.call + "\n";
  std::vector<std::string> answers;
  // Kept: the lines are views into them.
  const std::string output = invoke_lines(input, data, outside.path());
  const std::string chosen_output = invoke_lines(chosen_call + "\n", data, outside.path());
  for (const std::string* o : {&output, &chosen_output})
    for (std::string_view a : split_lines(*o))
      if (!a.starts_with("event ")) answers.emplace_back(a);
  lines.push_back({chosen_call, "null"});
  ASSERT_EQ(answers.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].answer == "{")
      EXPECT_TRUE(answers[i].starts_with("{")) << lines[i].call << " -> " << answers[i];
    else
      EXPECT_EQ(answers[i], lines[i].answer) << lines[i].call;
  }
  EXPECT_EQ(listing(), before);
  EXPECT_TRUE(fs::is_directory(chosen.path() / "new"));
}

// A "capture.mp4" that is really a playlist naming a file outside: the proxy reads it as the MP4
// it must be, so it fails instead of encoding the outside file.
TEST(HostileFiles, PlaylistPosingAsTheVideoIsNotFollowed) {
  DataFolder data;
  TempDir outside;
  TestTransport t;
  auto r = process::run(
      {.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=1", "-c:v",
                "libx264", "-preset", "ultrafast", "-f", "mpegts", (outside.path() / "secret.ts").string()},
       .err = process::Stdio::Pipe});
  ASSERT_TRUE(r && r->status.success());
  const fs::path capture = data.projects() / "1" / "capture.mp4";
  write_text(capture, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" +
                          (outside.path() / "secret.ts").string() + "\n#EXT-X-ENDLIST\n");
  store_events(capture);
  Answer a = t.invoke("prepare_preview", {{"source", capture.string()}});
  ASSERT_EQ(a.kind, Answer::Kind::Error) << a.body;
  EXPECT_TRUE(a.body.starts_with("生成预览失败：")) << a.body;
  EXPECT_FALSE(fs::exists(capture.parent_path() / "preview.mp4"));
}

std::vector<std::string> partials(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().ends_with(".partial.mp4")) out.push_back(e.path().filename().string());
  return out;
}

// A preview whose process is killed mid-encode: its ffmpeg goes with it, and the partial file it
// left is cleared by the next preview of the take.
TEST(KilledPreview, LeavesNoChildAndNoPartialFile) {
  DataFolder data;
  const fs::path capture = data.projects() / "1" / "capture.mp4";
  make_video(capture, 20);
  store_events(capture);
  process::SpawnOptions o;
  o.argv = {kInvokeTool, "prepare_preview", "{\"source\":\"" + capture.string() + "\"}"};
  o.out = process::Stdio::Pipe;
  o.env = {{"LOCALAPPDATA", data.root().string()}};
  auto tool = process::Child::spawn(o);
  ASSERT_TRUE(tool);
  std::vector<pid_t> ffmpeg;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((ffmpeg = morvix::testing::children_of(tool->pid())).empty() ||
         partials(capture.parent_path()).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no ffmpeg started";
    ASSERT_FALSE(tool->try_wait()) << "the preview ended before it could be killed";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  tool->kill();  // SIGKILL: no clean-up of our own runs
  for (pid_t pid : ffmpeg) {
    EXPECT_TRUE(morvix::testing::gone_within_a_minute(pid)) << "ffmpeg " << pid << " outlived the preview";
    ::kill(pid, SIGKILL);
  }
  EXPECT_EQ(partials(capture.parent_path()).size(), 1u);

  TestTransport t;
  Answer a = t.invoke("prepare_preview", {{"source", capture.string()}});
  EXPECT_EQ(a.kind, Answer::Kind::Json) << a.body;
  EXPECT_TRUE(partials(capture.parent_path()).empty());
  EXPECT_TRUE(fs::exists(capture.parent_path() / "preview.mp4"));
}

}  // namespace
}  // namespace morvix::commands
