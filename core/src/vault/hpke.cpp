// Byte layout of a sealed message, in base and auth mode alike:
//   offset 0   32 bytes   enc: the sender's ephemeral X25519 public key
//   offset 32  n bytes    AES-GCM ciphertext of the n plaintext bytes
//   offset 32+n 16 bytes  AES-GCM tag
// The KEM and key schedule follow RFC 9180 sections 4.1 and 5.1 with an empty PSK and PSK id.
// Base and auth mode share one sealing and one opening path; auth mode adds the second DH (with
// the sender's static key) and the sender's public key to the KEM context, and its mode byte to
// the key schedule context.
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
// These ids, X25519 with HKDF-SHA256 and HKDF-SHA256 in RFC 9180, are mixed into the derivations
// below. Changing one changes the keys, and messages sealed before no longer open.
constexpr std::uint16_t kKemId = 0x0020;
constexpr std::uint16_t kKdfId = 0x0001;
// Also the default IV length of AES-GCM in OpenSSL, which is why no call sets it.
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kSecretLen = 32;

constexpr std::string_view kBadPublic = "recipient public key is not a valid X25519 point";
constexpr std::string_view kBadSecret = "recipient secret key must be 32 bytes";
constexpr std::string_view kBadSenderPublic = "sender public key is not a valid X25519 point";
constexpr std::string_view kBadSenderSecret = "sender secret key must be 32 bytes";

// The mode byte of the key schedule context (RFC 9180 section 5).
enum class Mode : std::uint8_t { Base = 0x00, Auth = 0x02 };

// Big-endian, as RFC 9180 encodes integers: 0x0020 becomes 00 20.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// "KEM" and the KEM id, 5 bytes in all. The KEM steps use this id and the key schedule uses
// hpke_suite_id, so the two stages never share a label.
std::vector<std::uint8_t> kem_suite_id() {
  std::vector<std::uint8_t> id{'K', 'E', 'M'};
  put_u16(id, kKemId);
  return id;
}

std::vector<std::uint8_t> hpke_suite_id(Aead aead) {
  std::vector<std::uint8_t> id{'H', 'P', 'K', 'E'};
  put_u16(id, kKemId);
  put_u16(id, kKdfId);
  // The numeric value of the enum goes into the key derivation, so renumbering Aead would make
  // older messages unreadable.
  put_u16(id, static_cast<std::uint16_t>(aead));
  return id;
}

std::size_t key_len(Aead aead) {
  // Has to agree with cipher_of, which makes the same choice: OpenSSL reads as many key bytes as
  // the cipher needs, whatever this returned.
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
  // The suite and label in front of the input keep extractions for different purposes apart, even
  // over equal input. The buffer is a SecretBytes because the input may be a DH result or a seed.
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
  // The output length leads the info as two big-endian bytes: 32 gives 00 20, 12 gives 00 0C.
  // Callers here ask for 32 bytes at most, well within two bytes.
  const std::uint8_t len_be[2] = {static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length & 0xFF)};
  append(labeled, ByteView(len_be, 2));
  append(labeled, kVersionLabel);
  append(labeled, suite);
  append(labeled, label);
  append(labeled, info);
  return crypto::hkdf_expand(prk.bytes(), labeled.span(), length);
}

// Appends DH(secret, peer_public) to `dh`; false when the shared point is all zeros (a
// low-order public key), which libsodium reports.
bool append_dh(SecretBytes& dh, ByteView secret, ByteView peer_public) {
  // Both keys have to be 32 bytes by now, as libsodium takes no lengths. The point is worked out
  // in a buffer of its own, so `dh` is unchanged on failure.
  SecretBytes point(32);
  if (crypto_scalarmult(point.data(), secret.data(), peer_public.data()) != 0) return false;
  dh.append(point.span());
  return true;
}

// ExtractAndExpand of the KEM over the DH output(s) and kem_context.
Result<SecretBytes> kem_shared_secret(const SecretBytes& dh, ByteView kem_context) {
  const auto suite = kem_suite_id();
  const crypto::Key prk = labeled_extract(suite, {}, "eae_prk", dh.span());
  return labeled_expand(suite, prk, "shared_secret", kem_context, kSecretLen);
}

// enc || pkR, and in auth mode || pkS.
SecretBytes kem_context_of(Mode mode, ByteView enc, ByteView recipient_public,
                           ByteView sender_public) {
  // Sender and recipient have to build this in the same order, or their shared secrets differ. In
  // base mode `sender_public` is ignored: sealing passes a zeroed key there and opening an empty
  // view.
  SecretBytes context;
  append(context, enc);
  append(context, recipient_public);
  if (mode == Mode::Auth) append(context, sender_public);
  return context;
}

struct AeadKeys {
  SecretBytes key;
  std::array<std::uint8_t, kNonceLen> nonce{};  // base_nonce, which is the nonce of message 0
};

// Derives the AEAD key and nonce from the KEM's shared secret. The context is the mode byte and
// two 32-byte hashes, 65 bytes; as the mode is part of it, a message sealed in one mode does not
// open in the other.
Result<AeadKeys> key_schedule(Mode mode, Aead aead, const SecretBytes& shared, ByteView info) {
  const auto suite = hpke_suite_id(aead);
  // The PSK id is empty but its hash still belongs in the context; leaving it out would break
  // agreement with RFC 9180.
  const crypto::Key psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", {});
  const crypto::Key info_hash = labeled_extract(suite, {}, "info_hash", info);
  std::vector<std::uint8_t> context{static_cast<std::uint8_t>(mode)};
  context.insert(context.end(), psk_id_hash.bytes().begin(), psk_id_hash.bytes().end());
  context.insert(context.end(), info_hash.bytes().begin(), info_hash.bytes().end());
  // The shared secret goes in as the salt, and the empty PSK is the input keying material, not the
  // other way round.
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

// Frees the OpenSSL context on every return path. Copying is deleted because two owners would free
// it twice; a null context may be freed.
struct CipherCtx {
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

// The EVP update calls take lengths as int, so anything larger has to be refused before the casts.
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
  // A null output pointer tells OpenSSL that these bytes are additional data: authenticated but
  // not encrypted. They have to go in before the plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  // Writes behind what `out` already holds. With the 32-byte enc in front and 5 bytes of
  // plaintext, `out` grows from 32 to 53: ciphertext at 32, tag at 37.
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kTagLen);
  if (!plaintext.empty() && EVP_EncryptUpdate(c.ctx, out.data() + start, &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1)
    return false;
  // GCM has no padding, so this writes no bytes; it completes the tag, which can be fetched only
  // afterwards.
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + start + plaintext.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                             out.data() + start + plaintext.size()) == 1;
}

bool gcm_open(Aead aead, const AeadKeys& keys, ByteView aad, ByteView sealed,
              SecretBytes& plaintext) {
  // The first test also protects the subtraction below, which would wrap around for input shorter
  // than a tag.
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
  // Decrypted bytes stay in this local until the tag has been checked, so on failure the caller's
  // `plaintext` is untouched.
  SecretBytes out(body);
  if (body > 0 &&
      EVP_DecryptUpdate(c.ctx, out.data(), &len, sealed.data(), static_cast<int>(body)) != 1)
    return false;
  std::array<std::uint8_t, kTagLen> tag{};
  // Copied out because OpenSSL takes the tag through a non-const pointer, while `sealed` is
  // read-only.
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1)
    return false;
  std::array<std::uint8_t, 16> tail{};
  if (EVP_DecryptFinal_ex(c.ctx, tail.data(), &len) != 1) return false;  // tag mismatch
  plaintext = std::move(out);
  return true;
}

// The length checks of a seal, before any randomness is drawn. `sender_secret` only in auth mode.
Result<void> check_seal_keys(Mode mode, ByteView recipient_public, ByteView sender_secret) {
  // Only lengths are checked here. A public key of the right length that gives an all-zero shared
  // point is caught later, by append_dh.
  if (recipient_public.size() != 32) return fail(Case::MalformedKey, std::string(kBadPublic));
  if (mode == Mode::Auth && sender_secret.size() != 32) {
    return fail(Case::MalformedKey, std::string(kBadSenderSecret));
  }
  return {};
}

// Encap (base) or AuthEncap (auth), then the key schedule and the AEAD: the one sealing path.
Result<std::vector<std::uint8_t>> seal_with_ikm(Mode mode, Aead aead, ByteView recipient_public,
                                                ByteView sender_secret, ByteView info, ByteView aad,
                                                ByteView plaintext, ByteView ikm_e) {
  // seal_random has checked already, but the with_ikm functions come straight here. The outcome
  // depends on the arguments alone: the same ikm_e, keys and info give the same AEAD key and
  // nonce, so an ikm_e must not be used again for another plaintext.
  TVR_TRY_VOID(check_seal_keys(mode, recipient_public, sender_secret));
  // Also starts libsodium, so it has to come before the first append_dh.
  TVR_TRY(const KeyPair ephemeral, derive_key_pair(ikm_e));
  PublicKey sender_public{};
  SecretBytes dh;
  if (!append_dh(dh, ephemeral.secret.span(), recipient_public)) {
    return fail(Case::Encrypt, "the recipient key gives no shared secret");
  }
  // The static DH goes after the ephemeral one. open_sealed appends in the same order; swapping
  // them on one side would give different keys.
  if (mode == Mode::Auth) {
    if (!append_dh(dh, sender_secret, recipient_public)) {
      return fail(Case::Encrypt, "the sender key gives no shared secret with the recipient key");
    }
    if (crypto_scalarmult_base(sender_public.data(), sender_secret.data()) != 0) {
      return fail(Case::MalformedKey, std::string(kBadSenderSecret));
    }
  }
  TVR_TRY(
      const SecretBytes shared,
      kem_shared_secret(
          dh, kem_context_of(mode, ephemeral.public_key, recipient_public, sender_public).span()));
  TVR_TRY(const AeadKeys keys, key_schedule(mode, aead, shared, info));
  // Starts with enc alone; gcm_seal then appends the ciphertext and tag.
  std::vector<std::uint8_t> out(kEncLen);
  std::copy(ephemeral.public_key.begin(), ephemeral.public_key.end(), out.begin());
  if (!gcm_seal(aead, keys, aad, plaintext, out)) return fail(Case::Encrypt, "AES-GCM seal failed");
  return out;
}

Result<std::vector<std::uint8_t>> seal_random(Mode mode, Aead aead, ByteView recipient_public,
                                              ByteView sender_secret, ByteView info, ByteView aad,
                                              ByteView plaintext, base::RandomSource& random) {
  TVR_TRY_VOID(check_seal_keys(mode, recipient_public, sender_secret));
  // The seed is not the ephemeral secret itself: derive_key_pair turns it into one. It is drawn
  // anew for each call, which is what keeps the fixed base nonce from repeating under one key.
  SecretBytes seed(32);
  TVR_TRY_VOID(random.fill(seed.span()));
  return seal_with_ikm(mode, aead, recipient_public, sender_secret, info, aad, plaintext,
                       seed.span());
}

// Decap (base) or AuthDecap (auth), then the key schedule and the AEAD: the one opening path.
// `sender_public` only in auth mode.
Result<SecretBytes> open_sealed(Mode mode, Aead aead, ByteView recipient_secret,
                                ByteView sender_public, ByteView info, ByteView aad,
                                ByteView sealed) {
  TVR_TRY_VOID(base::ensure_sodium());
  // Keys of the wrong length are the caller's mistake and are named as such. Whatever is wrong
  // with the message itself, from its length to its tag, ends in the same Case::Decrypt without a
  // text.
  if (recipient_secret.size() != 32) return fail(Case::MalformedKey, std::string(kBadSecret));
  if (mode == Mode::Auth && sender_public.size() != 32) {
    return fail(Case::MalformedKey, std::string(kBadSenderPublic));
  }
  // The shortest message is 48 bytes, 32 of enc and 16 of tag, which is an empty plaintext.
  if (sealed.size() < kEncLen + kTagLen) return fail(Case::Decrypt);
  const ByteView enc = sealed.first(kEncLen);
  // The KEM context contains the recipient's public key, so it is worked out again from the
  // secret.
  TVR_TRY(const PublicKey own_public, public_key_of(recipient_secret));
  SecretBytes dh;
  if (!append_dh(dh, recipient_secret, enc)) return fail(Case::Decrypt);
  // This equals the sender's DH of its static secret with the recipient's public key. If
  // `sender_public` belongs to someone else, the derived key differs and the tag check fails.
  if (mode == Mode::Auth && !append_dh(dh, recipient_secret, sender_public)) {
    return fail(Case::Decrypt);
  }
  TVR_TRY(const SecretBytes shared,
          kem_shared_secret(dh, kem_context_of(mode, enc, own_public, sender_public).span()));
  TVR_TRY(const AeadKeys keys, key_schedule(mode, aead, shared, info));
  SecretBytes plaintext;
  if (!gcm_open(aead, keys, aad, sealed.subspan(kEncLen), plaintext)) return fail(Case::Decrypt);
  return plaintext;
}

}  // namespace

// Deterministic: equal `ikm` gives an equal pair. The secret is kept as expanded, since X25519
// clamps it inside the multiplication.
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
  // The multiplication reads 32 bytes regardless, so a shorter secret has to be stopped here.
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
  // Base mode has no sender key; the empty view is never read, as each use of it is behind a test
  // for Mode::Auth.
  return seal_with_ikm(Mode::Base, aead, recipient_public, {}, info, aad, plaintext, ikm_e);
}

Result<std::vector<std::uint8_t>> seal_base(Aead aead, ByteView recipient_public, ByteView info,
                                            ByteView aad, ByteView plaintext,
                                            base::RandomSource& random) {
  return seal_random(Mode::Base, aead, recipient_public, {}, info, aad, plaintext, random);
}

Result<SecretBytes> open_base(Aead aead, ByteView recipient_secret, ByteView info, ByteView aad,
                              ByteView sealed) {
  return open_sealed(Mode::Base, aead, recipient_secret, {}, info, aad, sealed);
}

Result<std::vector<std::uint8_t>> seal_auth_with_ikm(Aead aead, ByteView recipient_public,
                                                     ByteView sender_secret, ByteView info,
                                                     ByteView aad, ByteView plaintext,
                                                     ByteView ikm_e) {
  // The sender's secret enters the second DH and, through its public key, the KEM context.
  return seal_with_ikm(Mode::Auth, aead, recipient_public, sender_secret, info, aad, plaintext,
                       ikm_e);
}

Result<std::vector<std::uint8_t>> seal_auth(Aead aead, ByteView recipient_public,
                                            ByteView sender_secret, ByteView info, ByteView aad,
                                            ByteView plaintext, base::RandomSource& random) {
  return seal_random(Mode::Auth, aead, recipient_public, sender_secret, info, aad, plaintext,
                     random);
}

Result<SecretBytes> open_auth(Aead aead, ByteView recipient_secret, ByteView sender_public,
                              ByteView info, ByteView aad, ByteView sealed) {
  // Success also shows that the message was made with the secret of `sender_public` or with the
  // recipient's own secret, since either can produce the second DH.
  return open_sealed(Mode::Auth, aead, recipient_secret, sender_public, info, aad, sealed);
}

}  // namespace tolvarine_core::hpke
