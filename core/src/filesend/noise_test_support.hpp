// Fresh static key pairs for the tests of the direct links.
#pragma once

#include <sodium.h>

#include "filesend/noise.hpp"

namespace tolvarine_core::filesend::test_keys {

struct Keys {
  noise::PublicKey secret{};
  noise::PublicKey pub{};
};

inline Keys fresh_keys() {
  Keys k;
  randombytes_buf(k.secret.data(), k.secret.size());
  (void)crypto_scalarmult_base(k.pub.data(), k.secret.data());
  return k;
}

}  // namespace tolvarine_core::filesend::test_keys
