// Switching the sync method (shared folder, WebDAV server, local network only), from the user or
// from another device that announced its switch. Nothing is saved until the new storage has been
// opened and has the vault file; then the settings are saved, the engine restarts on the new
// storage, the storage is seeded with the local history and the switch is announced to the
// peers (WebDAV settings sealed under the vault key). Blocks the calling thread for the whole
// switch; switches never interleave (the state's switch lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/cmd_error.hpp"
#include "sync_control/webdav_seal.hpp"

namespace tolvarine_desktop::sync_control {

// "Local network", "WebDAV server", else "Shared cloud or NAS folder".
std::string sync_mode_label(std::string_view mode);

// `webdav`: settings given by the user or a peer; `folder`: the user's chosen sync root;
// `switched_by`: the device that asked, none for a switch made here. The error's text is the
// sentence to show.
Result<void> apply_sync_mode(app::AppState& state, settings::SyncMethod mode,
                             const std::optional<WebdavSecrets>& webdav,
                             const std::optional<std::filesystem::path>& folder, std::uint64_t ts,
                             const std::optional<std::string>& switched_by);

// The command "set_sync_mode".
app::CmdResult<void> set_sync_mode(app::AppState& state, const std::string& mode,
                                   const std::optional<std::string>& webdav_url,
                                   const std::optional<std::string>& webdav_user,
                                   const std::optional<std::string>& webdav_pass,
                                   const std::optional<std::string>& sync_root);

// Follows a switch another device announced (the mesh has already checked it is newer than
// anything this device knows). `peer` names the device in the notice. Logs what it drops.
void apply_mode_event(app::AppState& state, const app::ModeEvent& event, const std::string& peer);

}  // namespace tolvarine_desktop::sync_control
