// What the command bodies need of a take's documents, in one place.
#pragma once

#include <optional>
#include <string_view>

namespace morvix::commands {

// The time of the last cursor sample of an events document; nothing when the bytes are not a
// valid events document or it has no sample.
std::optional<double> last_sample_time(std::string_view events_bytes);

}  // namespace morvix::commands
