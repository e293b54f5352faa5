// The 8-digit pairing code one device shows and the other types ("1234-5678"), and the SPAKE2
// password a typed code becomes. Pure functions: any thread. Generating fails only with `Random`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"

namespace tolvarine_core::pairing {

inline constexpr std::size_t kCodeDigits = 8;

// The UTF-8 bytes of the code after the short-code normalisation: separators and white space
// dropped, letters upper-cased, I and L read as 1, O as 0. "1234-5678", "1234 5678" and
// "12345678" all give the 8 bytes "12345678".
base::SecretBytes code_password(std::string_view typed);

// Eight uniform digits from `random`: each byte below 250 gives one digit (byte mod 10), larger
// bytes are skipped and more are drawn. "DDDD-DDDD"; `Random` when the source fails.
Result<std::string> generate_pairing_code(base::RandomSource& random);
Result<std::string> generate_pairing_code();

}  // namespace tolvarine_core::pairing
