// The process environment.
#pragma once

#include <optional>
#include <string>

// The root namespace, not morvix::common: every module uses these names unqualified.
namespace morvix {

// The variable's value when set (also when empty).
std::optional<std::string> env_var(const char* name);
// True when the variable is present, whatever its value.
bool env_present(const char* name);
// The processors this process may run on (its affinity mask), 0 when that cannot be read.
unsigned usable_processors();

}  // namespace morvix
