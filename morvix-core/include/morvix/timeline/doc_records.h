// How the take documents' records are read and written by json/. These are the only declarations
// of these records: a second, different one in another file would break the one-definition rule.
#pragma once

#include "morvix/json/records.h"
#include "morvix/timeline/camera_meta.h"
#include "morvix/timeline/edit_slice.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/look.h"

// In json's namespace, not timeline's: a specialisation of json::Record must be declared there.
namespace morvix::json {

template <>
struct Record<timeline::FrameInfo> {
  static constexpr std::string_view name = "FrameInfo";
  static constexpr auto members = std::make_tuple(member("width", &timeline::FrameInfo::width),
                                                  member("height", &timeline::FrameInfo::height));
};

template <>
struct Record<timeline::WindowInfo> {
  static constexpr std::string_view name = "WindowInfo";
  static constexpr auto members = std::make_tuple(
      member("left", &timeline::WindowInfo::left), member("top", &timeline::WindowInfo::top),
      member("width", &timeline::WindowInfo::width), member("height", &timeline::WindowInfo::height));
};

template <>
struct Record<timeline::CursorPoint> {
  static constexpr std::string_view name = "CursorPoint";
  static constexpr auto members =
      std::make_tuple(member("t", &timeline::CursorPoint::t), member("x", &timeline::CursorPoint::x),
                      member("y", &timeline::CursorPoint::y));
};

template <>
struct Record<timeline::ClickEvent> {
  static constexpr std::string_view name = "ClickEvent";
  static constexpr auto members =
      std::make_tuple(member("t", &timeline::ClickEvent::t), member("x", &timeline::ClickEvent::x),
                      member("y", &timeline::ClickEvent::y), member("button", &timeline::ClickEvent::button),
                      member("down", &timeline::ClickEvent::down));
};

template <>
struct Record<timeline::EventsDoc> {
  static constexpr std::string_view name = "EventsDoc";
  static constexpr auto members = std::make_tuple(
      member("version", &timeline::EventsDoc::version), member("sample_hz", &timeline::EventsDoc::sample_hz),
      member("frame", &timeline::EventsDoc::frame), member("window", &timeline::EventsDoc::window),
      member("samples", &timeline::EventsDoc::samples), member("clicks", &timeline::EventsDoc::clicks));
};

template <>
struct Record<timeline::TakeLength> {
  static constexpr std::string_view name = "TakeLength";
  static constexpr auto members = std::make_tuple(member("seconds", &timeline::TakeLength::seconds));
};

template <>
struct Record<timeline::CameraMeta> {
  static constexpr std::string_view name = "CameraMeta";
  static constexpr auto members = std::make_tuple(
      member("width", &timeline::CameraMeta::width), member("height", &timeline::CameraMeta::height),
      member("fps", &timeline::CameraMeta::fps), member("offset", &timeline::CameraMeta::offset),
      member("pauses", &timeline::CameraMeta::pauses));
};

// Read from page arguments and documents; written by the edits document in its own key order.
template <>
struct Record<timeline::EditSlice> {
  static constexpr std::string_view name = "EditSlice";
  static constexpr auto members =
      std::make_tuple(member("start", &timeline::EditSlice::start), member("end", &timeline::EditSlice::end),
                      member("speed", &timeline::EditSlice::speed));
};

// The look as a page argument (value mode only: nothing reads it from text).
template <>
struct Kind<timeline::Look> {
  static std::string expected() { return "struct Look"; }
  static Result<timeline::Look> read(const Value& v) { return timeline::read_look(v); }
  static void write(JsonWriter& w, const timeline::Look& v) { timeline::write_look(w, v); }
};

}  // namespace morvix::json
