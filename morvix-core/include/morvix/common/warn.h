// Warnings: one line to standard error.
#pragma once

#include <string_view>

// The root namespace, not morvix::common: every module uses these names unqualified.
namespace morvix {

// The start of every warning line outside the export.
inline constexpr std::string_view kWarningPrefix = "警告：";
// Writes `line` and a newline to standard error in one write. The line starts with
// kWarningPrefix, or "[export]" in the export.
void warn(std::string_view line);

}  // namespace morvix
