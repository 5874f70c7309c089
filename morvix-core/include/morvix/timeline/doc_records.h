// How the take documents' records are read and written by json/. These are the only declarations
// of these records: a second, different one in another file would break the one-definition rule.
#pragma once

#include "morvix/json/records.h"
#include "morvix/timeline/camera_meta.h"
#include "morvix/timeline/edit_slice.h"
#include "morvix/timeline/events.h"

namespace morvix::json {

template <>
struct Record<FrameInfo> {
  static constexpr std::string_view name = "FrameInfo";
  static constexpr auto members =
      std::make_tuple(member("width", &FrameInfo::width), member("height", &FrameInfo::height));
};

template <>
struct Record<WindowInfo> {
  static constexpr std::string_view name = "WindowInfo";
  static constexpr auto members =
      std::make_tuple(member("left", &WindowInfo::left), member("top", &WindowInfo::top),
                      member("width", &WindowInfo::width), member("height", &WindowInfo::height));
};

template <>
struct Record<CursorPoint> {
  static constexpr std::string_view name = "CursorPoint";
  static constexpr auto members = std::make_tuple(member("t", &CursorPoint::t), member("x", &CursorPoint::x),
                                                  member("y", &CursorPoint::y));
};

template <>
struct Record<ClickEvent> {
  static constexpr std::string_view name = "ClickEvent";
  static constexpr auto members =
      std::make_tuple(member("t", &ClickEvent::t), member("x", &ClickEvent::x), member("y", &ClickEvent::y),
                      member("button", &ClickEvent::button), member("down", &ClickEvent::down));
};

template <>
struct Record<EventsDoc> {
  static constexpr std::string_view name = "EventsDoc";
  static constexpr auto members =
      std::make_tuple(member("version", &EventsDoc::version), member("sample_hz", &EventsDoc::sample_hz),
                      member("frame", &EventsDoc::frame), member("window", &EventsDoc::window),
                      member("samples", &EventsDoc::samples), member("clicks", &EventsDoc::clicks));
};

template <>
struct Record<CameraMeta> {
  static constexpr std::string_view name = "CameraMeta";
  static constexpr auto members =
      std::make_tuple(member("width", &CameraMeta::width), member("height", &CameraMeta::height),
                      member("fps", &CameraMeta::fps), member("offset", &CameraMeta::offset),
                      member("pauses", &CameraMeta::pauses));
};

// Read from page arguments and documents; written by the edits document in its own key order.
template <>
struct Record<EditSlice> {
  static constexpr std::string_view name = "EditSlice";
  static constexpr auto members = std::make_tuple(
      member("start", &EditSlice::start), member("end", &EditSlice::end), member("speed", &EditSlice::speed));
};

}  // namespace morvix::json
