#include "morvix/media/ffmpeg_args.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "morvix/media/probe.h"
#include "morvix/media/run.h"
#include "temp_dir.h"

namespace morvix::media {
namespace {

namespace fs = std::filesystem;

TEST(FfmpegArgs, PathNeverReadsAsOptionOrProtocol) {
  EXPECT_EQ(ffmpeg_path_arg("/tmp/a b/capture.mp4"), "/tmp/a b/capture.mp4");
  EXPECT_EQ(ffmpeg_path_arg("-i"), "./-i");
  EXPECT_EQ(ffmpeg_path_arg("concat:a|b"), "./concat:a|b");
  EXPECT_EQ(ffmpeg_input("wav", "http:x.wav"), (std::vector<std::string>{"-f", "wav", "-i", "./http:x.wav"}));
}

// Files whose relative names ffmpeg would otherwise take for an option or a protocol are read as
// the files they are.
TEST(FfmpegArgs, RealFfmpegReadsOddlyNamedFilesAsFiles) {
  const fs::path dir = morvix::testing::process_temp_dir() / "odd-names";
  fs::create_directories(dir);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir);
  for (const std::string name : {"-i.mp4", "concat:a.mp4", "http:x.mp4"}) {
    std::vector<std::string> make = {
        "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32:duration=0.2"};
    make.push_back(ffmpeg_path_arg(name));
    ASSERT_TRUE(run_ffmpeg_step("/usr/bin/ffmpeg", make, "无法启动 {}", "{}")) << name;
    EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
    EXPECT_EQ(probe_frame_size("/usr/bin/ffmpeg", name), (FrameSize{32, 32})) << name;
  }
  fs::current_path(old_cwd);
}

}  // namespace
}  // namespace morvix::media
