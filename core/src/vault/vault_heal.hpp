// Changes to the shared vault file without any lock: each is read, changed, published and read
// back, and counts only once the copy read back, and read again after the store has settled,
// still shows it (at most three tries, else `VaultWriteLost`). Built on it: adding and removing
// devices, and putting this device's own entry back when it can prove it holds the current key.
// Blocks on the store: call from a worker thread. Failures are the store's, the vault module's,
// or the cases named below.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/random.hpp"
#include "foundation/crypto.hpp"
#include "vault/rotation.hpp"
#include "vault/vault_file.hpp"

namespace tolvarine_core::vault_heal {

using crypto::ByteView;
using crypto::Key;
using vault::VaultFileV3;

inline constexpr int kConfirmAttempts = 3;

// What a mutation made of the vault it was given: its own result, and the vault to publish
// (none when the loaded vault already holds the intent).
template <class R>
struct Change {
  R value;
  std::optional<VaultFileV3> replacement;
};

template <class R>
struct Committed {
  R value;
  VaultFileV3 vault;  // the copy that showed the intent
};

template <class R>
using Mutation = std::function<Result<Change<R>>(int attempt, const VaultFileV3& loaded)>;
template <class R>
using Confirmation = std::function<bool(const VaultFileV3& read_back, const R& value)>;

// Instantiated for std::monostate (no result), Key and std::string.
template <class R>
Result<Committed<R>> commit_vault_update(rotation::VaultStore& store, const Mutation<R>& mutate,
                                         const Confirmation<R>& confirm);

// Approving a new device as a member: the key comes from this device's own entry.
Result<VaultFileV3> add_trusted_device_confirmed(rotation::VaultStore& store,
                                                 ByteView device_secret, ByteView new_device_public,
                                                 std::string_view new_device_name,
                                                 base::RandomSource& random);
// With the vault key already in hand. The key must be the vault's current one, proven by the
// key history or this device's own entry (`StaleVaultKey` otherwise), so that a key made stale
// by a concurrent re-key is never wrapped for anyone.
Result<VaultFileV3> add_trusted_device_with_key_confirmed(rotation::VaultStore& store,
                                                          const Key& key, ByteView device_secret,
                                                          ByteView new_device_public,
                                                          std::string_view new_device_name,
                                                          base::RandomSource& random);

struct Revoked {
  VaultFileV3 vault;
  Key key;  // the new vault key, for the caller to keep
};
Result<Revoked> revoke_device_confirmed(rotation::VaultStore& store, ByteView device_secret,
                                        std::string_view device_pub, std::uint64_t now_ms,
                                        base::RandomSource& random);
Result<Revoked> revoke_self_confirmed(rotation::VaultStore& store, ByteView device_secret,
                                      std::uint64_t now_ms, base::RandomSource& random);

enum class HealOutcome : std::uint8_t { AlreadyPresent = 0, ProofStamped = 1, Healed = 2 };

// True when a clip another device sealed at this epoch opens under the key being healed with.
using Evidence = std::function<bool(std::uint32_t epoch)>;

// Applies the heal to `vault` in place (partly changed when it fails late: pass a copy).
Result<HealOutcome> heal_into_with_evidence(VaultFileV3& vault, const Key& key,
                                            ByteView device_secret, std::string_view device_name,
                                            const Evidence& evidence, base::RandomSource& random);
// The same as a confirmed write against the shared file.
Result<HealOutcome> heal_own_entry_with_evidence(rotation::VaultStore& store, const Key& key,
                                                 ByteView device_secret,
                                                 std::string_view device_name,
                                                 const Evidence& evidence,
                                                 base::RandomSource& random);

// The state of this device's entry; the numbers are what notices and logs carry.
enum class DiagnosisCode : std::uint8_t {
  // Listed, opening to the key, with a key history; or not listed but the history opens under
  // the key (a heal adds the entry back).
  Healthy = 0,
  NeedsProof = 1,     // listed and opening to the key, but no key history (a heal stamps it)
  NeedsEvidence = 2,  // not listed and no key history: only other devices' clips can vouch
  Stale = 3,          // the entry does not open to the key, or the history does not open under it
  NotFormat3 = 4,     // `version` holds what was found
};

struct Diagnosis {
  DiagnosisCode code = DiagnosisCode::Healthy;
  std::uint32_t version = 0;
  bool operator==(const Diagnosis&) const = default;
};
Diagnosis diagnose(const VaultFileV3& vault, const Key& key, ByteView device_secret);

extern template Result<Committed<std::monostate>> commit_vault_update(
    rotation::VaultStore&, const Mutation<std::monostate>&, const Confirmation<std::monostate>&);
extern template Result<Committed<Key>> commit_vault_update(rotation::VaultStore&,
                                                           const Mutation<Key>&,
                                                           const Confirmation<Key>&);
extern template Result<Committed<std::string>> commit_vault_update(
    rotation::VaultStore&, const Mutation<std::string>&, const Confirmation<std::string>&);

}  // namespace tolvarine_core::vault_heal
