// libFuzzer target for the JSON reader and the take documents read from files. Any input must end
// in a value or an error: no crash, no hang, no sanitizer report. A document that reads must write
// and read back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "morvix/json/reader.h"
#include "morvix/json/records.h"
#include "morvix/json/writer.h"
#include "morvix/timeline/camera_meta.h"
#include "morvix/timeline/doc_records.h"
#include "morvix/timeline/edits.h"
#include "morvix/timeline/events.h"
#include "morvix/timeline/subtitles.h"

using namespace morvix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto doc = timeline::read_events_doc(text)) {
    auto back = timeline::read_events_doc(timeline::write_events_doc(*doc));
    if (!back || !(*back == *doc)) std::abort();
    auto compact = timeline::read_events_doc(timeline::write_events_doc_compact(*doc));
    if (!compact || !(*compact == *doc)) std::abort();
  } else if (doc.error().message().find(" at line ") == std::string::npos) {
    std::abort();  // every text-mode error carries its position
  }

  if (auto meta = json::read_text<timeline::CameraMeta>(text)) {
    auto back = json::read_text<timeline::CameraMeta>(timeline::camera_meta_text(*meta));
    if (!back || !(*back == *meta)) std::abort();
    (void)meta->cam_time(1.5);
  }

  if (auto tree = json::parse_value(text)) {
    const std::string compact = json::to_compact(*tree);
    if (!json::parse_value(compact)) std::abort();
    if (auto slices = timeline::read_slices(*tree)) {
      (void)timeline::edits_doc_text(*slices, "split");
      (void)timeline::map_cues_to_output({}, *slices, 60.0);
    }
    (void)json::read_value<timeline::EventsDoc>(*tree);
    // A look is always within the inspector's ranges and writes back to itself.
    const timeline::Look lenient = timeline::read_look_lenient(*tree);
    if (auto look = timeline::read_look(*tree)) {
      if (!(*look == lenient)) std::abort();
      if (look->padding < 0 || look->padding > timeline::kMaxLookPadding || look->radius < 0 ||
          look->radius > timeline::kMaxLookRadius ||
          (look->shadow && (*look->shadow < 0 || *look->shadow > 1)))
        std::abort();
      json::JsonWriter w;
      timeline::write_look(w, *look);
      auto again = json::parse_value(w.take());
      if (!again) std::abort();
      auto back = timeline::read_look(*again);
      if (!back || !(*back == *look)) std::abort();
    }
  }

  const auto cues = timeline::parse_srt(text);
  for (const auto& c : cues) {
    if (!(c.start < c.end) || c.text.empty()) std::abort();
  }
  (void)timeline::map_cues_to_output(cues, {}, 3600.0);
  return 0;
}
