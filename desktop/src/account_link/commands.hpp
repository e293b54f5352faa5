// The account commands the pages call, over the account service.
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::account_link {

command::CommandList commands();

}  // namespace tolvarine_desktop::account_link
