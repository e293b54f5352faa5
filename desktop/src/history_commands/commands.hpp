// The commands of the clipboard history.
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::history_commands {

command::CommandList commands();

}  // namespace tolvarine_desktop::history_commands
