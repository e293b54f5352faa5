#include "vault_setup/leave_vault.hpp"

#include "base/log.hpp"
#include "keys/medium.hpp"
#include "keys/vault_shadow.hpp"
#include "vault/vault_heal.hpp"

namespace tolvarine_desktop::vault_setup {

tolvarine_core::Result<void> leave_vault_best_effort(const settings::AppPaths& paths,
                                                     settings::SettingsStore& settings,
                                                     keys::KeysService& keys,
                                                     app::SyncService& sync) {
  const settings::AppConfig config = settings.copy();
  if (!config.sync_root && config.webdav_url.empty()) return {};
  TVR_TRY(auto medium, keys.open_medium_read_only(config));
  TVR_TRY(const auto identity, keys.identity().vault_device_keypair());
  // Sync, if it still runs, must not chase the key this device is leaving behind.
  const auto own_change = sync.vault_watch().own_change();
  // The new key is dropped (and wiped) here: the devices that stay take it from their entries.
  TVR_TRY_VOID(tolvarine_core::vault_heal::revoke_self_confirmed(
      *medium, identity.secret_view(), keys.clock().now_ms(), keys.random()));
  if (auto removed = keys::vault_shadow::reset(paths); !removed) {
    tolvarine_core::base::log::log("reset: could not remove the local device-list backup: " +
                                   removed.error().user_message());
  }
  return {};
}

}  // namespace tolvarine_desktop::vault_setup
