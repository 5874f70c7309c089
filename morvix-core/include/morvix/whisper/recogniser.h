// From a take's sound to its subtitle file: ffmpeg writes the sound as 16 kHz mono PCM, then the
// speech recogniser (whisper-cli) turns it into `<output base>.srt`. Both steps block the calling
// thread until their child process has ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/error.h"
#include "morvix/messages.h"

namespace morvix::whisper {

namespace recogniser_msg {
inline constexpr std::string_view kNoAudio = "这条录制没有音轨，无法转写（录制时需开启麦克风或系统声）";
inline constexpr std::string_view kExtractCannotStart = "抽取音频失败：无法启动 ffmpeg";
inline constexpr std::string_view kExtractFailed = "抽取音频失败：{}";
inline constexpr std::string_view kExtractMissing = "抽取音频失败：产物缺失";
inline constexpr std::string_view kMissing = "{}不存在：{}";
inline constexpr std::string_view kProgramLabel = "whisper-cli";
inline constexpr std::string_view kModelLabel = "模型";
inline constexpr std::string_view kStartFailed = "启动转写失败：{}";
inline constexpr std::string_view kCancelled = msg::kCancelled;
inline constexpr std::string_view kWaitFailed = "等待转写进程退出失败";
inline constexpr std::string_view kExitCode = "转写进程退出码 {}";
inline constexpr std::string_view kNoSubtitles = "转写结束但没有生成字幕（录音可能是纯静音）";
}  // namespace recogniser_msg

// A PCM WAV file of this size or less holds no sample.
inline constexpr uintmax_t kWavHeaderBytes = 44;
// What the recogniser prints before a percentage on its error stream.
inline constexpr std::string_view kProgressMarker = "progress = ";

// "[0:a:0]…[0:a:{n-1}]amix=inputs={n}:normalize=0[a]": every audio stream mixed into one.
std::string amix_filter(uint64_t streams);
// ffmpeg's arguments (after the program) for `streams` audio streams of `source`. Pure.
std::vector<std::string> extract_audio_argv(const std::filesystem::path& source,
                                            const std::filesystem::path& audio, uint64_t streams);
// whisper-cli's arguments (after the program). Pure.
std::vector<std::string> whisper_cli_argv(const std::filesystem::path& model,
                                          const std::filesystem::path& audio,
                                          const std::filesystem::path& output_base, std::string_view language,
                                          size_t threads);
// Where the recogniser writes for `-osrt -of <output base>`: the base with ".srt" appended.
std::filesystem::path subtitle_path(const std::filesystem::path& output_base);
// The percentage after the first marker of a line: ASCII digits after it and any blanks, read as an
// unsigned 32-bit number and capped at 100; nothing when there is no marker, no digit or the value
// does not fit.
std::optional<uint32_t> parse_progress(std::string_view line);

// Writes every audio stream of `source` mixed to one channel as 16 kHz 16-bit PCM WAV at `audio`
// (replacing a file there). Fails with kNoAudio when the take has no audio stream.
Status extract_audio(const std::filesystem::path& ffmpeg, const std::filesystem::path& source,
                     const std::filesystem::path& audio);

// Runs the recogniser over `audio` and leaves `subtitle_path(output_base)`. `progress` gets each
// percentage that rises above the highest so far, on the calling thread. A set `cancel` (may be
// null) kills the recogniser within one output check (20 ms), whether it prints or not, or is seen
// once it has ended; the subtitle file is then removed and the run fails with kCancelled. An exit 0 that
// leaves no subtitle file, or an empty one, fails with kNoSubtitles.
Status run_whisper_cli(const std::filesystem::path& program, const std::filesystem::path& model,
                       const std::filesystem::path& audio, const std::filesystem::path& output_base,
                       std::string_view language, size_t threads,
                       const std::function<void(uint32_t)>& progress, const std::atomic<bool>* cancel);

}  // namespace morvix::whisper
