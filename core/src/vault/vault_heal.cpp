/*
 * Changes a vault file that several devices write without a lock. commit_vault_update runs the
 * loop: load, let a mutation build a changed copy, publish, read back, settle, read again, and
 * start over from a fresh load if the change is not there. The add and revoke functions supply a
 * mutation and a confirmation that recognises its result in a vault read back. The heal of this
 * device's own entry has a loop of the same shape around heal_into_with_evidence, which decides
 * what to repair. The diagnosis only reads.
 */
#include "vault/vault_heal.hpp"

#include <algorithm>
#include <utility>

#include "base/base64.hpp"
#include "vault/hpke.hpp"
#include "vault/vault.hpp"

namespace tolvarine_core::vault_heal {
namespace {

// This text and the next are returned as the message of a `MalformedVault` error, and the tests
// compare them word for word.
constexpr std::string_view kCannotRevokeSelf = "a device cannot revoke itself from the vault";
constexpr std::string_view kLastDevice =
    "this is the last device in the vault; removing it would leave a vault nobody can open";

// This device's public key in the two forms needed here: raw for opening and wrapping, Base64 for
// comparing with the `device_pub` of a listed entry.
struct Identity {
  hpke::PublicKey pub{};
  std::string pub_b64;
};

// Both forms are derived from the secret, so they cannot disagree with it. A secret that yields no
// public key comes back as an error.
Result<Identity> identity_of(ByteView device_secret) {
  TVR_TRY(hpke::PublicKey pub, hpke::public_key_of(device_secret));
  Identity id;
  id.pub = pub;
  id.pub_b64 = base::base64_encode(pub);
  return id;
}

// Compares the Base64 text exactly. True only means that an entry exists, not that it opens to the
// current key.
bool lists(const VaultFileV3& vault, std::string_view device_pub) {
  return std::any_of(vault.trusted_devices.begin(), vault.trusted_devices.end(),
                     [&](const vault::TrustedDevice& d) { return d.device_pub == device_pub; });
}

// Not the opposite of `lists`: for entries A and B both are true of A, for A twice only `lists`
// is, and for an empty list neither is.
bool lists_others(const VaultFileV3& vault, std::string_view device_pub) {
  return std::any_of(vault.trusted_devices.begin(), vault.trusted_devices.end(),
                     [&](const vault::TrustedDevice& d) { return d.device_pub != device_pub; });
}

// The two additions confirm the same way: the new device is listed in what was read back.
Confirmation<std::monostate> listed_confirmation(std::string new_pub_b64) {
  // The returned function outlives the parameter, so it owns the key text instead of referring to
  // it.
  return [pub = std::move(new_pub_b64)](const VaultFileV3& read_back, const std::monostate&) {
    return lists(read_back, pub);
  };
}

// The common end of both additions. `mutate` refers to locals of the caller, which is fine because
// it runs only before this returns.
Result<VaultFileV3> add_with(rotation::VaultStore& store, ByteView new_device_public,
                             const Mutation<std::monostate>& mutate) {
  const std::string new_pub = base::base64_encode(new_device_public);
  TVR_TRY(auto committed,
          commit_vault_update<std::monostate>(store, mutate, listed_confirmation(new_pub)));
  // This is the copy from the last read, so it can also hold what other devices added in between.
  return std::move(committed.vault);
}

// Takes the result by value so that the key can be moved out of it; an error passes through
// unchanged.
Result<Revoked> revoked_of(Result<Committed<Key>> result) {
  TVR_TRY(Committed<Key> committed, std::move(result));
  return Revoked{std::move(committed.vault), std::move(committed.value)};
}

}  // namespace

// `mutate` can run once per attempt and must build on the `loaded` it is given, since an earlier
// one may have been replaced by another writer. An error from it or from a load ends the commit at
// once; only a refused or unconfirmed write is tried again.
template <class R>
Result<Committed<R>> commit_vault_update(rotation::VaultStore& store, const Mutation<R>& mutate,
                                         const Confirmation<R>& confirm) {
  // Example: a copy overwritten during the first settle passes the first check and fails the
  // second, so attempt 1 loads the overwriting vault and publishes a second time.
  for (int attempt = 0; attempt < kConfirmAttempts; ++attempt) {
    TVR_TRY(VaultFileV3 loaded, store.load());
    TVR_TRY(Change<R> change, mutate(attempt, loaded));
    // Nothing to publish means nothing to confirm: `confirm` is not asked, and the loaded vault is
    // handed back as the result.
    if (!change.replacement) return Committed<R>{std::move(change.value), std::move(loaded)};
    auto published = store.publish(*change.replacement);
    // Refused because another writer replaced the file since our load: start over from theirs.
    if (!published && published.error().code() == Case::VaultWriteLost) continue;
    // Any other publish error is final and goes to the caller.
    TVR_TRY_VOID(std::move(published));
    TVR_TRY(VaultFileV3 read_back, store.load());
    // A change already missing here needs no settle; the next attempt can begin at once.
    if (!confirm(read_back, change.value)) continue;
    // Another device's older copy can land after the first read-back, so the settle has to stand
    // between the two reads. Without it the second read would show little more than the first.
    store.settle();
    TVR_TRY(VaultFileV3 settled, store.load());
    if (confirm(settled, change.value))
      return Committed<R>{std::move(change.value), std::move(settled)};
    // Lost to another writer: the next attempt starts over from what is there now. A key in
    // `change` is wiped as it goes out of scope.
  }
  return fail(Case::VaultWriteLost);
}

// The template body is in this file only, so a result type used elsewhere needs an instantiation
// here and its `extern` line in the header, or it will not link.
template Result<Committed<std::monostate>> commit_vault_update(rotation::VaultStore&,
                                                               const Mutation<std::monostate>&,
                                                               const Confirmation<std::monostate>&);
template Result<Committed<Key>> commit_vault_update(rotation::VaultStore&, const Mutation<Key>&,
                                                    const Confirmation<Key>&);
template Result<Committed<std::string>> commit_vault_update(rotation::VaultStore&,
                                                            const Mutation<std::string>&,
                                                            const Confirmation<std::string>&);

Result<VaultFileV3> add_trusted_device_confirmed(rotation::VaultStore& store,
                                                 ByteView device_secret, ByteView new_device_public,
                                                 std::string_view new_device_name,
                                                 base::RandomSource& random) {
  TVR_TRY(const Identity self, identity_of(device_secret));
  const Mutation<std::monostate> mutate =
      [&](int, const VaultFileV3& loaded) -> Result<Change<std::monostate>> {
    // Opened anew on each attempt, so a re-key by another device between attempts is followed. A
    // device that is not a member fails here, before anything is published.
    TVR_TRY(const Key key, vault::open_v3(loaded, device_secret, self.pub));
    VaultFileV3 copy = loaded;
    TVR_TRY_VOID(vault::add_trusted_device(copy, key, new_device_public, new_device_name, random));
    // Adds the proof to a vault that has no key history, so that the published copy can show which
    // key is current.
    TVR_TRY_VOID(vault::ensure_currency_proof(copy, key, random));
    return Change<std::monostate>{{}, std::move(copy)};
  };
  return add_with(store, new_device_public, mutate);
}

Result<VaultFileV3> add_trusted_device_with_key_confirmed(rotation::VaultStore& store,
                                                          const Key& key, ByteView device_secret,
                                                          ByteView new_device_public,
                                                          std::string_view new_device_name,
                                                          base::RandomSource& random) {
  const Mutation<std::monostate> mutate =
      [&](int, const VaultFileV3& loaded) -> Result<Change<std::monostate>> {
    // Checked on every load: a re-key by another device between attempts makes the key stale.
    TVR_TRY_VOID(vault::check_current_key(loaded, key, device_secret));
    VaultFileV3 copy = loaded;
    // Unlike the addition through this device's own entry, this one leaves a missing key history
    // missing.
    TVR_TRY_VOID(vault::add_trusted_device(copy, key, new_device_public, new_device_name, random));
    return Change<std::monostate>{{}, std::move(copy)};
  };
  return add_with(store, new_device_public, mutate);
}

Result<Revoked> revoke_device_confirmed(rotation::VaultStore& store, ByteView device_secret,
                                        std::string_view device_pub, std::uint64_t now_ms,
                                        base::RandomSource& random) {
  TVR_TRY(const Identity self, identity_of(device_secret));
  // Decided before the store is read. Leaving goes through revoke_self_confirmed, whose
  // confirmation does not need an own entry afterwards.
  if (device_pub == self.pub_b64) return fail(Case::MalformedVault, std::string(kCannotRevokeSelf));

  // Set on the first load and kept across attempts. With a first epoch of 3, a later load at 4
  // means someone re-keyed, while another 3 means nobody did; updating it on each load would hide
  // that difference.
  std::optional<std::uint32_t> first_epoch;
  const Mutation<Key> mutate = [&](int attempt, const VaultFileV3& loaded) -> Result<Change<Key>> {
    if (!first_epoch) first_epoch = loaded.key_epoch;
    const bool rekeyed_since = *first_epoch < loaded.key_epoch;
    TVR_TRY(Key key, vault::open_v3(loaded, device_secret, self.pub));
    if (lists(loaded, device_pub)) {
      VaultFileV3 copy = loaded;
      // Removes the entry and makes a new key in one step, so the removed device's old key no
      // longer opens the vault.
      TVR_TRY(Key fresh, vault::revoke_device_v3(copy, key, device_pub, now_ms, random));
      return Change<Key>{std::move(fresh), std::move(copy)};
    }
    // Getting past attempt 0 means the device was listed then. Only on the first load does its
    // absence mean that the caller named an unknown device.
    if (attempt == 0) return fail(Case::NotFound, "trusted device");
    // Gone since our first try: when someone re-keyed meanwhile the removal is done, else the
    // device may still hold the key and we re-key ourselves.
    if (rekeyed_since) return Change<Key>{std::move(key), std::nullopt};
    VaultFileV3 copy = loaded;
    TVR_TRY(Key fresh, vault::rekey_v3_for(copy, key, now_ms, random));
    return Change<Key>{std::move(fresh), std::move(copy)};
  };
  // A missing entry is not enough: another device may have removed it under a key of its own, and
  // `fresh` would then be the wrong key to hand back. So the key in our own entry must match
  // `fresh` too.
  const Confirmation<Key> confirm = [&](const VaultFileV3& read_back, const Key& fresh) {
    if (lists(read_back, device_pub)) return false;
    auto opened = vault::open_v3(read_back, device_secret, self.pub);
    if (!opened) return false;
    return crypto::verify_check_value(fresh, crypto::check_value(*opened));
  };
  return revoked_of(commit_vault_update<Key>(store, mutate, confirm));
}

Result<Revoked> revoke_self_confirmed(rotation::VaultStore& store, ByteView device_secret,
                                      std::uint64_t now_ms, base::RandomSource& random) {
  TVR_TRY(const Identity self, identity_of(device_secret));
  const Mutation<Key> mutate = [&](int, const VaultFileV3& loaded) -> Result<Change<Key>> {
    // Comes before the last-device check, so a device that is not a member gets the error of the
    // failed open instead.
    TVR_TRY(const Key key, vault::open_v3(loaded, device_secret, self.pub));
    // Counted by other devices, not entries: a second entry of our own would still leave a
    // vault that nobody can open.
    if (!lists_others(loaded, self.pub_b64))
      return fail(Case::MalformedVault, std::string(kLastDevice));
    VaultFileV3 copy = loaded;
    TVR_TRY(Key fresh, vault::revoke_device_v3(copy, key, self.pub_b64, now_ms, random));
    return Change<Key>{std::move(fresh), std::move(copy)};
  };
  // With our entry gone the key can no longer be read through it, so the key history has to prove
  // `fresh`.
  const Confirmation<Key> confirm = [&](const VaultFileV3& read_back, const Key& fresh) {
    return !lists(read_back, self.pub_b64) && vault::proves_current_key(read_back, fresh);
  };
  return revoked_of(commit_vault_update<Key>(store, mutate, confirm));
}

// Goes by whether this device is listed, then by what can vouch for `key`: its own entry, the key
// history, or evidence. A key that nothing vouches for is refused and never wrapped.
Result<HealOutcome> heal_into_with_evidence(VaultFileV3& vault, const Key& key,
                                            ByteView device_secret, std::string_view device_name,
                                            const Evidence& evidence, base::RandomSource& random) {
  if (vault.v != vault::kFormatV3) return fail(Error::incompatible_vault_version(vault.v));
  TVR_TRY(const Identity self, identity_of(device_secret));
  if (lists(vault, self.pub_b64)) {
    if (vault.key_history) {
      if (vault::verify_own_vault(vault, key, device_secret, self.pub)) {
        return HealOutcome::AlreadyPresent;
      }
      // Listed, but the entry does not open to our key: "already present" would report a
      // device that cannot open the vault as sound. One that proves the current key gets its
      // entry refreshed; any other is stale.
      if (!vault::proves_current_key(vault, key)) return fail(Case::StaleVaultKey);
      // For a listed device this replaces the entry in place, so no second one appears.
      TVR_TRY_VOID(vault::add_trusted_device(vault, key, self.pub, device_name, random));
      TVR_TRY_VOID(vault::verify_own_vault(vault, key, device_secret, self.pub));
      return HealOutcome::Healed;
    }
    // The entry must open to `key` before the proof is written; otherwise an outdated key could be
    // recorded as the current one.
    TVR_TRY_VOID(vault::verify_own_vault(vault, key, device_secret, self.pub));
    TVR_TRY_VOID(vault::ensure_currency_proof(vault, key, random));
    return HealOutcome::ProofStamped;
  }
  if (!vault::proves_current_key(vault, key)) {
    // Without a history only a fresh vault can be vouched for, by other devices' clips.
    if (vault.key_history || vault.key_epoch != 0) return fail(Case::StaleVaultKey);
    // An empty `evidence` counts as none, and must be tested first because calling an empty
    // std::function throws.
    if (!evidence || !evidence(0)) return fail(Case::StaleVaultKey);
    // The sealed history is empty because a vault at epoch 0 has no earlier keys to record.
    TVR_TRY(std::string sealed, vault::seal_key_history({}, key, 0, random));
    vault.key_history = std::move(sealed);
  }
  TVR_TRY_VOID(vault::add_trusted_device(vault, key, self.pub, device_name, random));
  TVR_TRY_VOID(vault::verify_own_vault(vault, key, device_secret, self.pub));
  return HealOutcome::Healed;
}

Result<HealOutcome> heal_own_entry_with_evidence(rotation::VaultStore& store, const Key& key,
                                                 ByteView device_secret,
                                                 std::string_view device_name,
                                                 const Evidence& evidence,
                                                 base::RandomSource& random) {
  TVR_TRY(const Identity self, identity_of(device_secret));
  for (int attempt = 0; attempt < kConfirmAttempts; ++attempt) {
    TVR_TRY(VaultFileV3 loaded, store.load());
    VaultFileV3 copy = loaded;
    TVR_TRY(const HealOutcome outcome,
            heal_into_with_evidence(copy, key, device_secret, device_name, evidence, random));
    // Nothing was changed, so nothing is published. A retry can end here too, when the vault it
    // loads already holds a sound entry.
    if (outcome == HealOutcome::AlreadyPresent) return outcome;
    auto published = store.publish(copy);
    if (!published && published.error().code() == Case::VaultWriteLost) continue;
    TVR_TRY_VOID(std::move(published));
    const auto confirmed = [&](const VaultFileV3& read_back) {
      if (!vault::verify_own_vault(read_back, key, device_secret, self.pub)) return false;
      // After `Healed`, a copy without a history passes on its entry alone. After `ProofStamped`
      // the history is the change itself, so it must be there and open under the key.
      return (outcome == HealOutcome::Healed && !read_back.key_history) ||
             vault::proves_current_key(read_back, key);
    };
    TVR_TRY(VaultFileV3 read_back, store.load());
    if (!confirmed(read_back)) continue;
    store.settle();
    TVR_TRY(VaultFileV3 settled, store.load());
    if (confirmed(settled)) return outcome;
  }
  return fail(Case::VaultWriteLost);
}

// Failures are folded into a code instead of being returned, so a secret without a public key also
// reads as `Stale`.
Diagnosis diagnose(const VaultFileV3& vault, const Key& key, ByteView device_secret) {
  using Code = DiagnosisCode;
  const auto found = [&](Code code) { return Diagnosis{code, vault.v}; };
  if (vault.v != vault::kFormatV3) return found(Code::NotFormat3);
  auto self = identity_of(device_secret);
  if (!self) return found(Code::Stale);
  if (lists(vault, self->pub_b64)) {
    if (!vault::verify_own_vault(vault, key, device_secret, self->pub)) return found(Code::Stale);
    return found(vault.key_history ? Code::Healthy : Code::NeedsProof);
  }
  // The epoch is not looked at: a vault at epoch 3 gets this code too, although a heal refuses it
  // without asking for evidence.
  if (!vault.key_history) return found(Code::NeedsEvidence);
  return found(vault::proves_current_key(vault, key) ? Code::Healthy : Code::Stale);
}

}  // namespace tolvarine_core::vault_heal
