// This device leaving the shared vault when the user resets it: its own entry is removed with a
// key rotation, so the devices that stay no longer share a key with it, and the local last-good
// copy of the vault goes. A best effort: the reset logs any failure and goes on erasing. Called
// on the reset's worker thread after sync has stopped; blocks on the medium and the keychain.
#pragma once

#include "app/sync_service.hpp"
#include "base/error.hpp"
#include "keys/keys_service.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"

namespace tolvarine_desktop::vault_setup {

// Success at once when no storage is configured. Opens the storage without creating anything,
// caches, re-seals and restarts nothing; a failure to delete the last-good copy is only logged.
tolvarine_core::Result<void> leave_vault_best_effort(const settings::AppPaths& paths,
                                                     settings::SettingsStore& settings,
                                                     keys::KeysService& keys,
                                                     app::SyncService& sync);

}  // namespace tolvarine_desktop::vault_setup
