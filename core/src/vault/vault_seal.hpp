// Wraps the 32-byte vault key to one device's (or the recovery key's) X25519 public key, so that
// only the matching secret key opens it. Pure computation: any thread, at once. Fails with
// `MalformedKey` for keys of the wrong size, `Random`/`Encrypt` when sealing cannot run and
// `Decrypt` for any wrap that does not open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "base/random.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_core::vault_seal {

inline constexpr std::size_t kWrapLen = 80;  // enc 32, ciphertext 32, tag 16
using Wrap = std::array<std::uint8_t, kWrapLen>;

// A fresh ephemeral key from `random` per call: two wraps of one key to one recipient differ.
Result<Wrap> seal_key_to_pubkey(const crypto::Key& key, crypto::ByteView recipient_public,
                                base::RandomSource& random);

// `wrap` may have any length; only an 80-byte one can open.
Result<crypto::Key> open_sealed_key(crypto::ByteView wrap, crypto::ByteView recipient_secret);

}  // namespace tolvarine_core::vault_seal
