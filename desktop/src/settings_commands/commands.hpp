// The general settings commands, launch at login and resetting this device.
#pragma once

#include "app/command.hpp"

namespace tolvarine_desktop::settings_commands {

app::CommandList commands();

}  // namespace tolvarine_desktop::settings_commands
