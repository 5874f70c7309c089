#include "morvix/timeline/take_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "morvix/common/files.h"
#include "temp_dir.h"

namespace morvix::timeline::take {
namespace {

TEST(TakeFolderPaths, NamesAndSideFiles) {
  EXPECT_EQ(folder_name(1'700'000'000), "1700000000");
  EXPECT_EQ(folder_name(0), "0");
  EXPECT_EQ(folder_name(-12), "0");

  const fs::path capture = capture_path("/data/MorvixApp/projects/1700000000");
  EXPECT_EQ(capture, "/data/MorvixApp/projects/1700000000/capture.mp4");
  const struct {
    fs::path got;
    const char* name;
  } cases[] = {
      {events_path(capture), "capture.events.json"},
      {length_path(capture), "capture.length.json"},
      {edits_path(capture), "capture.edits.json"},
      {camera_video_path(capture), "capture.camera.mp4"},
      {camera_meta_path(capture), "capture.camera.json"},
      {srt_path(capture), "capture.srt"},
      {transcribe_wav_path(capture), "capture.transcribe.wav"},
      {rec_path(capture), "capture.rec.mp4"},
      {camera_rec_path(capture), "capture.cam.rec.mp4"},
      {video_path(capture), "capture.video.mp4"},
      {recover_path(capture), "capture.recover.mp4"},
      {sys_wav_path(capture, 0), "capture.sys0.wav"},
      {mic_wav_path(capture, 12), "capture.mic12.wav"},
      {segment_start_path(sys_wav_path(capture, 3)), "capture.sys3.start.json"},
      {clock_path(capture), "capture.clock.json"},
      {cursor_note_path(capture), "capture.cursor.json"},
      {preview_path(capture), "preview.mp4"},
      {recover_mix_path(capture), ".capture.mix.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, capture.parent_path() / c.name);
  // A source without an extension gets one appended, as the commands derive paths from any source.
  EXPECT_EQ(edits_path("/tmp/take"), "/tmp/take.edits.json");
}

TEST(TakeFolderPaths, CursorNoteSaysTheTakeHasNoPositions) {
  const fs::path dir = morvix::testing::fresh_dir("take_cursor_note");
  const fs::path capture = capture_path(dir);
  EXPECT_TRUE(has_cursor_positions(capture));
  ASSERT_TRUE(store_cursor_note(capture));
  EXPECT_FALSE(has_cursor_positions(capture));
  std::ifstream in(cursor_note_path(capture));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n  \"cursor_positions\": false\n}");
}

// The segments found are those segment_wav_path names, in the order of their numbers (10 after
// 9), whatever else lies in the folder.
TEST(TakeFolderPaths, SegmentsOfASourceByNumber) {
  const fs::path dir = morvix::testing::fresh_dir("take_segments");
  for (const char* name :
       {"capture.sys10.wav", "capture.sys2.wav", "capture.sys0.wav", "capture.sys.wav", "capture.sysx.wav",
        "capture.sys1.wav.part", "capture.sys1.start.json", "capture.mic0.wav", "other.sys1.wav"})
    ASSERT_TRUE(write_file_atomic(dir / name, "x"));
  const fs::path capture = capture_path(dir);
  EXPECT_EQ(
      segment_wavs(capture, SoundSource::sys),
      (std::vector<fs::path>{dir / "capture.sys0.wav", dir / "capture.sys2.wav", dir / "capture.sys10.wav"}));
  EXPECT_EQ(segment_wavs(capture, SoundSource::mic), std::vector<fs::path>{dir / "capture.mic0.wav"});
  EXPECT_TRUE(segment_wavs(capture_path(dir / "missing"), SoundSource::sys).empty());
}

TEST(TakeFolderPaths, States) {
  const fs::path dir = morvix::testing::fresh_dir("take_states");
  EXPECT_FALSE(is_finished_take(dir));
  EXPECT_FALSE(is_interrupted_take(dir));
  ASSERT_TRUE(write_file_atomic(rec_path(capture_path(dir)), "x"));
  EXPECT_TRUE(is_interrupted_take(dir));
  ASSERT_TRUE(write_file_atomic(capture_path(dir), "x"));
  EXPECT_TRUE(is_finished_take(dir));
  EXPECT_FALSE(is_interrupted_take(dir));
}

}  // namespace
}  // namespace morvix::timeline::take
