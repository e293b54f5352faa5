// A device's static X25519 key pair: the 32-byte secret, wiped when dropped; the public key is
// derived from it on each call. Any thread; a key pair is a plain value.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"

namespace tolvarine_core::vault {

using PublicBytes = std::array<std::uint8_t, 32>;

class DeviceKeypair {
 public:
  // A new pair from `random`; its failure is returned.
  static Result<DeviceKeypair> generate(base::RandomSource& random);
  // From a stored 32-byte secret; any other length is refused.
  static Result<DeviceKeypair> from_secret(std::span<const std::uint8_t> secret);

  PublicBytes public_bytes() const;
  // Standard base64 with padding (44 characters).
  std::string public_base64() const;
  // SHA-256 of the public key, first 8 bytes as "xxxx xxxx xxxx xxxx" in lower-case hex.
  std::string fingerprint() const;
  const base::SecretBytes& secret() const { return secret_; }
  std::span<const std::uint8_t> secret_view() const { return {secret_.data(), secret_.size()}; }

  DeviceKeypair(DeviceKeypair&&) noexcept = default;
  DeviceKeypair& operator=(DeviceKeypair&&) noexcept = default;
  DeviceKeypair clone() const { return DeviceKeypair(secret_.clone()); }

 private:
  explicit DeviceKeypair(base::SecretBytes secret) : secret_(std::move(secret)) {}
  base::SecretBytes secret_;
};

// SHA-256 of the raw key, first 8 bytes as "xxxx xxxx xxxx xxxx" in lower-case hex.
std::string fingerprint_of_public(const PublicBytes& pub);

// The display fingerprint of a public key given in base64: "public key is not valid base64" or
// "public key must be 32 bytes" when it is not one.
Result<std::string> fingerprint_of_base64(std::string_view public_base64);

}  // namespace tolvarine_core::vault
