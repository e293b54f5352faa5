// The commands of the received and sent files of the clipboard.
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::files {

command::CommandList commands();

}  // namespace tolvarine_desktop::files
