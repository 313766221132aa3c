/*
 * Registers each of the six command groups with the dispatcher, one call per group.
 */
#include "core/commands.h"

namespace core {

void install_commands(Dispatcher& d) {
  register_settings_commands(d);
  register_folder_commands(d);
  register_gamecfg_commands(d);
  register_selfupdate_commands(d);
  register_job_commands(d);
  register_status_commands(d);
}

}  // namespace core
