// Short pairing codes: a 13-symbol Crockford base32 fingerprint of a device's X25519 public key
// ("XXXX-XXXX-XXXXX"), typed on a member device to confirm the key it is about to trust. Pure
// functions: any thread. `verify_and_extract_pubkey` fails (`MalformedKey`, `ShortCodeMismatch`),
// and a mismatch never says which symbol was wrong; deriving a code fails only when HKDF does.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "foundation/crypto.hpp"

namespace tolvarine_core::pairing_v3 {

using PublicKey = std::array<std::uint8_t, 32>;

Result<std::string> short_pairing_code(const PublicKey& public_key);

// The 64 bits as 13 symbols, grouped 4-4-5; the last symbol carries 4 bits and a 0 bit.
std::string format_short_code(const std::array<std::uint8_t, 8>& bits);

// Drops white space, "-" and "_", upper-cases a-z and reads I and L as 1, O as 0.
std::string normalize_code(std::string_view typed);

// Compares in time that does not depend on where the first difference lies.
bool short_code_matches(const PublicKey& public_key, std::string_view typed);

// The key of a candidate given as standard base64, when the typed code names it.
Result<PublicKey> verify_and_extract_pubkey(std::string_view candidate_base64,
                                            std::string_view typed);

}  // namespace tolvarine_core::pairing_v3
