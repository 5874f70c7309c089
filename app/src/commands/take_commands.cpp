#include "commands/dispatcher.h"

namespace morvix::commands {

void register_take_commands(Dispatcher&) {}

}  // namespace morvix::commands
