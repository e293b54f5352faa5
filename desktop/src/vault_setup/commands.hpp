// The commands of the vault and of this device's keys.
#pragma once

#include "app/command.hpp"

namespace tolvarine_desktop::vault_setup {

app::CommandList commands();

}  // namespace tolvarine_desktop::vault_setup
