#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "commands/limits.h"
#include "morvix/common/files.h"
#include "scoped_env.h"
#include "test_transport.h"

namespace morvix::commands {
namespace {

namespace fs = std::filesystem;
using testing::DataFolder;
using testing::TempDir;
using testing::write_text;

void set_mtime(const fs::path& p, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string events_with_last_sample(const char* t) {
  return std::string(R"({"version":1,"sample_hz":120,"frame":{"width":640,"height":360},)") +
         R"("window":{"left":0,"top":0,"width":640,"height":360},)" +
         R"("samples":[{"t":0.0,"x":1,"y":2},{"t":)" + t + R"(,"x":3,"y":4}],"clicks":[]})";
}

TEST(ListProjects, NewestFolderFirstStableForEqualSecondsWithNamesAndExports) {
  DataFolder data;
  TestTransport t;
  EXPECT_EQ(t.invoke("list_projects"), Answer::json_text("[]"));
  const fs::path p = data.projects();
  // name, events document, exports, folder time
  write_text(p / "100" / "capture.mp4", "");
  write_text(p / "100" / "capture.events.json", events_with_last_sample("12.5"));
  write_text(p / "100" / "export.mp4", "");
  write_text(p / "200" / "capture.mp4", "");
  write_text(p / "200" / "capture.events.json", events_with_last_sample("12.49"));
  write_text(p / "200" / "export_vertical.mp4", "");
  write_text(p / "not-a-time" / "capture.mp4", "");
  write_text(p / "not-a-time" / "capture.events.json", "{broken");
  write_text(p / "not-a-time" / "export_portal.mp4", "");
  write_text(p / "recording" / "capture.rec.mp4", "");  // still recording: not listed
  write_text(p / "stray-file", "");
  set_mtime(p / "100", 1'700'000'300);  // the oldest name, the newest time
  set_mtime(p / "200", 1'700'000'100);
  set_mtime(p / "not-a-time", 1'700'000'100);
  set_mtime(p / "recording", 1'700'000'900);

  Answer a = t.invoke("list_projects");
  ASSERT_EQ(a.kind, Answer::Kind::Json);
  Json list = Json::parse(a.body);
  ASSERT_EQ(list.size(), 3u) << a.body;
  EXPECT_EQ(a.body.substr(0, a.body.find('}') + 1),
            "[{\"path\":\"" + (p / "100" / "capture.mp4").string() +
                "\",\"name\":\"录制 · 13s\",\"seconds\":12.5,\"has_export\":true}");
  // Equal seconds keep the listing's order, whatever it is.
  std::vector<std::string> listing;
  for (const auto& e : fs::directory_iterator(p)) {
    auto n = e.path().filename().string();
    if (n == "200" || n == "not-a-time") listing.push_back(n);
  }
  EXPECT_EQ(list[1]["path"], (p / listing[0] / "capture.mp4").string());
  EXPECT_EQ(list[2]["path"], (p / listing[1] / "capture.mp4").string());
  for (const auto& e : list) {
    if (e["path"] == (p / "200" / "capture.mp4").string()) {
      EXPECT_EQ(e["name"], "录制 · 12s");
      EXPECT_EQ(e["has_export"], false);  // other presets do not count
    } else if (e["path"] == (p / "not-a-time" / "capture.mp4").string()) {
      EXPECT_EQ(e["name"], "录制 · 0s");
      EXPECT_EQ(e["seconds"], 0.0);
      EXPECT_EQ(e["has_export"], true);
    }
  }
}

// The length kept beside a take is listed instead of its document's when it is at least as new as
// the document and holds a length; otherwise the document's is listed and kept for the next
// listing, with the folder's time (the library's order) as it was.
TEST(ListProjects, KeptLengthsStandInForTheDocumentUnlessStaleOrBroken) {
  DataFolder data;
  TestTransport t;
  const fs::path p = data.projects();
  struct Case {
    const char* folder;
    std::optional<std::string> kept;  // capture.length.json, none for a take from before
    bool kept_older;                  // written before the events document
    double listed;
  };
  const Case cases[] = {
      {"1", R"({"seconds": 7.25})", false, 7.25},
      {"2", R"({"seconds": 7.25})", true, 5.5},
      {"3", std::nullopt, false, 5.5},
      {"4", "{broken", false, 5.5},
      {"5", R"({"seconds": -1.0})", false, 5.5},
      {"6", R"({"seconds": "7.25"})", false, 5.5},
  };
  for (const Case& c : cases) {
    const fs::path folder = p / c.folder;
    write_text(folder / "capture.mp4", "");
    if (c.kept && c.kept_older) write_text(folder / "capture.length.json", *c.kept);
    write_text(folder / "capture.events.json", events_with_last_sample("5.5"));
    if (c.kept && !c.kept_older) write_text(folder / "capture.length.json", *c.kept);
    if (c.kept_older) set_mtime(folder / "capture.length.json", 1'600'000'000);
    set_mtime(folder, 1'700'000'000 + std::stoi(c.folder));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Answer a = t.invoke("list_projects");
    ASSERT_EQ(a.kind, Answer::Kind::Json) << a.body;
    Json list = Json::parse(a.body);
    ASSERT_EQ(list.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      // Newest folder first: the kept lengths written by the first listing left the order alone.
      const Case& c = cases[std::size(cases) - 1 - i];
      SCOPED_TRACE(c.folder);
      EXPECT_EQ(list[i]["path"], (p / c.folder / "capture.mp4").string());
      // A kept length that could not be read is the document's from the first listing on.
      EXPECT_EQ(list[i]["seconds"], round == 0 || c.listed == 7.25 ? c.listed : 5.5);
      struct stat st {};
      ::stat((p / c.folder).c_str(), &st);
      EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000 + std::stoi(c.folder));
    }
  }
  // What the listing kept reads as the document said.
  EXPECT_EQ(read_file(p / "3" / "capture.length.json").value_or(""), "{\n  \"seconds\": 5.5\n}");
}

TEST(ReadFileBytes, ReadsRegularFilesInsideTheDataFolderOnly) {
  DataFolder data;
  TempDir outside;
  TestTransport t;
  const fs::path take = data.projects() / "1700000000";
  write_text(take / "preview.mp4", std::string("\x00\x01mp4\xff", 6));
  write_text(take / "empty.mp4", "");
  write_text(outside.path() / "secret.txt", "secret");
  fs::create_symlink(outside.path() / "secret.txt", take / "link.mp4");
  fs::create_directory_symlink(outside.path(), take / "linkdir");
  fs::create_directory(take / "folder");
  ASSERT_EQ(::mkfifo((take / "fifo").c_str(), 0600), 0);
  // Sparse: one byte over the bound without writing it.
  write_text(take / "huge.mp4", "");
  fs::resize_file(take / "huge.mp4", kMaxReadFileBytes + 1);

  struct Case {
    std::string path;
    Answer expected;
  };
  const Case cases[] = {
      {(take / "preview.mp4").string(), Answer::bytes(std::string("\x00\x01mp4\xff", 6))},
      {(take / "empty.mp4").string(), Answer::bytes("")},
      {(take / ".." / "1700000000" / "preview.mp4").string(),
       Answer::bytes(std::string("\x00\x01mp4\xff", 6))},
      {(outside.path() / "secret.txt").string(), Answer::error("读取失败：路径不在数据目录内")},
      {(take / ".." / ".." / ".." / "secret.txt").string(), Answer::error("读取失败：路径不在数据目录内")},
      {"/etc/passwd", Answer::error("读取失败：路径不在数据目录内")},
      {(take / "link.mp4").string(), Answer::error("读取失败：路径是符号链接")},
      {(take / "linkdir" / "secret.txt").string(), Answer::error("读取失败：路径不在数据目录内")},
      {(take / "folder").string(), Answer::error("读取失败：不是普通文件")},
      {(take / "fifo").string(), Answer::error("读取失败：不是普通文件")},
      {(take / "huge.mp4").string(), Answer::error("读取失败：文件过大")},
      {(take / "missing.mp4").string(), Answer::error("读取失败：No such file or directory")},
      {(take / "nodir" / "x.mp4").string(), Answer::error("读取失败：No such file or directory")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t.invoke("read_file_bytes", {{"path", c.path}}), c.expected) << c.path;
  EXPECT_EQ(
      t.invoke("read_file_bytes", Json::object()),
      Answer::error("invalid args `path` for command `read_file_bytes`: command read_file_bytes missing "
                    "required key path"));
}

}  // namespace
}  // namespace morvix::commands
