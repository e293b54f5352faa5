// The commands of the sync engine and its storage.
#pragma once

#include "app/command.hpp"

namespace tolvarine_desktop::sync_control {

app::CommandList commands();

}  // namespace tolvarine_desktop::sync_control
