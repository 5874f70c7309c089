/*
 * Digs one number out of raw events JSON, checking each level's type before reading it, so
 * malformed input gives nothing.
 */
#include "commands/take_docs.h"

#include <nlohmann/json.hpp>

namespace morvix::commands {

std::optional<double> last_sample_time(std::string_view events_bytes) {
  // With exceptions off, a parse error yields a discarded value, which is_object() then rejects.
  auto doc = nlohmann::json::parse(events_bytes, nullptr, false);
  if (!doc.is_object() || !doc.contains("samples") || !doc["samples"].is_array() || doc["samples"].empty())
    return std::nullopt;
  const auto& last = doc["samples"].back();
  if (last.is_object() && last.contains("t") && last["t"].is_number()) return last["t"].get<double>();
  return std::nullopt;
}

}  // namespace morvix::commands
