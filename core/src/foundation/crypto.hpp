// Symmetric primitives every sealed record rests on: the 32-byte `Key`, random values, Argon2id
// passphrase derivation, HKDF subkeys, the key check value, XChaCha20-Poly1305 sealing, SHA-256
// and HMAC-SHA256. Stateless free functions: any thread, at once. Failures are `Result` errors
// (`Random`, `Kdf`, `WeakKdfParams`, `Encrypt`, `Decrypt`, `MalformedKey`); nothing here throws
// or logs.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"

namespace tolvarine_core::crypto {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 24;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kDigestLen = 32;

using Nonce = std::array<std::uint8_t, kNonceLen>;
using Digest = std::array<std::uint8_t, kDigestLen>;
// Bytes read in place: keys, labels, messages.
using ByteView = std::span<const std::uint8_t>;

// Views text as bytes (labels, passphrases, JSON) without copying.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Exactly 32 bytes of key material, wiped when destroyed or moved from. Copying is explicit
// (`clone`) so that no stray copy of a key outlives its owner unnoticed.
class Key {
 public:
  explicit Key(const std::array<std::uint8_t, kKeyLen>& bytes);
  ~Key();
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // `MalformedKey` unless `bytes` is exactly 32 bytes long.
  static Result<Key> from_bytes(ByteView bytes);
  Key clone() const { return Key(bytes_); }

  std::span<const std::uint8_t, kKeyLen> bytes() const { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kKeyLen; }

  // Constant time.
  bool operator==(const Key& other) const;

 private:
  std::array<std::uint8_t, kKeyLen> bytes_;
};

// N bytes from `random`, or `Random` with the source's text.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_array(base::RandomSource& random) {
  std::array<std::uint8_t, N> out{};
  TVR_TRY_VOID(random.fill(out));
  return out;
}

// A fresh key from `random`.
Result<Key> random_key(base::RandomSource& random);

// Argon2id costs, as the vault file and join codes carry them.
struct KdfParams {
  std::uint32_t m_cost = 0;       // KiB
  std::uint32_t t_cost = 0;       // passes
  std::uint32_t parallelism = 0;  // lanes
  bool operator==(const KdfParams&) const = default;
};

// Below these a stored record is taken as a downgrade attempt (`WeakKdfParams`).
inline constexpr std::uint32_t kMinMCost = 19456;
inline constexpr std::uint32_t kMinTCost = 2;
inline constexpr std::uint32_t kMinParallelism = 1;

// Above these a stored record is taken as an attempt to exhaust memory or time (`Kdf`, naming
// the value and its ceiling). Each is 16x or more what we write (64 MiB, 3 passes, 4 lanes),
// yet 1 GiB is still a cost a desktop can pay once.
inline constexpr std::uint32_t kMaxMCost = 1u << 20;  // KiB
inline constexpr std::uint32_t kMaxTCost = 64;
inline constexpr std::uint32_t kMaxParallelism = 64;

// The floors, then the ceilings; no work is done. `derive_key` calls it first.
Result<void> check_kdf_params(const KdfParams& params);

// Argon2id v1.3, 32-byte output, no secret or associated data. Slow by design: call it from a
// worker thread. `WeakKdfParams` below the floors, `Kdf` above the ceilings (before anything is
// allocated) and for what Argon2id refuses.
Result<Key> derive_key(ByteView passphrase, ByteView salt, const KdfParams& params);
inline Result<Key> derive_key(std::string_view passphrase, ByteView salt, const KdfParams& params) {
  return derive_key(as_bytes(passphrase), salt, params);
}

// HMAC-SHA256 that can be fed in pieces. Copyable, so that a state keyed and primed once can
// finish several messages; each copy wipes itself.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(const HmacSha256& other);
  HmacSha256& operator=(const HmacSha256& other);

  HmacSha256& update(ByteView data);
  HmacSha256& update(std::string_view data) { return update(as_bytes(data)); }
  // The MAC of everything fed so far; the state itself is left as it was.
  Digest finish() const;

 private:
  crypto_auth_hmacsha256_state state_;
};

Digest hmac_sha256(ByteView key, ByteView data);

// RFC 5869. `hkdf_extract` with an empty salt uses 32 zero bytes, as the RFC says.
Key hkdf_extract(ByteView salt, ByteView ikm);
// `Kdf` when `length` exceeds 255 * 32 or the pseudorandom key is shorter than 32 bytes.
Result<base::SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length);

// The 32-byte HKDF-Expand of `key` (used directly as the pseudorandom key) under `label`.
Key derive_subkey(const Key& key, std::string_view label);

// HMAC state keyed with the key's check subkey, having absorbed the check text: the shared first
// half of `check_value` and of comparisons of two keys.
HmacSha256 check_value_ctx(const Key& key);
Digest check_value(const Key& key);
// True exactly when `stored` is 32 bytes and equals the key's check value (constant time).
bool verify_check_value(const Key& key, ByteView stored);

// The subkey for peer authentication and watermark MACs. Each use puts its own fixed label in
// front of what it MACs, so that a MAC for one use is never valid for another.
Key auth_key(const Key& key);

// XChaCha20-Poly1305: ciphertext followed by the 16-byte tag. The nonce and associated data are
// the caller's to store and rebuild. Fails (`Encrypt`) only when libsodium cannot start.
Result<std::vector<std::uint8_t>> encrypt(const Key& key, const Nonce& nonce, ByteView aad,
                                          ByteView plaintext);
// `Decrypt` for any mismatch and for input shorter than the tag; no partial plaintext. `Encrypt`
// when libsodium cannot start.
Result<base::SecretBytes> decrypt(const Key& key, const Nonce& nonce, ByteView aad,
                                  ByteView sealed);

// SHA-256 through OpenSSL (the clipboard hot path); libsodium's when OpenSSL has none, so it
// cannot fail.
Digest sha256(ByteView data);
inline Digest sha256(std::string_view data) {
  return sha256(as_bytes(data));
}

// A moved-from hasher may only be destroyed or assigned to.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(ByteView data);
  Sha256& update(std::string_view data) { return update(as_bytes(data)); }
  // Ends the hash; the object then starts over empty. Fails (`Encrypt`) when OpenSSL failed
  // to take a piece of this round.
  Result<Digest> finish();

 private:
  void* ctx_;  // EVP_MD_CTX; null: libsodium's state below hashes
  crypto_hash_sha256_state fallback_{};
  bool failed_ = false;
};

}  // namespace tolvarine_core::crypto
