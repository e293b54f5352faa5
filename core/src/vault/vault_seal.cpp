// A wrap is one RFC 9180 base-mode seal, DHKEM(X25519, HKDF-SHA256) / HKDF-SHA256 / AES-256-GCM,
// with the wrap label as info and empty associated data:
//   offset 0   32 bytes  encapsulated (ephemeral) public key
//   offset 32  32 bytes  AES-256-GCM ciphertext of the vault key
//   offset 64  16 bytes  AES-256-GCM tag
#include "vault/vault_seal.hpp"

#include <algorithm>
#include <string_view>

#include "vault/hpke.hpp"

namespace tolvarine_core::vault_seal {
namespace {

// Every device opens what every other device sealed: this text can never change.
constexpr std::string_view kWrapLabel = "tolvarine vault key wrap v3";
static_assert(kWrapLabel.size() == 27);

}  // namespace

Result<Wrap> seal_key_to_pubkey(const crypto::Key& key, crypto::ByteView recipient_public,
                                base::RandomSource& random) {
  // The seal fails only with `MalformedKey`, `Random` or `Encrypt`, as a wrap does.
  TVR_TRY(const std::vector<std::uint8_t> sealed,
          hpke::seal_base(hpke::Aead::Aes256Gcm, recipient_public, crypto::as_bytes(kWrapLabel), {},
                          key.bytes(), random));
  if (sealed.size() != kWrapLen) return fail(Case::Encrypt);
  Wrap wrap{};
  std::copy(sealed.begin(), sealed.end(), wrap.begin());
  return wrap;
}

Result<crypto::Key> open_sealed_key(crypto::ByteView wrap, crypto::ByteView recipient_secret) {
  if (wrap.size() != kWrapLen) return fail(Case::Decrypt);
  // The open fails only with `MalformedKey`, `Decrypt` or (libsodium not starting) `Encrypt`.
  TVR_TRY(const base::SecretBytes opened, hpke::open_base(hpke::Aead::Aes256Gcm, recipient_secret,
                                                          crypto::as_bytes(kWrapLabel), {}, wrap));
  // The plaintext buffer wipes itself whatever its length.
  if (opened.size() != crypto::kKeyLen) return fail(Case::Decrypt);
  return crypto::Key::from_bytes(opened.span());
}

}  // namespace tolvarine_core::vault_seal
