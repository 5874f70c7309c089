// The events document as text: the pretty form a take stores, the compact placeholder, the reader.
#include "morvix/common/files.h"
#include "morvix/json/records.h"
#include "morvix/json/writer.h"
#include "morvix/timeline/doc_records.h"
#include "morvix/timeline/events.h"

namespace morvix::timeline {

namespace {

std::string write_doc(const EventsDoc& doc, json::Layout layout) {
  json::JsonWriter w(layout);
  // About 70 bytes per pretty sample; one allocation for a one-hour take.
  w.reserve(256 + doc.samples.size() * 72 + doc.clicks.size() * 128);
  json::write_value(w, doc);
  return w.take();
}

// The system's own text ("No space left on device") from under the atomic write's steps.
Status system_error_only(Status st) {
  if (st) return st;
  const Error* e = &st.error();
  while (e->cause() != nullptr) e = e->cause();
  return fail(e->message());
}

}  // namespace

std::string write_events_doc(const EventsDoc& doc) { return write_doc(doc, json::Layout::pretty); }

std::string write_events_doc_compact(const EventsDoc& doc) { return write_doc(doc, json::Layout::compact); }

EventsDoc events_placeholder(uint32_t width, uint32_t height) {
  EventsDoc doc;
  doc.version = 1;
  doc.sample_hz = 120;
  doc.frame = FrameInfo{width, height};
  doc.window = WindowInfo{0, 0, width, height};
  return doc;
}

Result<EventsDoc> read_events_doc(std::string_view bytes) { return json::read_text<EventsDoc>(bytes); }

Status store_events_doc(const std::filesystem::path& path, const EventsDoc& doc) {
  return system_error_only(write_file_atomic(path, write_events_doc(doc)));
}

Status store_events_placeholder(const std::filesystem::path& path, uint32_t width, uint32_t height) {
  return system_error_only(
      write_file_atomic(path, write_events_doc_compact(events_placeholder(width, height))));
}

}  // namespace morvix::timeline
