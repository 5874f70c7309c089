// The record target a page sends with start_record: any JSON ends in a target or an error, read
// alike from the tree and from a second parse of it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "morvix/capture/targets.h"
#include "morvix/json/reader.h"
#include "morvix/json/writer.h"

using namespace morvix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = json::parse_value(text);
  if (!tree) return 0;
  const auto target = capture::read_record_target(*tree);
  const auto again = json::parse_value(json::to_compact(*tree));
  if (!again) std::abort();
  const auto target_again = capture::read_record_target(*again);
  if (target.has_value() != target_again.has_value() || (target && !(*target == *target_again))) std::abort();
  return 0;
}
