// The commands of the vault and of this device's keys.
#pragma once

#include "command/command.hpp"

namespace tolvarine_desktop::vault_setup {

command::CommandList commands();

}  // namespace tolvarine_desktop::vault_setup
