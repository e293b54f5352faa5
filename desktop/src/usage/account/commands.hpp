// The usage commands the pages call.
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::usage {

command::CommandList commands();

}  // namespace tolvarine_desktop::usage
