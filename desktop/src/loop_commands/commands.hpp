// The commands of the clipboard sync loop.
#pragma once

#include "app/command.hpp"

namespace tolvarine_desktop::loop_commands {

app::CommandList commands();

}  // namespace tolvarine_desktop::loop_commands
