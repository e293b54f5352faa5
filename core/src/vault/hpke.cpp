// Byte layout of a sealed message:
//   offset 0   32 bytes   enc: the sender's ephemeral X25519 public key
//   offset 32  n bytes    AES-GCM ciphertext of the n plaintext bytes
//   offset 32+n 16 bytes  AES-GCM tag
// The key schedule follows RFC 9180 sections 4 and 5.1 with an empty PSK and PSK id.
#include "vault/hpke.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/sodium.hpp"

namespace tolvarine_core::hpke {
namespace {

using base::SecretBytes;

constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::uint16_t kKemId = 0x0020;
constexpr std::uint16_t kKdfId = 0x0001;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kSecretLen = 32;

constexpr std::string_view kBadPublic = "recipient public key is not a valid X25519 point";
constexpr std::string_view kBadSecret = "recipient secret key must be 32 bytes";

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::vector<std::uint8_t> kem_suite_id() {
  std::vector<std::uint8_t> id{'K', 'E', 'M'};
  put_u16(id, kKemId);
  return id;
}

std::vector<std::uint8_t> hpke_suite_id(Aead aead) {
  std::vector<std::uint8_t> id{'H', 'P', 'K', 'E'};
  put_u16(id, kKemId);
  put_u16(id, kKdfId);
  put_u16(id, static_cast<std::uint16_t>(aead));
  return id;
}

std::size_t key_len(Aead aead) {
  return aead == Aead::Aes128Gcm ? 16 : 32;
}

void append(SecretBytes& out, ByteView bytes) {
  out.append(bytes);
}
void append(SecretBytes& out, std::string_view text) {
  out.append(crypto::as_bytes(text));
}

crypto::Key labeled_extract(const std::vector<std::uint8_t>& suite, ByteView salt,
                            std::string_view label, ByteView ikm) {
  SecretBytes labeled;
  append(labeled, kVersionLabel);
  append(labeled, suite);
  append(labeled, label);
  append(labeled, ikm);
  return crypto::hkdf_extract(salt, labeled.span());
}

Result<SecretBytes> labeled_expand(const std::vector<std::uint8_t>& suite, const crypto::Key& prk,
                                   std::string_view label, ByteView info, std::size_t length) {
  SecretBytes labeled;
  const std::uint8_t len_be[2] = {static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length & 0xFF)};
  append(labeled, ByteView(len_be, 2));
  append(labeled, kVersionLabel);
  append(labeled, suite);
  append(labeled, label);
  append(labeled, info);
  return crypto::hkdf_expand(prk.bytes(), labeled.span(), length);
}

// DH then ExtractAndExpand of the KEM; false when the shared point is all zeros (a
// low-order public key), which libsodium reports.
Result<bool> kem_shared_secret(ByteView secret, ByteView peer_public, ByteView enc,
                               ByteView recipient_public, SecretBytes& shared) {
  SecretBytes dh(32);
  if (crypto_scalarmult(dh.data(), secret.data(), peer_public.data()) != 0) return false;
  SecretBytes kem_context;
  append(kem_context, enc);
  append(kem_context, recipient_public);
  const auto suite = kem_suite_id();
  const crypto::Key prk = labeled_extract(suite, {}, "eae_prk", dh.span());
  TVR_TRY(shared, labeled_expand(suite, prk, "shared_secret", kem_context.span(), kSecretLen));
  return true;
}

struct AeadKeys {
  SecretBytes key;
  std::array<std::uint8_t, kNonceLen> nonce{};  // base_nonce, which is the nonce of message 0
};

Result<AeadKeys> key_schedule(Aead aead, const SecretBytes& shared, ByteView info) {
  const auto suite = hpke_suite_id(aead);
  const crypto::Key psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", {});
  const crypto::Key info_hash = labeled_extract(suite, {}, "info_hash", info);
  std::vector<std::uint8_t> context{0x00};  // mode_base
  context.insert(context.end(), psk_id_hash.bytes().begin(), psk_id_hash.bytes().end());
  context.insert(context.end(), info_hash.bytes().begin(), info_hash.bytes().end());
  const crypto::Key secret = labeled_extract(suite, shared.span(), "secret", {});
  AeadKeys keys;
  TVR_TRY(keys.key, labeled_expand(suite, secret, "key", context, key_len(aead)));
  TVR_TRY(SecretBytes nonce, labeled_expand(suite, secret, "base_nonce", context, kNonceLen));
  std::copy(nonce.span().begin(), nonce.span().end(), keys.nonce.begin());
  return keys;
}

const EVP_CIPHER* cipher_of(Aead aead) {
  return aead == Aead::Aes128Gcm ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

struct CipherCtx {
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

bool fits_int(std::size_t n) {
  return n <= static_cast<std::size_t>(INT_MAX);
}

// Appends ciphertext and tag to `out`.
bool gcm_seal(Aead aead, const AeadKeys& keys, ByteView aad, ByteView plaintext,
              std::vector<std::uint8_t>& out) {
  if (!fits_int(aad.size()) || !fits_int(plaintext.size())) return false;
  CipherCtx c;
  if (c.ctx == nullptr) return false;
  if (EVP_EncryptInit_ex(c.ctx, cipher_of(aead), nullptr, keys.key.data(), keys.nonce.data()) != 1)
    return false;
  int len = 0;
  if (!aad.empty() &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kTagLen);
  if (!plaintext.empty() && EVP_EncryptUpdate(c.ctx, out.data() + start, &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1)
    return false;
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + start + plaintext.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                             out.data() + start + plaintext.size()) == 1;
}

bool gcm_open(Aead aead, const AeadKeys& keys, ByteView aad, ByteView sealed,
              SecretBytes& plaintext) {
  if (sealed.size() < kTagLen || !fits_int(aad.size()) || !fits_int(sealed.size())) return false;
  const std::size_t body = sealed.size() - kTagLen;
  CipherCtx c;
  if (c.ctx == nullptr) return false;
  if (EVP_DecryptInit_ex(c.ctx, cipher_of(aead), nullptr, keys.key.data(), keys.nonce.data()) != 1)
    return false;
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  SecretBytes out(body);
  if (body > 0 &&
      EVP_DecryptUpdate(c.ctx, out.data(), &len, sealed.data(), static_cast<int>(body)) != 1)
    return false;
  std::array<std::uint8_t, kTagLen> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1)
    return false;
  std::array<std::uint8_t, 16> tail{};
  if (EVP_DecryptFinal_ex(c.ctx, tail.data(), &len) != 1) return false;  // tag mismatch
  plaintext = std::move(out);
  return true;
}

}  // namespace

Result<KeyPair> derive_key_pair(ByteView ikm) {
  TVR_TRY_VOID(base::ensure_sodium());
  const auto suite = kem_suite_id();
  const crypto::Key prk = labeled_extract(suite, {}, "dkp_prk", ikm);
  KeyPair pair;
  TVR_TRY(pair.secret, labeled_expand(suite, prk, "sk", {}, 32));
  crypto_scalarmult_base(pair.public_key.data(), pair.secret.data());
  return pair;
}

Result<PublicKey> public_key_of(ByteView secret) {
  TVR_TRY_VOID(base::ensure_sodium());
  if (secret.size() != 32) return fail(Case::MalformedKey, std::string(kBadSecret));
  PublicKey pub{};
  if (crypto_scalarmult_base(pub.data(), secret.data()) != 0) {
    return fail(Case::MalformedKey, std::string(kBadSecret));
  }
  return pub;
}

Result<std::vector<std::uint8_t>> seal_base_with_ikm(Aead aead, ByteView recipient_public,
                                                     ByteView info, ByteView aad,
                                                     ByteView plaintext, ByteView ikm_e) {
  if (recipient_public.size() != 32) return fail(Case::MalformedKey, std::string(kBadPublic));
  TVR_TRY(const KeyPair ephemeral, derive_key_pair(ikm_e));
  SecretBytes shared;
  TVR_TRY(const bool agreed, kem_shared_secret(ephemeral.secret.span(), recipient_public,
                                               ephemeral.public_key, recipient_public, shared));
  if (!agreed) return fail(Case::Encrypt, "the recipient key gives no shared secret");
  TVR_TRY(const AeadKeys keys, key_schedule(aead, shared, info));
  std::vector<std::uint8_t> out(ephemeral.public_key.begin(), ephemeral.public_key.end());
  if (!gcm_seal(aead, keys, aad, plaintext, out)) return fail(Case::Encrypt, "AES-GCM seal failed");
  return out;
}

Result<std::vector<std::uint8_t>> seal_base(Aead aead, ByteView recipient_public, ByteView info,
                                            ByteView aad, ByteView plaintext,
                                            base::RandomSource& random) {
  if (recipient_public.size() != 32) return fail(Case::MalformedKey, std::string(kBadPublic));
  SecretBytes seed(32);
  TVR_TRY_VOID(random.fill(seed.span()));
  return seal_base_with_ikm(aead, recipient_public, info, aad, plaintext, seed.span());
}

Result<SecretBytes> open_base(Aead aead, ByteView recipient_secret, ByteView info, ByteView aad,
                              ByteView sealed) {
  TVR_TRY_VOID(base::ensure_sodium());
  if (recipient_secret.size() != 32) return fail(Case::MalformedKey, std::string(kBadSecret));
  if (sealed.size() < kEncLen + kTagLen) return fail(Case::Decrypt);
  const ByteView enc = sealed.first(kEncLen);
  TVR_TRY(const PublicKey own_public, public_key_of(recipient_secret));
  SecretBytes shared;
  TVR_TRY(const bool agreed, kem_shared_secret(recipient_secret, enc, enc, own_public, shared));
  if (!agreed) return fail(Case::Decrypt);
  TVR_TRY(const AeadKeys keys, key_schedule(aead, shared, info));
  SecretBytes plaintext;
  if (!gcm_open(aead, keys, aad, sealed.subspan(kEncLen), plaintext)) return fail(Case::Decrypt);
  return plaintext;
}

}  // namespace tolvarine_core::hpke
