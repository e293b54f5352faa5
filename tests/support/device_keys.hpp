// X25519 identity key pairs for tests, fixed by a seed so that a failing run replays. Links
// against libsodium through the core library of the test binary.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/base64.hpp"
#include "base/sodium.hpp"

namespace tolvarine_test {

struct DeviceKeys {
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 32> pub{};
  std::string pub_b64() const { return tolvarine_core::base::base64_encode(pub); }
};

inline DeviceKeys device_keys(std::uint8_t seed) {
  DeviceKeys k;
  for (std::size_t i = 0; i < k.secret.size(); ++i) {
    k.secret[i] = static_cast<std::uint8_t>(seed * 37u + i * 11u + 1u);
  }
  if (!tolvarine_core::base::ensure_sodium() ||
      crypto_scalarmult_base(k.pub.data(), k.secret.data()) != 0) {
    k.pub.fill(0);
  }
  return k;
}

}  // namespace tolvarine_test
