// The take's subtitles (capture.srt): SubRip reading, and the mapping of cues through the edit
// slices onto the output time line for burn-in.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/error.h"
#include "morvix/timeline/edit_slice.h"

namespace morvix::timeline {

struct SubtitleCue {
  std::string text;  // lines joined by "\n"; never empty, trimmed
  double start = 0.0;
  double end = 0.0;
  bool operator==(const SubtitleCue&) const = default;
};

// A cue must meet a slice this long to give a piece, and a piece must last this long on output.
inline constexpr double kMinCueOverlap = 0.05;
inline constexpr double kMinPieceLength = 0.2;

// Reads a UTF-8 SubRip file. Error: "读取字幕失败：{path}" with the read error (or the UTF-8 fault)
// as its cause.
Result<std::vector<SubtitleCue>> read_srt(const std::filesystem::path& path);
// The cues of a SubRip text in file order; malformed blocks are skipped. Never fails.
std::vector<SubtitleCue> parse_srt(std::string_view text);
// "HH:MM:SS,mmm" (or with a full stop) in seconds; each of the three parts a plain decimal number,
// further parts ignored. Nothing for any other text, and for a time that is not finite.
std::optional<double> parse_srt_time(std::string_view text);
// The cues on the output time line: one piece per slice a cue meets for at least 0.05 s that lasts
// at least 0.2 s after the slice's speed, sorted by start (stable).
std::vector<SubtitleCue> map_cues_to_output(std::span<const SubtitleCue> cues,
                                            std::span<const EditSlice> slices, double duration);
// A SubRip text of `cues` numbered from 1, times to the millisecond ("HH:MM:SS,mmm", negative
// times as 0); blank lines inside a cue, which would end it early, are left out.
std::string format_srt(std::span<const SubtitleCue> cues);
// The read_subtitles answer for a take: a compact array of {start, end, text}, or null when the
// subtitle file is missing, unreadable, not UTF-8 or holds no cue.
std::string read_subtitles(const std::filesystem::path& source);

inline constexpr std::string_view kReadSrtFailed = "读取字幕失败：";

}  // namespace morvix::timeline
