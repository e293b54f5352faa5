// The commands the application shell serves itself (windows, links, quitting, what a page takes
// once).
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::shell {

command::CommandList commands();

}  // namespace tolvarine_desktop::shell
