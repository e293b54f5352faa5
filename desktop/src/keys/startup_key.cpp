#include "keys/startup_key.hpp"

#include <optional>
#include <utility>

#include "base/log.hpp"
#include "sync/vault_medium.hpp"
#include "vault/vault.hpp"

namespace tolvarine_desktop::keys {
namespace {

using tolvarine_core::crypto::Key;
using tolvarine_core::crypto::VaultKeys;
using tolvarine_core::vault::VaultFileV3;
namespace log = tolvarine_core::base::log;

VaultKeys plain(const Key& cached) {
  return VaultKeys{cached.clone(), 0, {}};
}

// Whether `key` opens this device's entry to a key whose history holds `cached`.
bool follows_from(const VaultFileV3& vault, const Key& key,
                  const tolvarine_core::crypto::Digest& c0) {
  auto keys = tolvarine_core::vault::keys_from_current(vault, key.clone());
  if (!keys) return false;
  for (const auto& [epoch, earlier] : keys->history) {
    if (tolvarine_core::crypto::verify_check_value(earlier, c0)) return true;
  }
  return false;
}

}  // namespace

VaultKeys vault_keys_for_startup(const settings::AppConfig& config, const Key& cached,
                                 const StartupKeyContext& context) {
  const auto c0 = tolvarine_core::crypto::check_value(cached);

  auto medium = context.open_medium(config);
  if (!medium) return plain(cached);
  auto loaded = tolvarine_core::backend::load_vault_v3(**medium);
  if (!loaded || !*loaded) return plain(cached);
  const VaultFileV3& vault = **loaded;

  std::optional<Key> chosen;
  bool refused = false;
  if (auto identity = context.identity()) {
    const auto pub = identity->public_bytes();
    auto opened = tolvarine_core::vault::open_v3(
        vault, {identity->secret().data(), identity->secret().size()}, pub);
    if (opened) {
      Key k = std::move(*opened);
      if (tolvarine_core::crypto::verify_check_value(k, c0)) {
        chosen.emplace(std::move(k));
      } else if (follows_from(vault, k, c0)) {
        if (auto stored = store_key(context.keychain, k, context.gate); !stored) {
          log::log("warn: caching the rotated vault key failed: " + stored.error().user_message());
        }
        log::log("startup: this vault was rekeyed elsewhere; adopted the new vault key");
        chosen.emplace(std::move(k));
      } else {
        log::log("startup: refused a vault key that does not follow from this device's own");
        refused = true;  // `k` is wiped as it goes out of scope
      }
    }
  }
  if (!chosen) chosen.emplace(cached.clone());

  if (vault.key_history && !tolvarine_core::vault::keys_from_current(vault, chosen->clone())) {
    log::log("startup: vault key history could not be opened with this device's key");
  }
  if (refused) return plain(cached);
  return tolvarine_core::vault::keys_from_current_degraded(vault, std::move(*chosen));
}

}  // namespace tolvarine_desktop::keys
