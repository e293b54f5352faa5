// Switching the sync method (shared folder, WebDAV server, local network only): the steps of the
// sync service's switch (app::SyncService::switch_method and follow_mode_event, defined here),
// the command that asks for one and the methods' names as the user reads them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "command/cmd_error.hpp"
#include "sync_control/webdav_seal.hpp"

namespace tolvarine_desktop::sync_control {

// "Local network", "WebDAV server", else "Shared cloud or NAS folder".
std::string sync_mode_label(std::string_view mode);

// The command "set_sync_mode"; the root only for the switch's inputs (`sync_inputs`).
command::CmdResult<void> set_sync_mode(app::SyncService& sync, app::AppState& root,
                                       const std::string& mode,
                                       const std::optional<std::string>& webdav_url,
                                       const std::optional<std::string>& webdav_user,
                                       const std::optional<std::string>& webdav_pass,
                                       const std::optional<std::string>& sync_root);

}  // namespace tolvarine_desktop::sync_control
