// Clipboard sync as one unit that runs or does not: the medium, the vault keys (with the
// start-up repairs of the vault file), the engine and its local clip store, the control channel,
// the "sync" thread and, when enabled, the LAN mesh. Start and stop block the calling thread
// (never the UI thread) and are serialised by the sync service's lifecycle lock, so two starts
// never run two sync threads. A start that fails leaves nothing running.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/cmd_error.hpp"

namespace tolvarine_desktop::sync_control {

using tolvarine_core::Result;

inline constexpr const char* kPassphraseVariable = "TOLVARINE_PASSPHRASE";
inline constexpr std::uint64_t kMinMediaBudget = 210'763'776;
inline constexpr std::uint16_t kDefaultLanPort = 41952;

// True: running (already, or now). False: not configured, no vault key cached, or only an
// older-format vault on the medium (the guided re-setup). An error: the failed step's.
Result<bool> try_start_engine(app::AppState& state);
// Nothing running is fine; never fails. Cuts a poll in progress short and waits at most the
// service's stop wait (the world's `sync_stop_wait`) for the sync thread: one the medium
// still holds (a folder read on a stalled mount) is let go to end on its own, so a quit or a
// switch never waits on the medium.
void stop_engine(app::SyncService& sync);
// Stops and starts sync again, as one step against other starts and stops, but only while
// `running` is still the engine that runs: a stop or restart by anyone else in between wins.
// None: that engine no longer runs and nothing was done. Otherwise the start's answer.
std::optional<Result<bool>> restart_engine_if(app::AppState& state,
                                              const tolvarine_core::engine::SyncEngine* running);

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

// The command "retry_start_engine".
app::CmdResult<bool> retry_start_engine(app::AppState& state);

}  // namespace tolvarine_desktop::sync_control
