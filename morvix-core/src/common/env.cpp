/*
 * Reads environment variables and counts the processors this process may run on.
 */
#include "morvix/common/env.h"

#include <sched.h>

#include <cstdlib>

namespace morvix {

// A variable that is set but empty gives an empty string, not nullopt.
std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// Zero means that the count could not be determined.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

}  // namespace morvix
