// The joining device's commands. It waits both ways at once: its join listener takes an
// approver's offer (listed by `lan_join_pending_cmd`), and it can dial an approver that setup
// discovery found or whose address the user typed. Either way the user types the code the
// approver shows, and `lan_join_confirm_cmd` turns the delivered vault into this device's
// setup. Handlers run off the delivering thread; each slot lock is held for one short step.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base/json_fwd.hpp"
#include "command/cmd_error.hpp"
#include "command/command.hpp"

namespace tolvarine_desktop::peers {

// Where the joined device keeps its vault: the chosen folder, or the app-managed directory of
// local-network-only sync.
struct JoinTarget {
  std::string path;
  std::string kind;  // "folder" or "lan_only"
};
tolvarine_core::Result<JoinTarget> lan_join_target(const settings::AppPaths& paths,
                                                   const std::optional<std::string>& folder);

// The failure of `lan_join_confirm_cmd`: {"code", "message", "retryable"}.
struct LanJoinConfirmError {
  std::string code;  // "code_not_accepted", "setup_failed" or "save_failed_after_pairing"
  std::string message;
  bool retryable = false;
  tolvarine_core::base::Json to_json() const;
};

command::CmdResult<std::uint16_t> lan_join_start(settings::SettingsStore& settings,
                                                 keys::KeysService& keys,
                                                 tolvarine_core::pairing::Registry& pairing,
                                                 app::PairingSlotsHolder& holder);
tolvarine_core::base::Json lan_join_pending(tolvarine_core::pairing::Registry& pairing);
void lan_join_reject(tolvarine_core::pairing::Registry& pairing, app::PairingSlotsHolder& holder,
                     const std::string& id);
command::CmdResult<tolvarine_core::base::Json> lan_join_found(settings::SettingsStore& settings,
                                                              tolvarine_core::base::Clock& clock,
                                                              app::PairingSlotsHolder& holder);
tolvarine_core::base::Json lan_join_address(keys::KeysService& keys,
                                            app::PairingSlotsHolder& holder);
command::CmdResult<std::string> lan_join_dial(
    settings::SettingsStore& settings, keys::KeysService& keys, tolvarine_core::base::Clock& clock,
    app::PairingSlotsHolder& holder, const std::vector<std::string>& hosts, std::uint16_t port,
    const std::optional<std::string>& name);
command::CmdResult<std::string> lan_join_dial_address(settings::SettingsStore& settings,
                                                      keys::KeysService& keys,
                                                      tolvarine_core::base::Clock& clock,
                                                      app::PairingSlotsHolder& holder,
                                                      const std::string& text);
// Null on success, else the error above. Takes the whole state: it finishes the vault setup.
tolvarine_core::base::Expected<void, LanJoinConfirmError> lan_join_confirm(
    app::AppState& state, const std::string& id, const std::string& code,
    const std::optional<std::string>& folder);

command::CommandList join_commands();

}  // namespace tolvarine_desktop::peers
