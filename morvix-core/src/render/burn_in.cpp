/*
 * Turns timed subtitle cues into the text of an ASS script sized for one canvas.
 * build_ass_subtitles writes the header, a single style and then one event per cue, in the order
 * given, passing times through ass_time and text through ass_escape. Nothing is shared between
 * calls, and an empty cue list still yields a complete header.
 */
#include "morvix/render/burn_in.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace morvix::render {
namespace {

constexpr double kMaxTime = 1e12;

// Shortest text that reads back as the same value, never with an exponent (39, 2.925, 1.8).
std::string number_text(double v) {
  // In fixed notation the largest double takes 309 digits and the tiniest about 326 characters, so
  // every finite value fits and the error code goes unread.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string int_text(int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string two_digits(int64_t v) {
  std::string s = int_text(v);
  if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
  return s;
}

}  // namespace

// Only the centiseconds are rounded, the other fields are floored, so a carry may have to ripple
// upwards: 3599.996 splits into 0, 59, 59 and 100, and comes out as 1:00:00.00. NaN is caught
// before the clamp, which would let it through to the integer casts.
std::string ass_time(double seconds) {
  // Capped far beyond any take so that an unbounded end still converts to whole numbers.
  const double l = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, kMaxTime);
  int64_t h = static_cast<int64_t>(std::floor(l / 3600.0));
  int64_t m = static_cast<int64_t>(std::floor(std::fmod(l, 3600.0) / 60.0));
  int64_t s = static_cast<int64_t>(std::floor(std::fmod(l, 60.0)));
  int64_t cc = static_cast<int64_t>(std::round((l - std::floor(l)) * 100.0));
  if (cc >= 100) {
    cc = 0;
    if (++s == 60) {
      s = 0;
      if (++m == 60) {
        m = 0;
        ++h;
      }
    }
  }
  std::string out = int_text(h);
  out += ':';
  out += two_digits(m);
  out += ':';
  out += two_digits(s);
  out += '.';
  out += two_digits(cc);
  return out;
}

std::string ass_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out += "\xEF\xBC\xBC";
        break;  // U+FF3C
      case '{':
        out += "\xEF\xBD\x9B";
        break;  // U+FF5B
      case '}':
        out += "\xEF\xBD\x9D";
        break;  // U+FF5D
      case '\n':
        out += "\\N";
        break;
      // The script reader ends a line at a carriage return as well: left in, it would let the rest
      // of a cue's text stand as a script line of its own (a new style or event).
      case '\r':
        // A CR LF pair counts as one break, so its LF is skipped here.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "\\N";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string build_ass_subtitles(std::span<const timeline::SubtitleCue> cues, uint32_t width,
                                uint32_t height) {
  const double w = width, h = height;
  // At a height of 1080 this gives 38.88, rounded to 39, hence an outline of 2.925 and a shadow of
  // 1.755. The floors keep text legible on small canvases.
  const double font = std::max(std::round(0.036 * h), 16.0);
  const double outline = std::max(0.075 * font, 1.8);
  const double shadow = std::max(0.045 * font, 1.0);
  const auto side = static_cast<int32_t>(std::round(0.06 * w));
  const auto vertical = static_cast<int32_t>(std::round(0.052 * h));

  std::string out;
  out += "[Script Info]\n";
  out += "ScriptType: v4.00+\n";
  // With the script resolution equal to the canvas, the sizes and margins computed above are in
  // canvas pixels.
  out += "PlayResX: " + int_text(width) + "\n";
  out += "PlayResY: " + int_text(height) + "\n";
  out += "WrapStyle: 2\n";
  out += "ScaledBorderAndShadow: yes\n";
  out += "\n";
  out += "[V4+ Styles]\n";
  out +=
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
      "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
      "Alignment, MarginL, MarginR, MarginV, Encoding\n";
  // Values must follow the order of the Format line above.
  out += "Style: Sub,Microsoft YaHei," + number_text(font) +
         ",&H00FFFFFF,&H00FFFFFF,&H00101010,&H96000000,-1,0,0,0,100,100,0,0,1," + number_text(outline) + "," +
         number_text(shadow) + ",2," + int_text(side) + "," + int_text(side) + "," + int_text(vertical) +
         ",1\n";
  out += "\n";
  out += "[Events]\n";
  out += "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (const auto& cue : cues) {
    // Text is the last field, so commas in a cue need no escaping. Zero margins fall back to the
    // style's.
    out += "Dialogue: 0," + ass_time(cue.start) + "," + ass_time(cue.end) + ",Sub,,0,0,0,," +
           ass_escape(cue.text) + "\n";
  }
  return out;
}

}  // namespace morvix::render
