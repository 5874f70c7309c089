// The events document of a take (capture.events.json): what the input sampler saw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/error.h"

namespace morvix::timeline {

struct FrameInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const FrameInfo&) const = default;
};

struct WindowInfo {
  int32_t left = 0;
  int32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const WindowInfo&) const = default;
};

struct CursorPoint {
  double t = 0.0;  // source seconds
  int32_t x = 0;   // frame pixels
  int32_t y = 0;
  bool operator==(const CursorPoint&) const = default;
};

struct ClickEvent {
  double t = 0.0;
  int32_t x = 0;
  int32_t y = 0;
  std::string button;  // "left", "right" or "middle"
  bool down = false;
  bool operator==(const ClickEvent&) const = default;
};

struct EventsDoc {
  uint32_t version = 1;
  uint32_t sample_hz = 120;
  FrameInfo frame;
  WindowInfo window;
  std::vector<CursorPoint> samples;
  std::vector<ClickEvent> clicks;
  bool operator==(const EventsDoc&) const = default;
};

}  // namespace morvix::timeline

// ---- the document as text (morvix-core/src/timeline/events_doc.cpp) ----

namespace morvix::timeline {

// The pretty form a finished take stores: two-space indent, members in declaration order, no
// final line break. Never fails; streams the lists without building a tree.
std::string write_events_doc(const EventsDoc& doc);
// The same document without any white space (the recovery's placeholder is stored this way).
std::string write_events_doc_compact(const EventsDoc& doc);
// The recovery's placeholder for a rebuilt video of width x height: version 1, 120 Hz, the window
// at 0,0 with the frame's size, no samples and no clicks.
EventsDoc events_placeholder(uint32_t width, uint32_t height);
// Reads a whole events document. Errors are the reader's texts followed by
// " at line {} column {}" ("missing field `clicks` at line 9 column 1"); no partial document.
Result<EventsDoc> read_events_doc(std::string_view bytes);

// Stores a document through a temporary file and a rename, so a crash or a full disk never leaves
// a half file under the final name. The error's message is the system's text; the caller puts its own
// words in front ("写入事件文件失败：{}").
Status store_events_doc(const std::filesystem::path& path, const EventsDoc& doc);
// The placeholder in its compact form, stored the same way.
Status store_events_placeholder(const std::filesystem::path& path, uint32_t width, uint32_t height);

// The take's length in seconds as the library names it: the time of its last cursor sample, 0
// without any.
double take_seconds(const EventsDoc& doc);

// The length kept beside the take (take::length_path): {"seconds": S}, stored like the events
// document. It is read only when it is at least as new as the events document and holds a finite
// length of 0 or more; otherwise nothing, and the caller reads the document.
struct TakeLength {
  double seconds = 0;
  bool operator==(const TakeLength&) const = default;
};
Status store_take_length(const std::filesystem::path& capture, double seconds);
std::optional<double> read_take_length(const std::filesystem::path& capture);

inline constexpr std::string_view kWriteEventsFailed = "写入事件文件失败：";
inline constexpr std::string_view kReadEventsFailed = "读取事件文件失败：";
inline constexpr std::string_view kParseEventsFailed = "解析事件文件失败：";

}  // namespace morvix::timeline
