/*
 * Derives, checks and uses the keys of a vault: Argon2id turns a passphrase into a Key,
 * HMAC-SHA256 with a label turns that into subkeys, and XChaCha20-Poly1305 seals data under a Key.
 * libsodium does the HMAC, the encryption and the wiping, while plain SHA-256 prefers OpenSSL and
 * falls back to libsodium. Temporary copies of key bytes are wiped as soon as a Key holds them,
 * and Key wipes itself when moved from or destroyed. Operations that can fail return a Result;
 * HMAC and the label derivations return their value directly.
 */
#include "foundation/crypto.hpp"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/sodium.hpp"

namespace tolvarine_core::crypto {
namespace {

// Every device of a vault derives the same subkeys independently, so these texts may never
// change. Their lengths are part of the record formats that quote them.
constexpr std::string_view kPassphraseCheckLabel = "tolvarine passphrase check v1";
constexpr std::string_view kCheckText = "tolvarine check";
constexpr std::string_view kPeerAuthLabel = "tolvarine peer auth v1";
// An edit that changes a length stops the build. One that keeps the length is not caught, yet
// would still change the derived values.
static_assert(kPassphraseCheckLabel.size() == 29);
static_assert(kCheckText.size() == 15);
static_assert(kPeerAuthLabel.size() == 22);

// More threads than this buys nothing on a desktop and lanes come from a file another device
// wrote; the lane count, which decides the output, is unaffected.
constexpr std::uint32_t kMaxArgonThreads = 8;

// Null when OpenSSL offers no SHA-256 (a configuration without its default provider); the
// hashes then come from libsodium, which gives the same digest and cannot fail.
const EVP_MD* sha256_md() {
  // Fetched once: an implicit fetch on every call costs more than hashing a short clip.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // A failed fetch is remembered as well: null then stays for the rest of the process, and callers
  // keep to libsodium.
  return md;
}

// An OpenSSL context ready to hash, or null.
EVP_MD_CTX* start_openssl_sha256() {
  const EVP_MD* md = sha256_md();
  if (md == nullptr) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A context that cannot be started is freed here, so the caller gets either one that is ready or
  // null.
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

// --- Key --------------------------------------------------------------------------------------

Key::Key(const std::array<std::uint8_t, kKeyLen>& bytes) : bytes_(bytes) {}

Key::~Key() {
  // Unlike memset on a dying object, sodium_memzero is not optimised away.
  sodium_memzero(bytes_.data(), bytes_.size());
}

// Moving an array only copies it, so the source is wiped by hand to leave a single copy of the
// key.
Key::Key(Key&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

Key& Key::operator=(Key&& other) noexcept {
  // Without this test a self-move would wipe the key it is meant to keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

Result<Key> Key::from_bytes(ByteView bytes) {
  if (bytes.size() != kKeyLen) {
    return fail(Case::MalformedKey, "expected " + std::to_string(kKeyLen) + " bytes, got " +
                                        std::to_string(bytes.size()));
  }
  std::array<std::uint8_t, kKeyLen> raw{};
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  Key key(raw);
  // The key has its own copy by now; the plain array would otherwise stay on the stack.
  sodium_memzero(raw.data(), raw.size());
  return key;
}

bool Key::operator==(const Key& other) const {
  // Compares in constant time, so the duration does not tell how many leading bytes agree.
  return sodium_memcmp(bytes_.data(), other.bytes_.data(), kKeyLen) == 0;
}

Result<Key> random_key(base::RandomSource& random) {
  TVR_TRY(auto raw, random_array<kKeyLen>(random));
  Key key(raw);
  sodium_memzero(raw.data(), raw.size());
  return key;
}

// --- Argon2id ---------------------------------------------------------------------------------

Result<void> check_kdf_params(const KdfParams& params) {
  // Values equal to a minimum or maximum pass. Too low and too high give different error cases,
  // and of several values above their maximum only the first is named: memory, then passes, then
  // lanes.
  if (params.m_cost < kMinMCost || params.t_cost < kMinTCost ||
      params.parallelism < kMinParallelism) {
    return fail(Case::WeakKdfParams);
  }
  auto above = [](std::string_view what, std::uint32_t value, std::uint32_t max,
                  std::string_view unit) {
    return fail(Case::Kdf, fmt::format("kdf parameters above the allowed maximum ({} {}{} > {})",
                                       what, value, unit, max));
  };
  if (params.m_cost > kMaxMCost) return above("m_cost", params.m_cost, kMaxMCost, " KiB");
  if (params.t_cost > kMaxTCost) return above("t_cost", params.t_cost, kMaxTCost, "");
  if (params.parallelism > kMaxParallelism) {
    return above("parallelism", params.parallelism, kMaxParallelism, "");
  }
  return {};
}

Result<Key> derive_key(ByteView passphrase, ByteView salt, const KdfParams& params) {
  // Must come before argon2_ctx, which allocates m_cost KiB: parameters beyond the limits are
  // refused before any memory is taken.
  TVR_TRY_VOID(check_kdf_params(params));
  // The context holds 32-bit lengths. Without this check a passphrase of 2^32 + 5 bytes would be
  // cut to 5 by the casts below.
  if (passphrase.size() > ARGON2_MAX_PWD_LENGTH || salt.size() > ARGON2_MAX_SALT_LENGTH) {
    return fail(Case::Kdf, "input too long");
  }
  std::array<std::uint8_t, kKeyLen> out{};
  // Zeroed, so there is no secret, no associated data and no custom allocator unless set below.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // Argon2 takes non-const pointers but, with no clearing flags set, only reads the inputs.
  ctx.pwd = const_cast<std::uint8_t*>(passphrase.data());
  ctx.pwdlen = static_cast<std::uint32_t>(passphrase.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = params.t_cost;
  ctx.m_cost = params.m_cost;
  ctx.lanes = params.parallelism;
  ctx.threads = std::min(params.parallelism, kMaxArgonThreads);
  // Version, costs, lanes and output length all enter the hash: a change to any of them yields
  // another key from the same passphrase.
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    sodium_memzero(out.data(), out.size());
    return fail(Case::Kdf, argon2_error_message(rc));
  }
  Key key(out);
  sodium_memzero(out.data(), out.size());
  return key;
}

// --- HMAC, HKDF -------------------------------------------------------------------------------

// libsodium has one HMAC-SHA256 and its set-up has nothing to choose for it, so HMAC needs no
// set-up and stays infallible, like the subkey derivations built on it.
HmacSha256::HmacSha256(ByteView key) {
  // libsodium copies from the key pointer even for an empty key; never hand it null.
  static constexpr std::uint8_t kNoKey = 0;
  crypto_auth_hmacsha256_init(&state_, key.empty() ? &kNoKey : key.data(), key.size());
}

HmacSha256::~HmacSha256() {
  // The state is derived from the key and is as secret as the key itself.
  sodium_memzero(&state_, sizeof state_);
}

// A copy carries on from the bytes hashed so far, independently of the original; hkdf_expand
// relies on this.
HmacSha256::HmacSha256(const HmacSha256& other) : state_(other.state_) {}

HmacSha256& HmacSha256::operator=(const HmacSha256& other) {
  state_ = other.state_;
  return *this;
}

HmacSha256& HmacSha256::update(ByteView data) {
  // An empty view may have a null pointer, and adding no bytes leaves the MAC unchanged.
  if (data.empty()) return *this;
  crypto_auth_hmacsha256_update(&state_, data.data(), data.size());
  return *this;
}

Digest HmacSha256::finish() const {
  // Finalising destroys the state, so it is done on a copy. The object can take more data
  // afterwards or be finished again.
  crypto_auth_hmacsha256_state copy = state_;
  Digest out{};
  crypto_auth_hmacsha256_final(&copy, out.data());
  sodium_memzero(&copy, sizeof copy);
  return out;
}

Digest hmac_sha256(ByteView key, ByteView data) {
  return HmacSha256(key).update(data).finish();
}

Key hkdf_extract(ByteView salt, ByteView ikm) {
  // An empty HMAC key is padded with zeros, which is exactly the RFC's default salt.
  Digest prk = hmac_sha256(salt, ikm);
  // The salt was the HMAC key and the input material the message; the digest is exactly as long as
  // a Key.
  Key key(prk);
  sodium_memzero(prk.data(), prk.size());
  return key;
}

Result<base::SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  if (prk.size() < kDigestLen) return fail(Case::Kdf, "pseudorandom key shorter than 32 bytes");
  // The block counter is one byte starting at 1, which allows 255 blocks or 8,160 bytes.
  if (length > 255 * kDigestLen) return fail(Case::Kdf, "output longer than 255 blocks");
  base::SecretBytes out(length);
  // Keyed once and copied for each block, which saves repeating the key set-up.
  const HmacSha256 keyed(prk);
  Digest block{};
  std::size_t done = 0;
  // Each block is the HMAC of the previous block, info and the counter. For 42 bytes the first
  // round gives 32 and the second the remaining 10. At the full 255 blocks the counter wraps to 0
  // only after the last one, when the loop ends. Length 0 gives an empty result.
  for (std::uint8_t counter = 1; done < length; ++counter) {
    HmacSha256 mac = keyed;
    // The first block has no predecessor, so nothing is put before info.
    if (done > 0) mac.update(block);
    mac.update(info);
    mac.update(ByteView(&counter, 1));
    block = mac.finish();
    const std::size_t take = std::min(kDigestLen, length - done);
    std::memcpy(out.data() + done, block.data(), take);
    done += take;
  }
  sodium_memzero(block.data(), block.size());
  return out;
}

Key derive_subkey(const Key& key, std::string_view label) {
  static constexpr std::uint8_t kFirstBlock = 0x01;
  // The same bytes as the first block of hkdf_expand with the label as info. One block is all a
  // Key needs, so neither length error can arise and no Result is needed.
  Digest block = HmacSha256(key.bytes()).update(label).update(ByteView(&kFirstBlock, 1)).finish();
  Key subkey(block);
  sodium_memzero(block.data(), block.size());
  return subkey;
}

// Returns the MAC unfinished, with the check text already in it, so that a caller can append data
// before finish. The subkey itself is wiped on return.
HmacSha256 check_value_ctx(const Key& key) {
  const Key mac_key = derive_subkey(key, kPassphraseCheckLabel);
  HmacSha256 mac(mac_key.bytes());
  mac.update(kCheckText);
  return mac;
}

Digest check_value(const Key& key) {
  return check_value_ctx(key).finish();
}

bool verify_check_value(const Key& key, ByteView stored) {
  // The comparison below reads a full digest from the stored bytes, so the length has to be right
  // first.
  if (stored.size() != kDigestLen) return false;
  const Digest expected = check_value(key);
  return sodium_memcmp(expected.data(), stored.data(), kDigestLen) == 0;
}

Key auth_key(const Key& key) {
  // A label of its own keeps this key apart from the passphrase check subkey, although both come
  // from the same Key.
  return derive_subkey(key, kPeerAuthLabel);
}

// --- XChaCha20-Poly1305 -----------------------------------------------------------------------

Result<std::vector<std::uint8_t>> encrypt(const Key& key, const Nonce& nonce, ByteView aad,
                                          ByteView plaintext) {
  TVR_TRY_VOID(base::ensure_sodium());
  // The tag follows the ciphertext in one buffer, which decrypt expects. The caller must not use a
  // nonce twice with the same key.
  std::vector<std::uint8_t> sealed(plaintext.size() + kTagLen);
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, plaintext.data(),
                                             plaintext.size(), aad.data(), aad.size(), nullptr,
                                             nonce.data(), key.data());
  sealed.resize(static_cast<std::size_t>(sealed_len));
  return sealed;
}

Result<base::SecretBytes> decrypt(const Key& key, const Nonce& nonce, ByteView aad,
                                  ByteView sealed) {
  TVR_TRY_VOID(base::ensure_sodium());
  // Also keeps the subtraction below from wrapping around to a huge size.
  if (sealed.size() < kTagLen) return fail(Case::Decrypt);
  base::SecretBytes plain(sealed.size() - kTagLen);
  unsigned long long plain_len = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plain.data(), &plain_len, nullptr, sealed.data(), sealed.size(), aad.data(), aad.size(),
      nonce.data(), key.data());
  // A wrong key, nonce or aad and altered data all end in the same error, and no plaintext is
  // handed out.
  if (rc != 0 || plain_len != plain.size()) return fail(Case::Decrypt);
  return plain;
}

// --- SHA-256 ----------------------------------------------------------------------------------

Digest sha256(ByteView data) {
  Digest out{};
  unsigned int len = 0;
  if (const EVP_MD* md = sha256_md();
      md != nullptr && EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) == 1) {
    return out;
  }
  // Reached when OpenSSL has no SHA-256 or its call failed; the digest is the same, so no error is
  // needed.
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Sha256::Sha256() : ctx_(start_openssl_sha256()) {
  // A null ctx_ is the mode switch: from here on every method then works on fallback_.
  if (ctx_ == nullptr) crypto_hash_sha256_init(&fallback_);
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

Sha256::Sha256(Sha256&& other) noexcept
    : ctx_(other.ctx_), fallback_(other.fallback_), failed_(other.failed_) {
  // Leaves one owner, so the context is freed once. The source may then only be destroyed or
  // assigned to.
  other.ctx_ = nullptr;
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // A self-move would otherwise free the context and go on using it.
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = other.ctx_;
    fallback_ = other.fallback_;
    failed_ = other.failed_;
    other.ctx_ = nullptr;
  }
  return *this;
}

Sha256& Sha256::update(ByteView data) {
  // After a failure further data is ignored and finish reports the error, so calls can be chained
  // unchecked. Changing to libsodium midway is impossible, as the earlier bytes exist only in
  // OpenSSL's state.
  if (failed_) return *this;
  if (ctx_ == nullptr) {
    crypto_hash_sha256_update(&fallback_, data.data(), data.size());
  } else if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    failed_ = true;
  }
  return *this;
}

Result<Digest> Sha256::finish() {
  Digest out{};
  bool ok = !failed_;
  if (ok && ctx_ == nullptr) {
    crypto_hash_sha256_final(&fallback_, out.data());
  } else if (ok) {
    unsigned int len = 0;
    ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) == 1;
  }
  // Start over; a context OpenSSL cannot restart gives way to libsodium.
  failed_ = false;
  if (ctx_ != nullptr &&
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = nullptr;
  }
  // Needed after every libsodium digest too, since finalising uses up the state.
  if (ctx_ == nullptr) crypto_hash_sha256_init(&fallback_);
  // Reported only after the restart, so the object is ready for a new message even when this one
  // failed.
  if (!ok) return fail(Case::Encrypt, "SHA-256 failed inside OpenSSL");
  return out;
}

}  // namespace tolvarine_core::crypto
