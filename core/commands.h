#pragma once
// Registration of each group of the launcher's commands with the dispatcher.
#include "core/dispatcher.h"

namespace core {

void register_settings_commands(Dispatcher& d);    // settings_get, settings_set
void register_folder_commands(Dispatcher& d);      // disk_free, game_open_dir, game_open_logs
void register_gamecfg_commands(Dispatcher& d);     // graphics_get/set, orvalde_get/set
void register_selfupdate_commands(Dispatcher& d);  // self_update_check, self_update_install
void register_job_commands(Dispatcher& d);         // game_update, game_cancel, game_uninstall, game_play
void register_status_commands(Dispatcher& d);      // game_status

}  // namespace core
