// The vault keys the sync engine starts with. The keychain caches one vault key, but the vault
// may have been re-keyed elsewhere since, and the shared "vault.json" may be damaged or planted:
// a key from the file replaces the cached one only when it is the same key or when the cached
// key is found in its sealed history (then it is adopted and cached). Runs on the thread that
// starts the engine; blocks on the medium and the keychain. Never fails: every problem ends in
// the cached key and at most a log line.
#pragma once

#include <functional>

#include "filesend/device_keypair.hpp"
#include "foundation/crypto.hpp"
#include "foundation/vault_keys.hpp"
#include "keys/heal_gate.hpp"
#include "keys/keychain.hpp"
#include "keys/medium.hpp"
#include "settings/app_config.hpp"

namespace tolvarine_desktop::keys {

using GetIdentity = std::function<Result<tolvarine_core::filesend::DeviceKeypair>()>;

struct StartupKeyContext {
  OpenMedium open_medium;
  GetIdentity identity;
  SecretVault& keychain;  // where an adopted key is cached
  HealGate& gate;         // cleared when a key is adopted
};

tolvarine_core::crypto::VaultKeys vault_keys_for_startup(const settings::AppConfig& config,
                                                         const tolvarine_core::crypto::Key& cached,
                                                         const StartupKeyContext& context);

}  // namespace tolvarine_desktop::keys
