// The events document of a take (capture.events.json): what the input sampler saw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvix/error.h"

namespace morvix {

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

}  // namespace morvix
