// The key history ("key_history", standard base64):
//   offset 0   24 bytes       random nonce
//   offset 24  36*N+16 bytes  XChaCha20-Poly1305 of N entries, tag last
// Each entry: key epoch (u32, big-endian, 4 bytes) then that epoch's vault key (32 bytes).
// Associated data: the history label followed by the vault's current "key_epoch" (u32 BE), so a
// history opens only under the current key and only in the epoch it was sealed for.
#include "vault/vault.hpp"

#include <algorithm>
#include <cstdio>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "vault/hpke.hpp"
#include "vault/vault_seal.hpp"

namespace tolvarine_core::vault {
namespace {

using base::Base64Alphabet;

// Every device derives and opens these independently: the texts can never change.
constexpr std::string_view kVaultIdLabel = "tolvarine vault id v3";
constexpr std::string_view kHistoryLabel = "tolvarine key history v3";
static_assert(kVaultIdLabel.size() == 21);
static_assert(kHistoryLabel.size() == 24);

// 4 bytes of epoch and 32 of key: 36 bytes an entry.
constexpr std::size_t kEntryLen = 4 + crypto::kKeyLen;

// 24 label bytes and 4 epoch bytes, high byte first: epoch 258 appends 0, 1 and 2 after a leading
// 0. Sealing and opening both build it here, so they cannot drift apart.
std::vector<std::uint8_t> history_aad(std::uint32_t epoch) {
  std::vector<std::uint8_t> aad(kHistoryLabel.begin(), kHistoryLabel.end());
  for (int shift = 24; shift >= 0; shift -= 8)
    aad.push_back(static_cast<std::uint8_t>(epoch >> shift));
  return aad;
}

std::string b64(ByteView bytes) {
  return base::base64_encode(bytes);
}

// The public key's base64 text doubles as the entry's identity for lookups. The name is not passed
// to the seal, so changing it leaves the wrap valid.
Result<TrustedDevice> entry_for(const Key& key, ByteView device_public, std::string_view name,
                                base::RandomSource& random) {
  TVR_TRY(const vault_seal::Wrap wrap, vault_seal::seal_key_to_pubkey(key, device_public, random));
  return TrustedDevice{b64(device_public), std::string(name), b64(wrap)};
}

// Compares the base64 text, not decoded bytes, so callers pass the standard padded form. The
// pointer is into the vault's own list and goes stale when that list changes.
const TrustedDevice* find_entry(const VaultFileV3& vault, std::string_view device_pub) {
  for (const auto& d : vault.trusted_devices) {
    if (d.device_pub == device_pub) return &d;
  }
  return nullptr;
}

// Compares values derived from the keys, in constant time, rather than the key bytes themselves.
bool same_key(const Key& a, const Key& b) {
  const crypto::Digest ca = crypto::check_value(a);
  const crypto::Digest cb = crypto::check_value(b);
  return base::equal_ct(ca, cb);
}

}  // namespace

// The id is random here, unlike the one `vault_id_from_key` derives, so it says nothing about the
// key.
Result<NewVault> create_v3(ByteView device_public, std::string_view device_name,
                           std::uint64_t now_ms, base::RandomSource& random) {
  TVR_TRY(Key key, crypto::random_key(random));
  TVR_TRY(std::string id, base::uuid_v4(random));
  TVR_TRY(VaultFileV3 vault,
          create_v3_with_key(key, device_public, device_name, std::move(id), now_ms, random));
  return NewVault{std::move(vault), std::move(key)};
}

// Starts at epoch 0 with one device and neither history nor recovery record. Until
// `ensure_currency_proof` or a rekey adds a history, a key can be proven current only through a
// device entry.
Result<VaultFileV3> create_v3_with_key(const Key& key, ByteView device_public,
                                       std::string_view device_name, std::string vault_id,
                                       std::uint64_t now_ms, base::RandomSource& random) {
  TVR_TRY(TrustedDevice entry, entry_for(key, device_public, device_name, random));
  VaultFileV3 vault;
  vault.v = kFormatV3;
  vault.vault_id = std::move(vault_id);
  vault.key_epoch = 0;
  vault.trusted_devices.push_back(std::move(entry));
  vault.rotated_at_ms = now_ms;
  return vault;
}

// Takes the first 16 of the subkey's 32 bytes. The same key gives the same id on every device, so
// a vault recreated from its key gets the same id wherever that is done.
std::string vault_id_from_key(const Key& key) {
  const Key sub = crypto::derive_subkey(key, kVaultIdLabel);
  return base::uuid_hex(sub.bytes().first<16>());
}

Result<VaultFileV3> recreate_own_vault_v3(const Key& key, ByteView device_secret,
                                          ByteView device_public, std::string_view device_name,
                                          std::uint64_t now_ms, base::RandomSource& random) {
  TVR_TRY(VaultFileV3 vault, create_v3_with_key(key, device_public, device_name,
                                                vault_id_from_key(key), now_ms, random));
  // Opens the new entry again with the secret, so a public key that does not belong to
  // `device_secret` is caught before the vault is handed out.
  TVR_TRY_VOID(verify_own_vault(vault, key, device_secret, device_public));
  return vault;
}

// The public key only picks the entry; the secret does the opening. A pair that does not match
// finds an entry and then fails to open it.
Result<Key> open_v3(const VaultFileV3& vault, ByteView device_secret, ByteView device_public) {
  const TrustedDevice* own = find_entry(vault, b64(device_public));
  if (own == nullptr) return fail(Case::NotTrustedDevice);
  auto wrap = base::base64_decode(own->wrap, Base64Alphabet::kStandardPadded);
  if (!wrap) return fail(Case::MalformedKey, "trusted device wrap is not valid base64");
  return vault_seal::open_sealed_key(*wrap, device_secret);
}

// Only a missing entry becomes an empty result. A damaged wrap or one that does not open stays an
// error, so callers do not mistake it for a device that was never added.
Result<std::optional<Key>> open_v3_or_none(const VaultFileV3& vault, ByteView device_secret,
                                           ByteView device_public) {
  auto key = open_v3(vault, device_secret, device_public);
  if (key) return std::optional<Key>(std::move(key).value());
  if (key.error().code() == Case::NotTrustedDevice) return std::optional<Key>();
  return fail(std::move(key).error());
}

Result<void> verify_own_vault(const VaultFileV3& vault, const Key& expected, ByteView device_secret,
                              ByteView device_public) {
  if (vault.v != kFormatV3) return fail(Error::incompatible_vault_version(vault.v));
  TVR_TRY(const Key opened, open_v3(vault, device_secret, device_public));
  if (!same_key(opened, expected)) return fail(Case::AuthFailed);
  return {};
}

Result<void> add_trusted_device(VaultFileV3& vault, const Key& key, ByteView new_device_public,
                                std::string_view new_device_name, base::RandomSource& random) {
  // The key is checked only where there is a history to check it against; otherwise the caller
  // must bring the current one.
  if (vault.key_history && !proves_current_key(vault, key)) return fail(Case::StaleVaultKey);
  TVR_TRY(TrustedDevice entry, entry_for(key, new_device_public, new_device_name, random));
  // Adding a known device again replaces its name and wrap in place, without a duplicate entry.
  // The new entry is sealed before this loop, so a failure there leaves the vault untouched.
  for (auto& d : vault.trusted_devices) {
    if (d.device_pub == entry.device_pub) {
      d.name = std::move(entry.name);
      d.wrap = std::move(entry.wrap);
      return {};
    }
  }
  vault.trusted_devices.push_back(std::move(entry));
  return {};
}

// A history decides alone when there is one, and `device_secret` is then unused. Otherwise the
// device's own entry must open to the same key.
Result<void> check_current_key(const VaultFileV3& vault, const Key& key, ByteView device_secret) {
  if (vault.key_history) {
    if (proves_current_key(vault, key)) return {};
    return fail(Case::StaleVaultKey);
  }
  TVR_TRY(const hpke::PublicKey own_public, hpke::public_key_of(device_secret));
  auto own = open_v3(vault, device_secret, own_public);
  // Whatever keeps the entry from opening, a missing entry included, is reported as
  // `StaleVaultKey`.
  if (!own || !same_key(*own, key)) return fail(Case::StaleVaultKey);
  return {};
}

Result<crypto::VaultKeys> keys_from_current(const VaultFileV3& vault, Key key) {
  // On failure `key` goes out of scope here, which wipes it.
  TVR_TRY(KeyHistory history, open_key_history(vault, key));
  return crypto::VaultKeys{std::move(key), vault.key_epoch, std::move(history)};
}

// Unlike `keys_from_current`, a history that does not open is replaced by an empty one: the
// current key stays usable while keys of earlier epochs are missing. The caller is not told which
// of the two it got.
crypto::VaultKeys keys_from_current_degraded(const VaultFileV3& vault, Key key) {
  auto history = open_key_history(vault, key);
  KeyHistory kept;
  if (history) kept = std::move(history).value();
  return crypto::VaultKeys{std::move(key), vault.key_epoch, std::move(kept)};
}

bool proves_current_key(const VaultFileV3& vault, const Key& key) {
  // Must come first: `open_key_history` succeeds with an empty result when there is no history,
  // which would make any key look proven.
  if (!vault.key_history) return false;
  return open_key_history(vault, key).has_value();
}

// Seals a history of no entries, 40 bytes of nonce and tag, which still opens only under this key
// and epoch. An existing history is kept as it is, without checking `key` against it.
Result<void> ensure_currency_proof(VaultFileV3& vault, const Key& key, base::RandomSource& random) {
  if (vault.key_history) return {};
  TVR_TRY(std::string sealed, seal_key_history({}, key, vault.key_epoch, random));
  vault.key_history = std::move(sealed);
  return {};
}

// Entries are written in the order given. Two of them make 72 bytes of plaintext and a blob of 24
// + 72 + 16 = 112 bytes before base64. `epoch` must be the one the vault will carry, or the result
// will not open.
Result<std::string> seal_key_history(const KeyHistory& entries, const Key& key, std::uint32_t epoch,
                                     base::RandomSource& random) {
  base::SecretBytes plaintext(entries.size() * kEntryLen);
  std::size_t at = 0;
  for (const auto& [entry_epoch, entry_key] : entries) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      plaintext[at++] = static_cast<std::uint8_t>(entry_epoch >> shift);
    }
    std::copy(entry_key.bytes().begin(), entry_key.bytes().end(),
              plaintext.span().begin() + static_cast<std::ptrdiff_t>(at));
    at += crypto::kKeyLen;
  }
  TVR_TRY(const crypto::Nonce nonce, crypto::random_array<crypto::kNonceLen>(random));
  TVR_TRY(const std::vector<std::uint8_t> sealed,
          crypto::encrypt(key, nonce, history_aad(epoch), plaintext.span()));
  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return b64(blob);
}

Result<KeyHistory> open_key_history(const VaultFileV3& vault, const Key& key) {
  if (!vault.key_history) return KeyHistory{};
  auto blob = base::base64_decode(*vault.key_history, Base64Alphabet::kStandardPadded);
  if (!blob) return fail(Case::MalformedKey, "key history is not valid base64");
  if (blob->size() < crypto::kNonceLen) {
    return fail(Case::MalformedKey, "key history is too short to contain a nonce");
  }
  crypto::Nonce nonce{};
  std::copy_n(blob->begin(), crypto::kNonceLen, nonce.begin());
  // The vault's own epoch goes into the associated data, so changing `key_epoch` alone makes the
  // history unreadable even with the right key.
  TVR_TRY(const base::SecretBytes plaintext,
          crypto::decrypt(key, nonce, history_aad(vault.key_epoch),
                          ByteView(*blob).subspan(crypto::kNonceLen)));
  // Whole entries only: 72 bytes are two, 70 are refused. Zero bytes are valid and give an empty
  // history.
  if (plaintext.size() % kEntryLen != 0) {
    return fail(Case::MalformedKey, "key history has a truncated entry");
  }
  if (plaintext.size() > kMaxHistoryEntries * kEntryLen) {
    return fail(Case::MalformedKey, "key history has too many entries");
  }
  KeyHistory history;
  history.reserve(plaintext.size() / kEntryLen);
  for (std::size_t at = 0; at < plaintext.size(); at += kEntryLen) {
    const auto p = plaintext.span().subspan(at, kEntryLen);
    // Widened before shifting, since a byte of 128 or more shifted left by 24 would not fit a
    // signed int.
    const std::uint32_t epoch = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    TVR_TRY(Key k, Key::from_bytes(p.subspan(4)));
    history.emplace_back(epoch, std::move(k));
  }
  return history;
}

// Works on locals until everything that can fail is done, then updates the vault in one run of
// assignments. The returned key is the only unsealed copy the caller gets.
Result<Key> rekey_v3_for(VaultFileV3& vault, const Key& current, std::uint64_t now_ms,
                         base::RandomSource& random) {
  if (vault.v != kFormatV3) return fail(Error::incompatible_vault_version(vault.v));
  if (vault.trusted_devices.empty()) {
    return fail(Case::MalformedVault, "cannot rekey a vault with no trusted devices");
  }
  if (vault.key_epoch == UINT32_MAX) {
    return fail(Case::MalformedVault, "vault key epoch would overflow");
  }
  const std::uint32_t new_epoch = vault.key_epoch + 1;
  TVR_TRY(KeyHistory history, open_key_history(vault, current));
  // The outgoing key is filed under the epoch it served, so what was sealed in that epoch can
  // still be opened through the history.
  history.emplace_back(vault.key_epoch, current.clone());
  std::stable_sort(history.begin(), history.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Ascending epochs put the oldest in front, so the excess is cut there. A history that was
  // already full grows by one and loses one.
  if (history.size() > kMaxHistoryEntries) {
    const std::size_t drop = history.size() - kMaxHistoryEntries;
    base::log::log("vault: key history full, clips of the " + std::to_string(drop) +
                   " oldest key epoch(s) can no longer be opened");
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  TVR_TRY(Key fresh, crypto::random_key(random));
  // Sealed for the new epoch while the vault still shows the old one; the two agree only once
  // `key_epoch` is assigned below.
  TVR_TRY(std::string sealed_history, seal_key_history(history, fresh, new_epoch, random));

  std::vector<TrustedDevice> devices;
  devices.reserve(vault.trusted_devices.size());
  // Every device still listed gets the fresh key, so a device to be shut out must be gone from the
  // list beforehand. One unreadable public key fails the whole rekey.
  for (const auto& d : vault.trusted_devices) {
    auto pub = base::base64_decode(d.device_pub, Base64Alphabet::kStandardPadded);
    if (!pub) return fail(Case::MalformedKey, "trusted device pubkey is not valid base64");
    if (pub->size() != 32)
      return fail(Case::MalformedKey, "trusted device pubkey must be 32 bytes");
    TVR_TRY(const vault_seal::Wrap wrap, vault_seal::seal_key_to_pubkey(fresh, *pub, random));
    devices.push_back(TrustedDevice{d.device_pub, d.name, b64(wrap)});
  }

  vault.trusted_devices = std::move(devices);
  vault.key_history = std::move(sealed_history);
  vault.key_epoch = new_epoch;
  // Both records lead to the outgoing key and cannot be remade without the passphrase, so they are
  // dropped.
  vault.recovery.reset();
  vault.recovery_v2.reset();
  vault.rotated_at_ms = now_ms;
  return fresh;
}

Result<Key> revoke_device_v3(VaultFileV3& vault, const Key& current, std::string_view device_pub,
                             std::uint64_t now_ms, base::RandomSource& random) {
  if (find_entry(vault, device_pub) == nullptr) return fail(Case::NotFound, "trusted device");
  if (vault.trusted_devices.size() == 1) {
    return fail(Case::MalformedVault, "cannot remove the last trusted device from a vault");
  }
  // The removal and the rekey happen on a copy, so a failed rekey does not leave a vault that has
  // lost the device but kept its key.
  VaultFileV3 copy = vault;
  // Removes every entry with this key. If duplicates were all the list held, it ends up empty and
  // `rekey_v3_for` refuses it. Erasing comes before the rekey so that the removed device gets no
  // wrap of the fresh key.
  std::erase_if(copy.trusted_devices,
                [&](const TrustedDevice& d) { return d.device_pub == device_pub; });
  TVR_TRY(Key fresh, rekey_v3_for(copy, current, now_ms, random));
  vault = std::move(copy);
  return fresh;
}

}  // namespace tolvarine_core::vault
