// Every command of the application: each feature's list joined, then the names still to come.
#pragma once

#include <span>
#include <string_view>

#include "command/router.hpp"

namespace tolvarine_desktop::shell {

const command::CommandTable& app_commands();

// The rows of the joined table, and the row of exactly `name` (or null).
std::span<const command::CommandInfo> command_table();
const command::CommandInfo* find_command(std::string_view name);
// The only commands the picker window may call.
std::span<const std::string_view> picker_commands();

}  // namespace tolvarine_desktop::shell
