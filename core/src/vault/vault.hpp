// Format-3 vaults in memory: creating one for a first device, opening it with a device key
// pair, adding devices, re-keying when a device is removed and the sealed history of earlier
// keys, and turning an opened key into the `VaultKeys` that open clips of every epoch. Plain
// functions on values: any thread. Failures are `Result` errors; an operation that changes a
// vault in place changes nothing when it fails. Whatever draws random bytes takes its source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "foundation/crypto.hpp"
#include "foundation/vault_keys.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_core::vault {

using crypto::ByteView;
using crypto::Key;

// Earlier vault keys with their epochs, in stored order (ascending after a re-key).
using KeyHistory = std::vector<std::pair<std::uint32_t, Key>>;
inline constexpr std::size_t kMaxHistoryEntries = 1024;

struct NewVault {
  VaultFileV3 vault;
  Key key;
};

// A vault of one device around a fresh random key, with a random vault id.
Result<NewVault> create_v3(ByteView device_public, std::string_view device_name,
                           std::uint64_t now_ms, base::RandomSource& random);
// A vault of one device around a key and id received from another device.
Result<VaultFileV3> create_v3_with_key(const Key& key, ByteView device_public,
                                       std::string_view device_name, std::string vault_id,
                                       std::uint64_t now_ms, base::RandomSource& random);
// The same key gives the same id on every device.
std::string vault_id_from_key(const Key& key);
// A single-device vault rebuilt around `key`, checked to open to it before it is returned.
Result<VaultFileV3> recreate_own_vault_v3(const Key& key, ByteView device_secret,
                                          ByteView device_public, std::string_view device_name,
                                          std::uint64_t now_ms, base::RandomSource& random);

// The vault key through this device's entry (the first whose "device_pub" is this key):
// `NotTrustedDevice` when there is none, `MalformedKey` or `Decrypt` when its wrap is bad.
Result<Key> open_v3(const VaultFileV3& vault, ByteView device_secret, ByteView device_public);
// As `open_v3`, with "not a member" as an empty result instead of an error.
Result<std::optional<Key>> open_v3_or_none(const VaultFileV3& vault, ByteView device_secret,
                                           ByteView device_public);
// Success when this device's entry opens to `expected` (`AuthFailed` otherwise).
Result<void> verify_own_vault(const VaultFileV3& vault, const Key& expected, ByteView device_secret,
                              ByteView device_public);

// Adds the device, or refreshes the name and wrap of its entry in place. A vault with a key
// history refuses a key that does not open it (`StaleVaultKey`): wrapping a stale key would lock
// the device out. Without a history the caller must pass the current key (`check_current_key`).
Result<void> add_trusted_device(VaultFileV3& vault, const Key& key, ByteView new_device_public,
                                std::string_view new_device_name, base::RandomSource& random);

// `StaleVaultKey` unless `key` is the vault's current key: the key history opens under it or,
// in a vault without history, this device's own entry opens to it.
Result<void> check_current_key(const VaultFileV3& vault, const Key& key, ByteView device_secret);

Result<crypto::VaultKeys> keys_from_current(const VaultFileV3& vault, Key key);
// Never fails: an unreadable history leaves only the current key.
crypto::VaultKeys keys_from_current_degraded(const VaultFileV3& vault, Key key);

// True exactly when the vault has a key history and it opens under `key`.
bool proves_current_key(const VaultFileV3& vault, const Key& key);
// Stamps an empty history sealed under `key` where the vault has none.
Result<void> ensure_currency_proof(VaultFileV3& vault, const Key& key, base::RandomSource& random);

// The base64 text of the sealed history, bound to `epoch`. Callers pass at most 1024 entries.
Result<std::string> seal_key_history(const KeyHistory& entries, const Key& key, std::uint32_t epoch,
                                     base::RandomSource& random);
// Empty when the vault has no history; `MalformedKey` or `Decrypt` when it does not open.
Result<KeyHistory> open_key_history(const VaultFileV3& vault, const Key& key);

// Moves the vault to a fresh key at the next epoch, the old key joining the history; every
// listed device gets a new wrap and both recovery records are dropped. Returns the new key.
Result<Key> rekey_v3_for(VaultFileV3& vault, const Key& current, std::uint64_t now_ms,
                         base::RandomSource& random);
// Removes every entry with `device_pub` and re-keys. Returns the new key.
Result<Key> revoke_device_v3(VaultFileV3& vault, const Key& current, std::string_view device_pub,
                             std::uint64_t now_ms, base::RandomSource& random);

}  // namespace tolvarine_core::vault
