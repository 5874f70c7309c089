// The events document as text: the pretty form a take stores, the compact placeholder, the reader.
#include <sys/stat.h>

#include <cmath>

#include "morvix/common/files.h"
#include "morvix/json/records.h"
#include "morvix/json/writer.h"
#include "morvix/timeline/doc_records.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/take_folder.h"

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

double take_seconds(const EventsDoc& doc) { return doc.samples.empty() ? 0.0 : doc.samples.back().t; }

Status store_take_length(const std::filesystem::path& capture, double seconds) {
  return system_error_only(write_file_atomic(take::length_path(capture),
                                             json::to_text(TakeLength{seconds}, json::Layout::pretty)));
}

std::optional<double> read_take_length(const std::filesystem::path& capture) {
  struct stat kept, doc;
  const auto length = take::length_path(capture);
  if (::stat(length.c_str(), &kept) != 0 || ::stat(take::events_path(capture).c_str(), &doc) != 0) return {};
  // A document written after the length (a take rebuilt) is read again.
  const auto ns = [](const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  if (ns(kept.st_mtim) < ns(doc.st_mtim) || kept.st_size > 256) return {};
  auto bytes = read_file(length);
  if (!bytes) return {};
  auto read = json::read_text<TakeLength>(*bytes);
  if (!read || !std::isfinite(read->seconds) || read->seconds < 0) return {};
  return read->seconds;
}

Status store_events_placeholder(const std::filesystem::path& path, uint32_t width, uint32_t height) {
  return system_error_only(
      write_file_atomic(path, write_events_doc_compact(events_placeholder(width, height))));
}

}  // namespace morvix::timeline
