// What the sync loop refuses to capture, as the user sets it: the ignore patterns and what
// becomes of a clip a password manager marked as sensitive. Each change is saved first and then
// handed to the loop's shared record, so it applies from the next copied item on, with or
// without a running loop. Any thread except the UI thread (each saves config.json).
#pragma once

#include <string>
#include <vector>

#include "command/cmd_error.hpp"
#include "settings/app_config.hpp"
#include "settings/settings_store.hpp"
#include "sync_loop/ignore_patterns.hpp"

namespace tolvarine_desktop::clip_sync {

using command::CmdResult;
using tolvarine_core::Result;

// The refusal of a bad pattern: the user is shown the pattern they typed, while the detail,
// which is what gets logged and kept in the recent errors, never quotes it (a pattern is often
// the very secret it keeps off the clipboard). Context "command", internal, not retryable.
command::CmdError invalid_pattern_error(const sync_loop::InvalidPattern& invalid);

// "set_ignore_patterns" {"patterns"}: each entry trimmed, blank ones dropped, the rest compiled
// (the first bad one refuses the whole list, `invalid_pattern_error`, its place counted in the
// list as given), saved (context "set_ignore_patterns") and then handed to the loop. Any
// failure leaves the settings, the file and the loop's patterns as they were. Logs "ignore
// patterns updated (<n> active)".
CmdResult<void> set_ignore_patterns(settings::SettingsStore& settings,
                                    const std::vector<std::string>& patterns);

// Saves the mode (with `skip_sensitive` true exactly for "off"), then hands it to the loop. A
// failed save changes nothing and is returned as it is.
Result<void> apply_sensitive_mode(settings::SettingsStore& settings, settings::SensitiveMode mode);

// "set_skip_sensitive" {"enabled"}: "off" when true, "sync" when false. A failure is the save
// error's text (context "command"). Logs "skip_sensitive = <true|false>".
CmdResult<void> set_skip_sensitive(settings::SettingsStore& settings, bool enabled);

}  // namespace tolvarine_desktop::clip_sync
