#include "commands/dispatcher.h"

namespace morvix::commands {

void register_project_commands(Dispatcher&) {}

}  // namespace morvix::commands
