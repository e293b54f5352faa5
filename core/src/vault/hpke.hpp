// RFC 9180 HPKE, base mode, single shot (one message at sequence number 0), over
// DHKEM(X25519, HKDF-SHA256) and HKDF-SHA256, with AES-GCM from OpenSSL so that it runs on
// machines without AES-NI. Stateless: any thread. Fails with `MalformedKey` for keys of the
// wrong length, `Encrypt` when the seal cannot run, `Decrypt` for anything that does not open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_core::hpke {

using crypto::ByteView;

// AEAD identifiers of the suite. AES-128-GCM is kept for the published test vectors.
enum class Aead : std::uint16_t { Aes128Gcm = 0x0001, Aes256Gcm = 0x0002 };

inline constexpr std::size_t kEncLen = 32;  // the X25519 ephemeral public key
inline constexpr std::size_t kTagLen = 16;

using PublicKey = std::array<std::uint8_t, 32>;

struct KeyPair {
  base::SecretBytes secret;  // 32 bytes
  PublicKey public_key{};
};

// DeriveKeyPair of the KEM: the same `ikm` always gives the same pair.
Result<KeyPair> derive_key_pair(ByteView ikm);

// The X25519 public key of a 32-byte secret key.
Result<PublicKey> public_key_of(ByteView secret);

// enc (32 bytes) followed by the ciphertext and its 16-byte tag. The ephemeral key comes from
// `random` (`Random` when it fails).
Result<std::vector<std::uint8_t>> seal_base(Aead aead, ByteView recipient_public, ByteView info,
                                            ByteView aad, ByteView plaintext,
                                            base::RandomSource& random);

// As `seal_base`, with the ephemeral key pair derived from `ikm_e`: for known-answer tests only,
// since reusing an ephemeral key across messages gives away their keystreams.
Result<std::vector<std::uint8_t>> seal_base_with_ikm(Aead aead, ByteView recipient_public,
                                                     ByteView info, ByteView aad,
                                                     ByteView plaintext, ByteView ikm_e);

// Opens enc || ciphertext || tag as made by `seal_base`.
Result<base::SecretBytes> open_base(Aead aead, ByteView recipient_secret, ByteView info,
                                    ByteView aad, ByteView sealed);

// Auth mode (RFC 9180 section 5.1.3): the sender's static X25519 key takes part in the KEM, so a
// message opens under a sender public key only if the holder of its secret sealed it. Same
// layout as base mode. A low-order recipient or sender key (an all-zero shared point) fails:
// `Encrypt` when sealing, `Decrypt` when opening.
Result<std::vector<std::uint8_t>> seal_auth(Aead aead, ByteView recipient_public,
                                            ByteView sender_secret, ByteView info, ByteView aad,
                                            ByteView plaintext, base::RandomSource& random);
// Known-answer tests only, as `seal_base_with_ikm`.
Result<std::vector<std::uint8_t>> seal_auth_with_ikm(Aead aead, ByteView recipient_public,
                                                     ByteView sender_secret, ByteView info,
                                                     ByteView aad, ByteView plaintext,
                                                     ByteView ikm_e);
Result<base::SecretBytes> open_auth(Aead aead, ByteView recipient_secret, ByteView sender_public,
                                    ByteView info, ByteView aad, ByteView sealed);

}  // namespace tolvarine_core::hpke
