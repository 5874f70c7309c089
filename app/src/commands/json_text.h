// The JSON texts that leave the command layer: answers, event payloads and the descriptions of
// values inside argument errors. One place, so every command speaks the same vocabulary.
#pragma once

#include <string>

#include "commands/app.h"

namespace morvix::commands {

// Compact JSON (no white space), our writer's number forms.
std::string write_compact(const Json& value);
// How the reader describes a found value: "null", "boolean `true`", "integer `5`",
// "floating point `10.5`", "string \"abc\"", "sequence", "map".
std::string describe_value(const Json& value);

}  // namespace morvix::commands
