// The owner's commands of browser access: its status, switching the server on and off, the
// signed-in browsers, the access code and the permission. All are synchronous commands, each
// run on a command worker; a start waits for the server and its announcement (a few seconds).
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::web_access {

command::CommandList commands();

}  // namespace tolvarine_desktop::web_access
