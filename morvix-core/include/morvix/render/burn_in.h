// The burn-in subtitle script: the take's cues, already on the output time line, as an ASS script
// sized for one export canvas, for ffmpeg's "ass" filter.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "morvix/timeline/subtitles.h"

namespace morvix::render {

// The whole script text (UTF-8, LF line ends, one Dialogue line per cue in the order given). Cue
// texts are shown as text: backslashes and braces become their fullwidth forms so that no cue can
// carry override tags, and line feeds and carriage returns (at which the script reader also ends a
// line) become the script's own "\N" breaks, so no cue can add a script line. Never fails.
std::string build_ass_subtitles(std::span<const timeline::SubtitleCue> cues, uint32_t width, uint32_t height);

// "H:MM:SS.CC" for a cue time in seconds; negative and NaN times give 0:00:00.00.
std::string ass_time(double seconds);
// A cue text as Dialogue text; a carriage return (alone or before a line feed) is a break too.
std::string ass_escape(std::string_view text);

}  // namespace morvix::render
