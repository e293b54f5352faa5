// The commands of the clipboard sync loop.
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::clip_sync {

command::CommandList commands();

}  // namespace tolvarine_desktop::clip_sync
