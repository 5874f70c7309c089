// The data folder's files streamed to the page through the scheme: ranges come back byte for byte,
// and nothing outside the data folder is served.
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "commands/data_files.h"
#include "shell/bridge.h"
#include "shell_helpers.h"

namespace morvix::shell::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps every byte as stored. A file that can't be opened gives an empty string and no
// error, so callers must check the size.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StreamTest : public ShellTest {
 protected:
  // 4 s red, then 4 s blue, 320x180 at 30 fps, with the index in front as the proxy has it.
  fs::path make_video(const fs::path& path) {
    // ffmpeg does not create missing folders for its output.
    fs::create_directories(path.parent_path());
    // Two generated colour sources are joined into one stream. With 30 frames a second, -g 30 puts
    // a key frame at least once a second.
    auto r = ::morvix::testing::run_piped({"ffmpeg",
                                           "-v",
                                           "error",
                                           "-y",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "color=c=red:s=320x180:r=30:d=4",
                                           "-f",
                                           "lavfi",
                                           "-i",
                                           "color=c=blue:s=320x180:r=30:d=4",
                                           "-filter_complex",
                                           "[0:v][1:v]concat=n=2:v=1[v]",
                                           "-map",
                                           "[v]",
                                           "-c:v",
                                           "libx264",
                                           "-preset",
                                           "ultrafast",
                                           "-g",
                                           "30",
                                           "-pix_fmt",
                                           "yuv420p",
                                           "-movflags",
                                           "+faststart",
                                           path.string()});
    // An ASSERT can't be used in a function that returns a value, so a failed encode is only
    // recorded here and the test goes on; its own size check then stops it.
    EXPECT_TRUE(r && r->status.success());
    return path;
  }
  // A video's load and seeks take seconds on a loaded machine.
  std::string eval_long(const std::string& body) {
    // The third argument is the time limit in milliseconds.
    auto r = shell->eval("main", body, 60000);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::string();
  }
  std::string url_of(const fs::path& path) {
    auto url = commands::data_file_url(path);
    EXPECT_TRUE(url) << path;
    return url.value_or("");
  }
};

// The requests are made by the page's own fetch, so each row passes through the web engine's URL
// handling and the scheme handler before the answer is compared with the file on disk.
TEST_F(StreamTest, RangesComeBackByteForByteAndOnlyFromTheDataFolder) {
  const fs::path video = make_video(data.projects() / "1700000000" / "preview.mp4");
  const std::string bytes = read_all(video);
  // The rows below cut the file at bytes 100 to 199 and from 1000 on. With 1000 bytes or fewer the
  // open-ended range would have nothing to return, and a shorter file would make substr throw.
  ASSERT_GT(bytes.size(), 1000u);
  const std::string size = std::to_string(bytes.size());
  commands::testing::TempDir outside;
  commands::testing::write_text(outside.path() / "secret.mp4", "secret");
  // Both links lie inside the data folder but lead out of it, so a check of the path's text alone
  // would let them through.
  fs::create_symlink(outside.path() / "secret.mp4", video.parent_path() / "link.mp4");
  fs::create_directory_symlink(outside.path(), video.parent_path() / "linkdir");

  struct Case {
    const char* name;
    std::string path;  // after morvix://app/__file/
    // Empty means that no Range header is sent.
    std::string range;
    int status;
    std::string content_range;
    std::string body;  // for the answers that carry the file's bytes
  };
  const std::string rel = "projects/1700000000/";
  const Case cases[] = {
      {"whole", rel + "preview.mp4", "", 200, "", bytes},
      {"a range", rel + "preview.mp4", "bytes=100-199", 206, "bytes 100-199/" + size, bytes.substr(100, 100)},
      {"open end", rel + "preview.mp4", "bytes=1000-", 206,
       "bytes 1000-" + std::to_string(bytes.size() - 1) + "/" + size, bytes.substr(1000)},
      {"past the end", rel + "preview.mp4", "bytes=" + size + "-", 416, "bytes */" + size, ""},
      // The URL's own ".." segments are resolved by the page: what is asked for leaves the folder's prefix.
      {"parent folders", rel + "../../../" + outside.path().filename().string() + "/secret.mp4", "", 404, "",
       ""},
      {"escaped parents", "projects%2F..%2F..%2F..%2Fetc%2Fpasswd", "", 403, "", ""},
      {"absolute", "%2Fetc%2Fpasswd", "", 403, "", ""},
      {"symlinked file", rel + "link.mp4", "", 404, "", ""},
      {"symlinked folder", rel + "linkdir/secret.mp4", "", 403, "", ""},
      {"missing", rel + "gone.mp4", "", 404, "", ""},
      {"a folder", "projects/1700000000", "", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body travels as an array of numbers because the result of eval is JSON text, which can't
    // hold arbitrary bytes. A missing Content-Range becomes an empty string, so it compares equal
    // to the rows that expect none.
    std::string got =
        eval_long("const r = await fetch('morvix://app/__file/" + c.path + "', " +
                  (c.range.empty() ? std::string("{}") : "{headers: {Range: '" + c.range + "'}}") +
                  "); const b = new Uint8Array(await r.arrayBuffer());"
                  "return [r.status, r.headers.get('Content-Range') || '', Array.from(b)];");
    auto answer = json::parse(got);
    // Stops here if the script gave something else, since the lines below index the array.
    ASSERT_TRUE(answer.is_array()) << got;
    EXPECT_EQ(answer[0], c.status);
    EXPECT_EQ(answer[1], c.content_range);
    std::string body;
    // Values from 128 to 255 turn into the same char values that reading the file gives, so the
    // two strings can be compared directly.
    for (const auto& b : answer[2]) body += static_cast<char>(b.get<int>());
    if (c.status < 300) {
      EXPECT_EQ(body.size(), c.body.size());
      // Compared as a plain truth value: on a mismatch EXPECT_EQ would print the video's bytes
      // into the log.
      EXPECT_TRUE(body == c.body);
    } else {
      // "ftyp" is the box name near the start of an MP4 file, so finding it would mean that video
      // data came along with the error status.
      EXPECT_EQ(body.find("ftyp"), std::string::npos) << "a refusal carried the file";
    }
  }
}

}  // namespace
}  // namespace morvix::shell::testing
