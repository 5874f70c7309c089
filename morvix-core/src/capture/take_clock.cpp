// capture.clock.json: the time base of a take while it runs.
#include "morvix/capture/recording.h"
#include "morvix/common/files.h"
#include "morvix/json/reader.h"
#include "morvix/json/writer.h"
#include "morvix/timeline/take_folder.h"

namespace morvix::capture {

// Writes the object that load_take_clock reads back. The two must agree on key names and on the
// shape of a pause.
Status store_take_clock(const std::filesystem::path& output, const TakeClock& clock) {
  json::JsonWriter w(json::Layout::pretty);
  w.begin_object();
  w.key("first_qpc").value(clock.first_qpc);
  w.key("pauses").begin_array();
  // A pause is stored as a bare pair, so one pause of 5 and 9 becomes [[5, 9]].
  for (const auto& [p, r] : clock.pauses) w.begin_array().value(p).value(r).end_array();
  w.end_array();
  w.end_object();
  // Without sync the file is still replaced whole by a rename, but after a power loss the newest
  // state may be gone.
  return write_file_atomic(timeline::take::clock_path(output), w.take(), /*sync=*/false);
}

// All or nothing: an unreadable file, one above 1 MiB, a missing key or a single malformed pause
// gives nullopt, not a partly filled clock. Keys other than the two are ignored.
std::optional<TakeClock> load_take_clock(const std::filesystem::path& output) {
  auto bytes = read_file(timeline::take::clock_path(output), 1 << 20);
  if (!bytes) return std::nullopt;
  auto doc = json::parse_value(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto first = doc->find("first_qpc");
  auto pauses = doc->find("pauses");
  if (first == doc->end() || !first->is_number_unsigned() || pauses == doc->end() || !pauses->is_array())
    return std::nullopt;
  TakeClock clock;
  clock.first_qpc = first->get<uint64_t>();
  for (const auto& p : *pauses) {
    // The unsigned test turns away negative and fractional numbers before get<uint64_t> could
    // convert them.
    if (!p.is_array() || p.size() != 2 || !p[0].is_number_unsigned() || !p[1].is_number_unsigned())
      return std::nullopt;
    clock.pauses.emplace_back(p[0].get<uint64_t>(), p[1].get<uint64_t>());
  }
  return clock;
}

}  // namespace morvix::capture
