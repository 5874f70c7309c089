// The central command table: one line per subsystem. A subsystem that is not built yet has no
// line, so its commands are simply unknown.
#include "commands/dispatcher.h"

namespace morvix::commands {

void register_take_commands(Dispatcher& d);
void register_project_commands(Dispatcher& d);
void register_desktop_commands(Dispatcher& d);
void register_record_commands(Dispatcher& d);
void register_export_commands(Dispatcher& d);
void register_whisper_commands(Dispatcher& d);
void register_update_commands(Dispatcher& d);
void register_folder_commands(Dispatcher& d);
void register_picker_commands(Dispatcher& d);

void register_all_commands(Dispatcher& d) {
  register_take_commands(d);
  register_project_commands(d);
  register_desktop_commands(d);
  register_record_commands(d);
  register_export_commands(d);
  register_whisper_commands(d);
  register_update_commands(d);
  register_folder_commands(d);
  register_picker_commands(d);
}

}  // namespace morvix::commands
