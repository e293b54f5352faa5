// The commands of the clipboard history.
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::clip_history {

command::CommandList commands();

}  // namespace tolvarine_desktop::clip_history
