// The five update commands of the Settings tab: looking for an update by hand ("Check now",
// which stamps and remembers what it found), installing one at once ("Update now"), asking
// the host without remembering, and the two settings the scheduler reads at its next tick.
// The check commands block for the network (a worker's task); the setting commands are short.
// An updater failure is an internal error carrying the updater's text; a failed save keeps
// the new value for this run and answers the save's error.
#pragma once

#include <optional>
#include <string>

#include "command/cmd_error.hpp"
#include "command/command.hpp"
#include "settings/settings_store.hpp"
#include "updates/service.hpp"

namespace tolvarine_desktop::updates {

using command::CmdResult;

// The version found (after which the application restarts), or none when it is current.
CmdResult<std::optional<std::string>> check_for_update(UpdatesService& updates);
// What the host offers now; nothing is stored.
CmdResult<std::optional<std::string>> update_available(UpdatesService& updates);
// As a scheduled check, without notice or install; errors under "update_available".
CmdResult<std::optional<std::string>> check_updates_now(UpdatesService& updates);
CmdResult<void> set_update_frequency(settings::SettingsStore& settings,
                                     const std::string& frequency);
CmdResult<void> set_auto_update(settings::SettingsStore& settings, bool enabled);

command::CommandList commands();

}  // namespace tolvarine_desktop::updates
