// The commands of the sync engine and its storage.
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::sync_control {

command::CommandList commands();

}  // namespace tolvarine_desktop::sync_control
