// SubRip reading and the mapping of cues onto the output time line.
#include "morvix/timeline/subtitles.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "morvix/common/files.h"
#include "morvix/common/text.h"
#include "morvix/json/reader.h"
#include "morvix/json/writer.h"
#include "morvix/timeline/slices.h"
#include "morvix/timeline/take_folder.h"

namespace morvix::timeline {

namespace {

// Plain ASCII comparison: no locale is involved, and a negative char from a UTF-8 byte is simply
// not a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number and nothing else: sign, digits with an optional fraction (either side of the
// point may be empty, not both), optional exponent. "inf", "nan", blanks and hex are refused.
std::optional<double> parse_decimal(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  bool negative = false;
  // std::from_chars accepts no leading plus, so the sign is taken off here and the conversion
  // starts at body.
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t body = i;
  size_t digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++digits;
  }
  // Refuses an empty text, a lone sign and a lone point, while "5." and ".5" pass.
  if (digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  double v = 0.0;
  const auto r = std::from_chars(s.data() + body, s.data() + n, v);
  // std::from_chars gives the same code for too large and too small and leaves v unchanged, so a
  // second parse has to supply the value.
  if (r.ec == std::errc::result_out_of_range) {
    // Tiny magnitudes read as zero; huge ones fail below as not finite.
    const auto d = json::parse_float_text(s.substr(body));
    if (!d) return std::nullopt;
    v = *d;
  } else if (r.ec != std::errc() || r.ptr != s.data() + n) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace

// Reads hours, minutes and seconds separated by colons, with a comma or a point before the
// fraction: "00:01:02,500" gives 0 + 60 + 2.5 = 62.5. Minutes and seconds are not held below 60,
// so "0:90:00" gives 5400.
std::optional<double> parse_srt_time(std::string_view text) {
  std::string t(text);
  std::replace(t.begin(), t.end(), ',', '.');
  std::string_view parts[3];
  size_t found = 0;
  size_t start = 0;
  const std::string_view sv(t);
  while (found < 3) {
    const size_t colon = sv.find(':', start);
    parts[found++] =
        sv.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (found < 3) return std::nullopt;
  double v[3];
  for (int i = 0; i < 3; ++i) {
    const auto d = parse_decimal(parts[i]);
    if (!d) return std::nullopt;
    v[i] = *d;
  }
  const double seconds = v[0] * 3600.0 + v[1] * 60.0 + v[2];
  // Huge hours overflow to infinity; such a time cannot be shown, so the cue is dropped.
  if (!std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

// Splits the text into blocks at empty lines and takes at most one cue from each. A block without
// a usable timing line or text is skipped, so one bad cue does not cost the others. Cues keep the
// order of the file.
std::vector<SubtitleCue> parse_srt(std::string_view input) {
  while (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);
  std::string text;
  text.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    // Turns CRLF into LF so that the search for two newlines also finds empty lines in such files.
    // A lone carriage return is kept.
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text += input[i];
  }
  std::vector<SubtitleCue> cues;
  const std::string_view all(text);
  size_t block_start = 0;
  while (block_start <= all.size()) {
    const size_t sep = all.find("\n\n", block_start);
    const std::string_view block =
        all.substr(block_start, sep == std::string_view::npos ? std::string_view::npos : sep - block_start);
    // The last block moves the start past the end of the text, which stops the loop. For "a\n\nb",
    // of size 4, the blocks start at 0 and 3, and then the start becomes 5.
    block_start = sep == std::string_view::npos ? all.size() + 1 : sep + 2;

    std::vector<std::string_view> lines;
    for (std::string_view line : split_lines(block)) {
      line = trim_unicode(line);
      if (!line.empty()) lines.push_back(line);
    }
    // Lines above the timing, normally the cue number, are ignored, so a missing or wrong number
    // does no harm.
    size_t timing = 0;
    while (timing < lines.size() && lines[timing].find("-->") == std::string_view::npos) ++timing;
    if (timing == lines.size()) continue;
    const std::string_view tl = lines[timing];
    const size_t arrow = tl.find("-->");
    const std::string_view start_text = trim_unicode(tl.substr(0, arrow));
    std::string_view rest = tl.substr(arrow + 3);
    if (const size_t next = rest.find("-->"); next != std::string_view::npos) rest = rest.substr(0, next);
    std::string_view end_text = trim_unicode(rest);
    // Anything after the first space, such as position settings, is not part of the end time.
    if (const size_t blank = end_text.find(' '); blank != std::string_view::npos)
      end_text = end_text.substr(0, blank);
    const auto start = parse_srt_time(start_text);
    const auto end = parse_srt_time(end_text);
    if (!start || !end) continue;
    std::string joined;
    for (size_t i = timing + 1; i < lines.size(); ++i) {
      if (!joined.empty()) joined += '\n';
      joined += lines[i];
    }
    const std::string_view body = trim_unicode(joined);
    // Drops cues of zero or negative length as well as those without text.
    if (!(*start < *end) || body.empty()) continue;
    cues.push_back(SubtitleCue{std::string(body), *start, *end});
  }
  return cues;
}

// Fails for the whole file on an unreadable path or invalid UTF-8, whereas malformed cues are
// silently left out by parse_srt.
Result<std::vector<SubtitleCue>> read_srt(const std::filesystem::path& path) {
  const auto bytes = MORVIX_TRY_CTX(read_file(path), std::string(kReadSrtFailed) + path.string());
  if (!is_valid_utf8(bytes)) {
    return fail(std::string(kReadSrtFailed) + path.string(), Error("stream did not contain valid UTF-8"));
  }
  return parse_srt(bytes);
}

namespace {

// Total order of doubles (negative NaN < -inf < ... < -0 < +0 < ... < inf < NaN).
int64_t total_order_key(double d) {
  // A negative double has its lower 63 bits flipped, so that a larger magnitude gives a smaller
  // key. For -0.0 the key is -1, just below the 0 of +0.0.
  const int64_t bits = std::bit_cast<int64_t>(d);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

}  // namespace

// Cuts each cue at the slice borders and moves the pieces to output time. A cue that spans several
// slices yields a piece in each, and one that lies in removed footage yields none.
std::vector<SubtitleCue> map_cues_to_output(std::span<const SubtitleCue> cues,
                                            std::span<const EditSlice> slices, double duration) {
  const std::vector<timeline::MappedSlice> mapped = timeline::normalize_slices(slices, duration);
  std::vector<SubtitleCue> out;
  for (const SubtitleCue& cue : cues) {
    for (const timeline::MappedSlice& s : mapped) {
      // fmax/fmin and negated comparisons: a NaN anywhere yields no piece rather than a NaN time.
      const double a = std::fmax(cue.start, s.start);
      const double b = std::fmin(cue.end, s.end);
      if (!(b - a >= kMinCueOverlap)) continue;
      // With a slice from 10 to 20 at speed 2 that begins at output time 5, a cue from 12 to 16
      // runs from 5 + 2/2 = 6 to 5 + 6/2 = 8. The division relies on normalize_slices having
      // clamped the speed.
      const double from = s.out_start + (a - s.start) / s.speed;
      const double to = s.out_start + (b - s.start) / s.speed;
      // Checked again in output time, because a fast slice shortens the piece: 1 second at speed 4
      // lasts only 0.25.
      if (!(to - from >= kMinPieceLength)) continue;
      out.push_back(SubtitleCue{cue.text, from, to});
    }
  }
  // Pieces were added cue by cue, which need not be output order. Equal starts keep the order of
  // their cues.
  std::stable_sort(out.begin(), out.end(), [](const SubtitleCue& x, const SubtitleCue& y) {
    return total_order_key(x.start) < total_order_key(y.start);
  });
  return out;
}

namespace {

std::string srt_time(double seconds) {
  // Rounded to whole milliseconds before the split, so 59.9996 carries over to 00:01:00,000.
  // Negative and NaN times become zero.
  const double ms = std::round(std::fmax(seconds, 0.0) * 1000.0);
  // Past a hundred thousand hours a cue is no cue: it stays at the last stamp SubRip can write.
  const uint64_t t = ms < 359'999'999'999.0 ? static_cast<uint64_t>(ms) : 359'999'999'999;
  char out[32];
  std::snprintf(out, sizeof out, "%02llu:%02llu:%02llu,%03llu",
                static_cast<unsigned long long>(t / 3'600'000),
                static_cast<unsigned long long>(t / 60'000 % 60),
                static_cast<unsigned long long>(t / 1000 % 60), static_cast<unsigned long long>(t % 1000));
  return out;
}

}  // namespace

// Writes numbered blocks that parse_srt can split again. Blank lines inside a cue are removed,
// since an empty line would end its block early.
std::string format_srt(std::span<const SubtitleCue> cues) {
  std::string out;
  uint64_t n = 0;
  for (const SubtitleCue& c : cues) {
    std::string text;
    for (std::string_view rest = c.text; !rest.empty();) {
      const size_t nl = rest.find('\n');
      const std::string_view line = trim_unicode(rest.substr(0, nl));
      if (!line.empty()) {
        if (!text.empty()) text += '\n';
        text += line;
      }
      // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and
      // loop forever.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // Skipped before the counter moves, so the written numbers have no gaps.
    if (text.empty()) continue;
    out += std::to_string(++n) + "\n" + srt_time(c.start) + " --> " + srt_time(c.end) + "\n" + text + "\n\n";
  }
  return out;
}

// Answers with a JSON array, or with null when the file is unreadable, is not UTF-8 or holds no
// usable cue.
std::string read_subtitles(const std::filesystem::path& source) {
  auto bytes = read_file(take::srt_path(source));
  if (!bytes || !is_valid_utf8(*bytes)) return "null";
  const std::vector<SubtitleCue> cues = parse_srt(*bytes);
  if (cues.empty()) return "null";
  json::JsonWriter w(json::Layout::compact);
  w.begin_array();
  for (const SubtitleCue& c : cues) {
    w.begin_object();
    w.member("start", c.start);
    w.member("end", c.end);
    w.member("text", c.text);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace morvix::timeline
