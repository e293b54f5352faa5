// "recovery_v2" members (standard base64 where text):
//   salt, m_cost, t_cost, parallelism  Argon2id of the passphrase (65536 KiB, 3, 4 when written)
//   secret_wrap   nonce (24) || XChaCha20-Poly1305 of the 32-byte recovery secret (48),
//                 associated data: the recovery-secret label || SHA-256 of the key_wrap bytes
//                 || vault_id; 72 bytes
//   recovery_pub  the 32-byte X25519 recovery public key
//   key_wrap      the 80-byte wrap of the vault key to recovery_pub
//   pub_mac       HMAC-SHA256(subkey(vault key, recovery-pub label), vault_id || recovery_pub)
// Legacy "recovery": salt and costs as above; wrap = nonce (24) || XChaCha20-Poly1305 of the
// vault key, associated data: the legacy recovery label.
#include "vault/recovery.hpp"

#include <algorithm>
#include <vector>

#include "base/base64.hpp"
#include "base/secret.hpp"
#include "vault/hpke.hpp"
#include "vault/vault.hpp"
#include "vault/vault_seal.hpp"

namespace tolvarine_core::vault {
namespace {

using base::Base64Alphabet;
using crypto::ByteView;
using crypto::Key;

// Shared by every device of a vault: these texts can never change.
constexpr std::string_view kRecoverySecretLabel = "tolvarine recovery secret v2";
constexpr std::string_view kRecoveryPubLabel = "tolvarine recovery pub v2";
constexpr std::string_view kLegacyRecoveryLabel = "tolvarine recovery v1";
static_assert(kRecoverySecretLabel.size() == 28);
static_assert(kRecoveryPubLabel.size() == 25);
static_assert(kLegacyRecoveryLabel.size() == 21);

crypto::KdfParams params_of(std::uint32_t m, std::uint32_t t, std::uint32_t p) {
  return crypto::KdfParams{m, t, p};
}

// The wrap is sealed to a public key, so anyone who can write the vault file could put in a
// wrap of a key they know, with a MAC under that key. Binding the wrap and the vault id into
// the secret's seal makes any such swap fail to open with the passphrase.
std::vector<std::uint8_t> secret_binding(ByteView key_wrap, std::string_view vault_id) {
  const crypto::Digest wrap_hash = crypto::sha256(key_wrap);
  // Sized once and filled in place (growing it by inserts trips GCC 12's bounds check at -O3).
  std::vector<std::uint8_t> ad(kRecoverySecretLabel.size() + wrap_hash.size() + vault_id.size());
  auto at = std::copy(kRecoverySecretLabel.begin(), kRecoverySecretLabel.end(), ad.begin());
  at = std::copy(wrap_hash.begin(), wrap_hash.end(), at);
  std::copy(vault_id.begin(), vault_id.end(), at);
  return ad;
}

// nonce || sealed, opened under the passphrase key: `MalformedKey` with `what` and "is too short
// to contain a nonce" when the blob cannot hold one, `WrongPassphrase` when it does not open.
Result<base::SecretBytes> open_nonce_prefixed(const Key& key, ByteView blob, ByteView ad,
                                              std::string_view what) {
  if (blob.size() < crypto::kNonceLen) {
    return fail(Case::MalformedKey, std::string(what) + " is too short to contain a nonce");
  }
  crypto::Nonce nonce{};
  std::copy_n(blob.begin(), crypto::kNonceLen, nonce.begin());
  auto opened = crypto::decrypt(key, nonce, ad, blob.subspan(crypto::kNonceLen));
  if (!opened && opened.error().code() == Case::Decrypt) return fail(Case::WrongPassphrase);
  return opened;
}

}  // namespace

crypto::HmacSha256 recovery_pub_mac_ctx(const Key& key, std::string_view vault_id,
                                        ByteView recovery_pub) {
  const Key mac_key = crypto::derive_subkey(key, kRecoveryPubLabel);
  crypto::HmacSha256 ctx(mac_key.bytes());
  ctx.update(vault_id);
  ctx.update(recovery_pub);
  return ctx;
}

crypto::Digest recovery_pub_mac(const Key& key, std::string_view vault_id, ByteView recovery_pub) {
  return recovery_pub_mac_ctx(key, vault_id, recovery_pub).finish();
}

Result<void> set_recovery_passphrase(VaultFileV3& vault, const Key& key,
                                     std::string_view passphrase, ByteView device_secret,
                                     base::RandomSource& random) {
  if (passphrase.size() < kMinRecoveryPassphrase) return fail(Case::WeakPassphrase);
  TVR_TRY_VOID(check_current_key(vault, key, device_secret));
  TVR_TRY(const Salt salt, crypto::random_array<16>(random));
  TVR_TRY(const Key passphrase_key, crypto::derive_key(passphrase, salt, kRecoveryKdf));

  base::SecretBytes secret(32);
  TVR_TRY_VOID(random.fill(secret.span()));
  TVR_TRY(const hpke::PublicKey recovery_pub, hpke::public_key_of(secret.span()));
  TVR_TRY(const vault_seal::Wrap key_wrap,
          vault_seal::seal_key_to_pubkey(key, recovery_pub, random));

  TVR_TRY(const crypto::Nonce nonce, crypto::random_array<crypto::kNonceLen>(random));
  TVR_TRY(const std::vector<std::uint8_t> sealed_secret,
          crypto::encrypt(passphrase_key, nonce, secret_binding(key_wrap, vault.vault_id),
                          secret.span()));
  std::vector<std::uint8_t> secret_wrap(nonce.begin(), nonce.end());
  secret_wrap.insert(secret_wrap.end(), sealed_secret.begin(), sealed_secret.end());

  const crypto::Digest mac = recovery_pub_mac(key, vault.vault_id, recovery_pub);

  RecoveryWrapV2 record;
  record.salt = salt;
  record.m_cost = kRecoveryKdf.m_cost;
  record.t_cost = kRecoveryKdf.t_cost;
  record.parallelism = kRecoveryKdf.parallelism;
  record.secret_wrap = base::base64_encode(secret_wrap);
  record.recovery_pub = base::base64_encode(recovery_pub);
  record.key_wrap = base::base64_encode(key_wrap);
  record.pub_mac = base::base64_encode(mac);
  vault.recovery_v2 = std::move(record);
  vault.recovery.reset();
  return {};
}

Result<Key> recover_with_passphrase(const VaultFileV3& vault, std::string_view passphrase) {
  if (!vault.recovery_v2) return recover_from_legacy_wrap(vault, passphrase);
  const RecoveryWrapV2& rec = *vault.recovery_v2;
  TVR_TRY(
      const Key passphrase_key,
      crypto::derive_key(passphrase, rec.salt, params_of(rec.m_cost, rec.t_cost, rec.parallelism)));

  auto key_wrap = base::base64_decode(rec.key_wrap, Base64Alphabet::kStandardPadded);
  if (!key_wrap) return fail(Case::MalformedKey, "recovery key wrap is not valid base64");
  auto secret_wrap = base::base64_decode(rec.secret_wrap, Base64Alphabet::kStandardPadded);
  if (!secret_wrap) return fail(Case::MalformedKey, "recovery secret wrap is not valid base64");
  TVR_TRY(const base::SecretBytes secret,
          open_nonce_prefixed(passphrase_key, *secret_wrap,
                              secret_binding(*key_wrap, vault.vault_id), "recovery secret wrap"));
  if (secret.size() != 32) {
    return fail(Case::MalformedKey, "recovery secret has the wrong length");
  }
  TVR_TRY(Key key, vault_seal::open_sealed_key(*key_wrap, secret.span()));

  // The seal covers the wrap and the id; the public key, the MAC and the history must still
  // agree with the key it opened to.
  TVR_TRY(const hpke::PublicKey derived_pub, hpke::public_key_of(secret.span()));
  auto stored_pub = base::base64_decode(rec.recovery_pub, Base64Alphabet::kStandardPadded);
  auto stored_mac = base::base64_decode(rec.pub_mac, Base64Alphabet::kStandardPadded);
  if (!stored_pub || !stored_mac || !base::equal_ct(*stored_pub, derived_pub)) {
    return fail(Case::RecoveryWrapTampered);
  }
  const crypto::Digest mac = recovery_pub_mac(key, vault.vault_id, *stored_pub);
  if (!base::equal_ct(*stored_mac, mac)) return fail(Case::RecoveryWrapTampered);
  if (vault.key_history && !proves_current_key(vault, key)) return fail(Case::RecoveryWrapTampered);
  return key;
}

Result<Key> recover_from_legacy_wrap(const VaultFileV3& vault, std::string_view passphrase) {
  if (!vault.recovery) return fail(Case::NoRecovery);
  const RecoveryWrap& rec = *vault.recovery;
  TVR_TRY(
      const Key passphrase_key,
      crypto::derive_key(passphrase, rec.salt, params_of(rec.m_cost, rec.t_cost, rec.parallelism)));
  auto wrap = base::base64_decode(rec.wrap, Base64Alphabet::kStandardPadded);
  if (!wrap) return fail(Case::MalformedKey, "recovery wrap is not valid base64");
  TVR_TRY(const base::SecretBytes opened,
          open_nonce_prefixed(passphrase_key, *wrap, crypto::as_bytes(kLegacyRecoveryLabel),
                              "recovery wrap"));
  if (opened.size() != 32) {
    return fail(Case::MalformedKey, "recovered key has the wrong length");
  }
  TVR_TRY(Key key, Key::from_bytes(opened.span()));
  // A key that does not open the history is not the vault's current key; adopting it would
  // leave this device sealing clips nobody else can read.
  if (vault.key_history && !proves_current_key(vault, key)) return fail(Case::StaleVaultKey);
  return key;
}

}  // namespace tolvarine_core::vault
