// Base64 in the two alphabets the formats use: standard with "=" padding (clip headers, the
// vault file, pairing keys) and URL-safe without padding (join codes). Decoding is strict:
// wrong alphabet, missing or extra padding, white space and non-zero trailing bits are refused.
// Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace tolvarine_core::base {

enum class Base64Alphabet { kStandardPadded, kUrlSafeUnpadded };

std::string base64_encode(std::span<const std::uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::kStandardPadded);
// Returns the decoder's error text on failure.
Result<std::vector<std::uint8_t>> base64_decode(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandardPadded);
// As base64_decode, into `out`, which must hold text.size() / 4 * 3 + 3 bytes (else refused
// with no decoding done); the length decoded. For a short value decoded on a hot path.
Result<std::size_t> base64_decode_to(std::string_view text, std::span<std::uint8_t> out,
                                     Base64Alphabet alphabet = Base64Alphabet::kStandardPadded);
// As base64_decode, into a buffer that wipes itself (for keys).
Result<SecretBytes> base64_decode_secret(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandardPadded);

}  // namespace tolvarine_core::base
