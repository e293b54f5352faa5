/*
 * Joins the command lists of the features into one table, built on first use and shared by the
 * lookups here. The three lookups go through the same accessor, so rows, single-name searches and
 * the picker's list come from one object and no set-up call has to run before them.
 */
#include "shell/app_commands.hpp"

#include <array>

#include "account_link/commands.hpp"
#include "clip_history/commands.hpp"
#include "clip_sync/commands.hpp"
#include "diagnostics/report_commands.hpp"
#include "diagnostics/support/commands.hpp"
#include "files/commands.hpp"
#include "jobs/commands.hpp"
#include "lan_files/commands.hpp"
#include "peers/approver_commands.hpp"
#include "peers/discovery_commands.hpp"
#include "peers/join_commands.hpp"
#include "peers/peer_commands.hpp"
#include "preferences/commands.hpp"
#include "shell/commands.hpp"
#include "sync_control/commands.hpp"
#include "transfers/commands.hpp"
#include "updates/commands.hpp"
#include "usage/account/commands.hpp"
#include "vault_setup/commands.hpp"
#include "web_access/commands.hpp"

namespace tolvarine_desktop::shell {
namespace {

// Kept apart from the joined lists because it is an allow-list by name: a command added to a
// feature does not reach the picker until its name is added here too.
constexpr std::array<std::string_view, 3> kPickerCommands{"get_history", "copy_history_item",
                                                          "hide_picker"};

}  // namespace

const command::CommandTable& app_commands() {
  // A function-local static is initialised once, even when several threads make the first call
  // together, and later calls return the same object. The array size must follow the lists: a
  // twenty-first entry does not compile until the 20 is raised.
  static const command::CommandTable table(
      std::array<command::CommandList, 20>{
          sync_control::commands(),    clip_sync::commands(),   files::commands(),
          clip_history::commands(),    preferences::commands(), vault_setup::commands(),
          peers::peer_commands(),      peers::join_commands(),  peers::approver_commands(),
          peers::discovery_commands(), jobs::commands(),        transfers::commands(),
          lan_files::commands(),       web_access::commands(),  updates::commands(),
          account_link::commands(),    usage::commands(),       diagnostics::report_commands(),
          diagnostics::commands(),     shell::commands()},
      kPickerCommands);
  return table;
}

std::span<const command::CommandInfo> command_table() {
  return app_commands().infos();
}

const command::CommandInfo* find_command(std::string_view name) {
  return app_commands().info(name);
}

std::span<const std::string_view> picker_commands() {
  return app_commands().picker();
}

}  // namespace tolvarine_desktop::shell
