// The diagnostics room's commands: "diagnostics" (`collect_diagnostics`), "support_health"
// (`support_health`) and "open_log_folder", which shows the log to the user. The first two read
// across the whole device, so they take the whole state, and block on the keychain: they run on
// a command worker like every command, never on the UI thread.
#pragma once

#include "command/app_handle.hpp"
#include "command/cmd_error.hpp"
#include "command/command.hpp"
#include "diagnostics/support/health.hpp"
#include "diagnostics/support/snapshot.hpp"
#include "settings/app_paths.hpp"

namespace tolvarine_desktop::diagnostics {

using command::CmdResult;

inline constexpr std::string_view kNoLogFolder = "This computer has no log folder.";

// Shows "tolvarine.log" selected in the file manager; before the first line is written, the log
// folder itself. Fails with the opener's error, or `kNoLogFolder` when the platform names none.
CmdResult<void> open_log_folder(const settings::AppPaths& paths, command::AppHandle& app);

command::CommandList commands();

}  // namespace tolvarine_desktop::diagnostics
