// The commands that show and steer the LAN mesh (the peer list, each device's sync progress,
// trust, typed addresses, an immediate catch-up, the link window), and the two functions the
// pairing commands call when a pairing completes. Handlers answer on the delivering thread and
// never hold two of the settings, engine and mesh locks at once.
#pragma once

#include <string>
#include <string_view>

#include "app/lan_slots.hpp"
#include "app/sync_service.hpp"
#include "base/json_fwd.hpp"
#include "command/cmd_error.hpp"
#include "command/command.hpp"
#include "peers/book/peer_book.hpp"
#include "settings/settings_store.hpp"

namespace tolvarine_desktop::peers {

// One row per device the engine follows: {"deviceId", "name", "lastSeenSecs" (seconds since the
// mesh last saw it, null while online or unknown), "producedWatermark", "replicatedWatermark",
// "catchingUp"}. Never fails; never reads the medium.
tolvarine_core::base::Json sync_status(app::SyncService& sync);
// The mesh's peers without this device, empty names filled from the trusted devices.
tolvarine_core::base::Json get_peers(settings::SettingsStore& settings, app::SyncService& sync);
command::CmdResult<void> set_peer_trust(settings::SettingsStore& settings, app::SyncService& sync,
                                        LiveBook& book, const std::string& device_id,
                                        const std::string& name, bool trusted);
command::CmdResult<void> add_manual_peer(settings::SettingsStore& settings, app::SyncService& sync,
                                         const std::string& address);
command::CmdResult<void> mesh_sync_now(app::SyncService& sync);
void p2p_window(app::LanSlots& lan, bool open);

// Grants LAN trust to a device just paired; every outcome is logged, none reported.
void trust_paired_mesh_device(settings::SettingsStore& settings, app::SyncService& sync,
                              std::string_view device_id, std::string_view name);
// The mesh's name for the device, or its id when the mesh has none.
std::string peer_display_name(app::SyncService& sync, std::string_view device_id);

command::CommandList peer_commands();

}  // namespace tolvarine_desktop::peers
