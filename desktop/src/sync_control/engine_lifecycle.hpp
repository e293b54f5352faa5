// How clipboard sync starts, stops and restarts: the steps of the sync service's start
// (app::SyncService::start, restart_if, defined here), what the application state hands it, and
// the pieces of a start others use too (the shared folder's readiness, the clip store's folder,
// typed peer addresses, the loop's values from the settings).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "command/cmd_error.hpp"

namespace tolvarine_desktop::sync_control {

using tolvarine_core::Result;

inline constexpr std::uint64_t kMinMediaBudget = 210'763'776;
inline constexpr std::uint16_t kDefaultLanPort = 41952;

// What the state's sync service starts, restarts and switches with: the state's services and
// world, the mesh bound to the state it runs in, and the vault watch to start after a start.
// Holds references into `state`, so it is made for each call.
app::SyncInputs sync_inputs(app::AppState& state);

// A shared folder must hold its vault file before sync may start there: the cloud client may
// not have delivered it yet, and starting would set up a second vault beside the user's.
Result<void> ensure_existing_shared_storage_ready(const settings::AppPaths& paths,
                                                  const settings::AppConfig& config,
                                                  keys::SecretVault& keychain,
                                                  tolvarine_core::base::Clock& clock);

// The local data directory's "clip-store"; none without a local data directory.
std::optional<std::filesystem::path> local_clip_store_dir(const settings::AppPaths& paths);

// A typed peer address: "host" (port 41952), "host:port" or "[IPv6]:port", resolved by the
// system's resolver to its first address. An IPv6 address outside brackets is refused: its last
// group cannot be told from a port.
Result<tolvarine_core::lan::SocketAddr> parse_peer_addr(std::string_view entry);

// The loop's values from the settings (budget floor, days and minutes to ms, saturating).
sync_loop::LoopSettings loop_settings_of(const settings::AppConfig& config);

// The command "retry_start_engine"; the root only for the start's inputs.
command::CmdResult<bool> retry_start_engine(app::SyncService& sync, app::AppState& root);

}  // namespace tolvarine_desktop::sync_control
