// The tree type of JSON values: nlohmann's ordered_json, only the container for page arguments and
// answers built as a tree. Its dump() is not shortest-round-trip and its parser's texts differ, so
// text in and out goes through json/writer.h and json/reader.h.
#pragma once

#include <nlohmann/json.hpp>

namespace morvix::json {

using Value = nlohmann::ordered_json;

}  // namespace morvix::json
