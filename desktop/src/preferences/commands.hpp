// The general settings commands, launch at login and resetting this device.
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::preferences {

command::CommandList commands();

}  // namespace tolvarine_desktop::preferences
