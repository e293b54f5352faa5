// Where received files go, how incoming offers are answered and when transfers with other
// people may leave the relay: the commands that change those settings. Each commits the
// settings (memory follows the file: nothing changes unless the save succeeds); the readers
// take the value afresh where it acts. Synchronous, on the thread that delivers the call, but
// `set_save_dir`, which waits for the user in the folder chooser.
#pragma once

#include <optional>
#include <string>

#include "base/json_fwd.hpp"
#include "command/app_handle.hpp"
#include "command/cmd_error.hpp"
#include "settings/settings_store.hpp"

namespace tolvarine_desktop::transfers {

using command::CmdResult;

// "set_save_dir": the chosen folder, or null when the chooser was cancelled.
CmdResult<std::optional<std::string>> set_save_dir(settings::SettingsStore& settings,
                                                   command::AppHandle& app);
// "set_download_dir": the path as given, unchecked; none clears it (the downloads folder).
CmdResult<void> set_download_dir(settings::SettingsStore& settings,
                                 std::optional<std::string> path);
CmdResult<void> set_auto_save_received(settings::SettingsStore& settings, bool enabled);
// "set_receiving_mode": one of the three names exactly; anything else is an invalid argument.
CmdResult<void> set_receiving_mode(settings::SettingsStore& settings,
                                   const tolvarine_core::base::Json& mode);

// {"mode": <privacy mode>, "perContact": {<address>: <override>, ...}}.
tolvarine_core::base::Json filesend_get_privacy(settings::SettingsStore& settings);
// The mode and the whole map of overrides, names exact; "bad mode" or "bad override" (nothing
// changed) for any other text.
CmdResult<void> filesend_set_privacy(settings::SettingsStore& settings, const std::string& mode,
                                     const tolvarine_core::base::Json& per_contact);

}  // namespace tolvarine_desktop::transfers
