// The commands of files sent straight to the user's own devices and of the incoming files
// waiting here. Every one runs as a task on the command workers: a send, a save and a decline
// may each wait on the network or the disk for as long as a 2 GiB file takes.
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::lan_files {

command::CommandList commands();

}  // namespace tolvarine_desktop::lan_files
