// The commands of the clipboard sync loop.
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::loop_commands {

command::CommandList commands();

}  // namespace tolvarine_desktop::loop_commands
