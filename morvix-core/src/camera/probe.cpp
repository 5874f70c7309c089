// Reading the camera video's frame rate, size and duration from ffmpeg's description of it.
#include <charconv>
#include <system_error>

#include "morvix/camera.h"

namespace morvix::camera {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text as a number, an optional leading "+" allowed.
std::optional<double> read_double(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> read_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_duration_field(std::string_view line) {
  const size_t at = line.find("Duration: ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view field = line.substr(at + 10);
  if (size_t comma = field.find(','); comma != std::string_view::npos) field = field.substr(0, comma);
  field = trim_unicode(field);
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t colon = field.find(':', pos);
    parts.push_back(
        field.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  double v[3];
  for (int i = 0; i < 3; ++i) v[i] = read_double(trim_unicode(parts[i])).value_or(0.0);
  return v[0] * 3600 + v[1] * 60 + v[2];
}

bool size_char(char c) { return (c >= '0' && c <= '9') || c == 'x' || c == '.'; }

std::optional<std::pair<uint32_t, uint32_t>> parse_size_token(std::string_view t) {
  while (!t.empty() && !size_char(t.front())) t.remove_prefix(1);
  while (!t.empty() && !size_char(t.back())) t.remove_suffix(1);
  const size_t x = t.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = read_u32(t.substr(0, x));
  auto h = read_u32(t.substr(x + 1));
  if (!w || !h || *w < 16 || *h < 16) return std::nullopt;
  return std::pair{*w, *h};
}

}  // namespace

ProbeInfo parse_camera_probe(std::string_view ffmpeg_text) {
  const std::string text = utf8_lossy(ffmpeg_text);
  ProbeInfo info;
  for (std::string_view line : split_lines(text)) {
    if (!info.duration) info.duration = parse_duration_field(line);
    if (line.find("Video:") == std::string_view::npos) continue;
    const auto toks = tokens(line);
    bool got_size = false;
    for (size_t i = 0; i < toks.size(); ++i) {
      if (auto size = parse_size_token(toks[i])) {
        info.size = size;
        got_size = true;
      }
      if (toks[i] == "fps" && i > 0) {
        if (auto fps = read_double(toks[i - 1]); fps && *fps >= 1.0 && *fps <= 240.0) info.fps = *fps;
      }
    }
    if (got_size) break;
  }
  return info;
}

}  // namespace morvix::camera
