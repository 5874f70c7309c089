// What every ffmpeg encoder child shares: starting it in its output's folder, the H.264 rate
// arguments, and reading its end (exit code, or its own words on why it stopped reading).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/error.h"
#include "morvix/media/encoder.h"

// Declared ahead in its own module's namespace: the runner's class, defined in morvix/process.h.
namespace morvix::process {
class Child;
}

namespace morvix::media {

// A fragmented MP4: every fragment is whole on disk, so a crash leaves a readable file.
inline constexpr std::string_view kFragmentedMovflags = "+frag_keyframe+empty_moov+default_base_moof";

// How long a discarded encoder may take to complete its file after its input closed.
inline constexpr std::chrono::seconds kDiscardGrace{10};

// The codec arguments of `kind` at `bitrate`; libx264 runs at `x264_preset`. A `rate_cap` (bit/s,
// 0 for none) below the peak rate becomes the peak and the one-second buffer.
void append_codec_args(std::vector<std::string>& argv, EncoderKind kind, uint32_t bitrate,
                       std::string_view x264_preset, uint32_t rate_cap = 0);

// Starts ffmpeg with the arguments `argv_of` makes of `args` (its output made absolute), in the
// output's folder, standard input a pipe, standard error drained from the start.
Result<std::unique_ptr<process::Child>> start_encoder_child(
    const std::filesystem::path& ffmpeg, EncoderArgs args,
    std::vector<std::string> (*argv_of)(const EncoderArgs&), bool die_with_parent = true);

// Waits up to `grace` for the child to end by itself.
void reap_within(process::Child& child, std::chrono::steady_clock::duration grace);

// A write that failed because ffmpeg stopped reading: "写帧到 ffmpeg 失败", caused by what ffmpeg
// said (a full disk's "No space left on device"), above the system's error.
Error encoder_write_failure(process::Child& child, Error system);

// Closes the input and waits for ffmpeg; a non-zero exit carries its trimmed standard error.
Status close_and_wait(process::Child& child);

}  // namespace morvix::media
