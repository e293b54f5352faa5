// A device of the vault approving a new one. By hand: the user pastes the new device's code
// (its public key) and types its short confirmation code and a name; the vault key is wrapped
// to that key only when the code names it, so a key swapped on the way is refused. Over the
// local network, pairing asks `approver_vault` for the vault as this device sees it, an
// app-managed local-network vault file repaired from the cached key first when it is missing
// or damaged. Worker threads only: everything here blocks on the medium and the keychain, and
// no lock of the state is held across it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "command/cmd_error.hpp"
#include "foundation/crypto.hpp"
#include "keys/keychain.hpp"
#include "keys/keys_service.hpp"
#include "keys/medium.hpp"
#include "settings/app_config.hpp"
#include "settings/app_paths.hpp"
#include "settings/settings_store.hpp"
#include "vault/device_keypair.hpp"
#include "vault/rotation.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_desktop::vault_setup {

inline constexpr std::string_view kPairCommand = "pair_new_device";

inline constexpr std::string_view kNameRequired = "Enter a name for the new device.";
inline constexpr std::string_view kCodeMismatch =
    "That code does not match this device's key -- do not add it. Re-check the code shown on "
    "the new device.";

// What local-network pairing needs to deliver the vault key to a new device.
struct ApproverVault {
  std::string name;  // this device's own entry's name, as the new device is shown it
  std::string vault_id;
  std::unique_ptr<keys::AnyBackend> storage;  // to add the new device with a confirmed write
  tolvarine_core::crypto::Key key;            // the current vault key
};

// `name` is trimmed; the code and key go to the check as typed.
command::CmdResult<void> pair_new_device(const settings::AppPaths& paths,
                                         settings::SettingsStore& settings, keys::KeysService& keys,
                                         std::string_view new_pub_b64, std::string_view short_code,
                                         std::string_view name);

// The check and the confirmed write over any vault store. Any failure of the check is the
// mismatch sentence, and nothing is written then. Saves the last-good copy below `paths` on
// success.
tolvarine_core::Result<tolvarine_core::vault::VaultFileV3> pair_device_confirmed(
    const settings::AppPaths& paths, tolvarine_core::rotation::VaultStore& store,
    const tolvarine_core::vault::DeviceKeypair& identity, std::string_view new_pub_b64,
    std::string_view short_code, std::string_view name, tolvarine_core::base::RandomSource& random);

// Writes nothing except a repaired vault file on the app-managed local-network folder.
tolvarine_core::Result<ApproverVault> approver_vault(
    const settings::AppPaths& paths, const settings::AppConfig& config,
    const tolvarine_core::vault::DeviceKeypair& identity, keys::SecretVault& keychain,
    tolvarine_core::base::Clock& clock, tolvarine_core::base::RandomSource& random);

}  // namespace tolvarine_desktop::vault_setup
