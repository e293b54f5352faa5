// The commands the application shell serves itself (windows, links, quitting, what a page takes
// once), and the names of the commands still to come: their owners are not in this build, and
// each answers that it is not available rather than "not found", so a page can tell the two apart.
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::shell {

command::CommandList commands();
command::CommandList commands_to_come();

}  // namespace tolvarine_desktop::shell
