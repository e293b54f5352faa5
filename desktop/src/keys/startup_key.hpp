// The vault keys the sync engine starts with. The keychain caches one vault key, but the vault
// may have been re-keyed elsewhere since, and the shared "vault.json" may be damaged or planted:
// a key from the file replaces the cached one only when it is the same key or when the cached
// key is found in its sealed history (then it is adopted and cached), and the file's key epoch
// and history are believed only when its sealed history opens under that key. A file that proves
// nothing leaves the keys this device last verified itself (its last-good copy of the vault
// file), epoch and history included. Runs on the thread that starts the engine; blocks on the
// medium and the keychain. Never fails: every problem ends in the known keys and at most a log
// line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/random.hpp"
#include "foundation/crypto.hpp"
#include "foundation/vault_keys.hpp"
#include "keys/heal_gate.hpp"
#include "keys/keychain.hpp"
#include "keys/medium.hpp"
#include "settings/app_config.hpp"
#include "settings/app_paths.hpp"
#include "vault/device_keypair.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_desktop::keys {

using GetIdentity = std::function<Result<tolvarine_core::vault::DeviceKeypair>()>;

struct StartupKeyContext {
  OpenMedium open_medium;
  GetIdentity identity;
  SecretVault& keychain;                       // where an adopted key is cached
  HealGate& gate;                              // cleared when a key is adopted
  const settings::AppPaths& paths;             // where the last-good copy is kept
  tolvarine_core::base::RandomSource& random;  // names the copy's temporary
};

tolvarine_core::crypto::VaultKeys vault_keys_for_startup(const settings::AppConfig& config,
                                                         const tolvarine_core::crypto::Key& cached,
                                                         const StartupKeyContext& context);

// The key epoch `vault` proves to a device that runs on `held`: one of this device's entries
// opens to `held` and the history opens under it, or to a key whose history holds `held`.
// None when the file proves nothing to this device, or gives `held` another epoch than this
// device's last-good copy does. Any thread; reads that copy.
std::optional<std::uint32_t> epoch_proved_for(const settings::AppPaths& paths,
                                              const tolvarine_core::vault::VaultFileV3& vault,
                                              const tolvarine_core::vault::DeviceKeypair& identity,
                                              const tolvarine_core::crypto::Key& held);

}  // namespace tolvarine_desktop::keys
