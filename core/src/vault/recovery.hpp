// The vault's recovery passphrase: a recovery key pair whose secret is sealed under an Argon2id
// key of the passphrase, with the vault key wrapped to its public key. Plain functions: any
// thread, but each set or recovery costs one 64 MiB Argon2id run, so keep it off the UI thread.
// A failure changes nothing.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/random.hpp"
#include "foundation/crypto.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_core::vault {

inline constexpr std::size_t kMinRecoveryPassphrase = 8;  // bytes of UTF-8
inline constexpr crypto::KdfParams kRecoveryKdf{65536, 3, 4};

// Writes "recovery_v2" (replacing it) and drops the legacy "recovery". `key` must be the
// vault's current key, proven by the key history or by this device's own entry
// (`StaleVaultKey` otherwise): a recovery record around a stale key would recover nothing.
Result<void> set_recovery_passphrase(VaultFileV3& vault, const crypto::Key& key,
                                     std::string_view passphrase, crypto::ByteView device_secret,
                                     base::RandomSource& random);

// HMAC-SHA256 under a subkey of the vault key over the vault id then the recovery public key.
crypto::HmacSha256 recovery_pub_mac_ctx(const crypto::Key& key, std::string_view vault_id,
                                        crypto::ByteView recovery_pub);
crypto::Digest recovery_pub_mac(const crypto::Key& key, std::string_view vault_id,
                                crypto::ByteView recovery_pub);

// The vault key from "recovery_v2", or from the legacy record when there is no current one.
// The recovery secret is sealed together with the key wrap and the vault id, so a record whose
// wrap or id was swapped does not open (`WrongPassphrase`, as a wrong passphrase reads); the
// key is adopted only when the record authenticates under it and it opens the key history
// where there is one (`RecoveryWrapTampered` otherwise).
Result<crypto::Key> recover_with_passphrase(const VaultFileV3& vault, std::string_view passphrase);
Result<crypto::Key> recover_from_legacy_wrap(const VaultFileV3& vault, std::string_view passphrase);

}  // namespace tolvarine_core::vault
