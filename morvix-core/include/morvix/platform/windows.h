// Top-level windows, the pointer and screen grabs: what the lists, the recording targets, the
// input sampler and the stills need of the window system.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvix/error.h"

namespace morvix::platform {

using WindowId = uint64_t;

// A window's outer rectangle on the desktop, frame included: the area a capture of it grabs.
struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;  // may be 0 or negative as the system reports it; callers clamp
  int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// What the lists read of one window, all read together.
struct WindowFacts {
  WindowId id = 0;
  Result<std::string> title = std::string();  // as title()
  std::optional<uint32_t> pid;                // as process_id()
  Result<bool> minimized = false;             // as is_minimized()
  Result<Rect> rect = Rect{};                 // as rect()
};

class WindowProvider {
 public:
  virtual ~WindowProvider() = default;
  // The top-level application windows, topmost first; an error when they cannot be enumerated.
  // Only windows that are shown (mapped or minimised) and are not tool windows are listed.
  virtual Result<std::vector<WindowId>> enumerate() = 0;
  // The windows enumerate() lists, in its order, each with its facts: one pass over the
  // system for all of them rather than a question per window.
  virtual Result<std::vector<WindowFacts>> describe_windows() = 0;
  // The title as UTF-8 (untrimmed); an error when it cannot be decoded.
  virtual Result<std::string> title(WindowId w) = 0;
  virtual bool is_visible(WindowId w) = 0;
  virtual bool is_tool_window(WindowId w) = 0;
  // The owning process, when the system tells it.
  virtual std::optional<uint32_t> process_id(WindowId w) = 0;
  virtual Result<Rect> rect(WindowId w) = 0;
  // The client area on the desktop, without the frame: the picture a capture of the window shows.
  virtual Result<Rect> client_rect(WindowId w) = 0;
  virtual Result<bool> is_minimized(WindowId w) = 0;
  // The file name of the process image; empty when it cannot be read.
  virtual std::string process_exe_name(uint32_t pid) = 0;
  virtual uint32_t own_process_id() = 0;
};

// The X server's client windows (EWMH under a window manager, WM_STATE without one) through a
// connection of its own; use it on one thread.
std::unique_ptr<WindowProvider> make_x11_window_provider();

// The image name of a process from /proc/PID/exe; empty when it cannot be read.
std::string proc_exe_name(uint32_t pid);

// ---- the pointer ----

struct PointerState {
  int32_t x = 0;  // desktop pixels; (0, 0) when the read failed
  int32_t y = 0;
  uint8_t buttons = 0;  // bit 0 left, bit 1 right, bit 2 middle
  bool ok = false;
  // For a reader that follows a window: the window's top-left corner on the desktop at this
  // reading, so that a window moved during a take keeps its clicks where they were made on it.
  std::optional<std::pair<int32_t, int32_t>> origin;
};

class PointerReader {
 public:
  virtual ~PointerReader() = default;
  virtual PointerState read() = 0;
};

// XQueryPointer on a connection of its own, which belongs to the thread that reads it. With
// `follow`, each reading also gives that window's origin (from the same request); once the
// window is gone the last origin it had stands.
Result<std::unique_ptr<PointerReader>> make_x11_pointer_reader(std::optional<WindowId> follow = std::nullopt);

// ---- grabs ----

// 32-bit pixels B, G, R, X in memory (masks ff0000, ff00, ff), rows top to bottom, no padding.
struct BgraImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

enum class GrabError {
  no_display,   // no connection to the server
  read_failed,  // the server refused the read or its layout is not BGRA
  too_large,    // the size cannot be held in memory
};

// Grabs on one connection of their own, for a caller that takes several; use it on one thread.
class StillGrabber {
 public:
  virtual ~StillGrabber() = default;
  // The desktop rectangle; the part outside the screen is black.
  virtual std::expected<BgraImage, GrabError> root_rect(int32_t x, int32_t y, uint32_t width,
                                                        uint32_t height) = 0;
  // The window's own pixels with its frame, covered parts included (Composite).
  virtual std::expected<BgraImage, GrabError> window(WindowId w) = 0;
  // The area window() returns: the frame-inclusive rectangle of a client window.
  virtual Result<Rect> window_rect(WindowId w) = 0;
};

// Fails when the X server cannot be reached.
Result<std::unique_ptr<StillGrabber>> make_x11_still_grabber();

// One grab on a connection opened for it.
std::expected<BgraImage, GrabError> grab_root_rect(int32_t x, int32_t y, uint32_t width, uint32_t height);
std::expected<BgraImage, GrabError> grab_window(WindowId w);

}  // namespace morvix::platform
