// The file-transfer commands the window calls, over the transfers service.
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::transfers {

command::CommandList commands();

}  // namespace tolvarine_desktop::transfers
