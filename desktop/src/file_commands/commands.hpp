// The commands of the received and sent files of the clipboard.
#pragma once

#include "app/command.hpp"

namespace tolvarine_desktop::file_commands {

app::CommandList commands();

}  // namespace tolvarine_desktop::file_commands
