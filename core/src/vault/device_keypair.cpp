/*
 * Builds X25519 key pairs from random bytes or a stored secret, and turns public keys into base64
 * and short hex fingerprints. Both factories start libsodium before a pair exists, so public_bytes
 * can multiply without a check of its own. Both fingerprint routes, from a pair and from base64
 * text, end in fingerprint_of_public and so agree for the same key.
 */
#include "vault/device_keypair.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "base/base64.hpp"
#include "base/sodium.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_core::vault {

namespace {
constexpr std::size_t kSecretLen = 32;
}  // namespace

Result<DeviceKeypair> DeviceKeypair::generate(base::RandomSource& random) {
  TVR_TRY_VOID(base::ensure_sodium());
  base::SecretBytes secret(kSecretLen);
  TVR_TRY_VOID(random.fill(secret.span()));
  return DeviceKeypair(std::move(secret));
}

Result<DeviceKeypair> DeviceKeypair::from_secret(std::span<const std::uint8_t> secret) {
  // libsodium reads 32 bytes from the secret whatever its real size, so the length is settled
  // here.
  if (secret.size() != kSecretLen)
    return fail(Case::MalformedKey, "device secret must be 32 bytes");
  TVR_TRY_VOID(base::ensure_sodium());
  return DeviceKeypair(base::SecretBytes(secret));
}

PublicBytes DeviceKeypair::public_bytes() const {
  PublicBytes out{};
  // Clamping happens inside; the stored secret stays as it was drawn.
  crypto_scalarmult_base(out.data(), secret_.data());
  return out;
}

std::string DeviceKeypair::public_base64() const {
  return base::base64_encode(public_bytes());
}

std::string fingerprint_of_public(const PublicBytes& pub) {
  const auto digest = crypto::sha256(crypto::ByteView(pub));
  // Two digits per byte keep leading zeros: 0x30, 0x0c prints as "300c".
  return fmt::format("{:02x}{:02x} {:02x}{:02x} {:02x}{:02x} {:02x}{:02x}", digest[0], digest[1],
                     digest[2], digest[3], digest[4], digest[5], digest[6], digest[7]);
}

std::string DeviceKeypair::fingerprint() const {
  return fingerprint_of_public(public_bytes());
}

Result<std::string> fingerprint_of_base64(std::string_view public_base64) {
  auto decoded = base::base64_decode(public_base64);
  if (!decoded) return fail(Case::MalformedKey, "public key is not valid base64");
  // Must come before the copy: a longer key would run past the 32-byte array.
  if (decoded->size() != 32) return fail(Case::MalformedKey, "public key must be 32 bytes");
  PublicBytes pub{};
  std::copy(decoded->begin(), decoded->end(), pub.begin());
  return fingerprint_of_public(pub);
}

}  // namespace tolvarine_core::vault
