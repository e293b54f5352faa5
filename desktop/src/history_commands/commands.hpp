// The commands of the clipboard history.
#pragma once

#include "app/command.hpp"

namespace tolvarine_desktop::history_commands {

app::CommandList commands();

}  // namespace tolvarine_desktop::history_commands
