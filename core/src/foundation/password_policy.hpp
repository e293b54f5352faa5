// Whether a password the user chose for the account is acceptable, and if not, the first rule it
// breaks. Pure functions over the password's bytes: any thread, no state, never fail; the
// password is never stored or logged, and copies made while checking it are wiped.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/secret.hpp"

namespace tolvarine_core::password_policy {

// The numbers are the codes the desktop maps to its sentences.
enum class Code : std::uint8_t {
  TooShort = 0,     // under 10 bytes
  TooLong = 1,      // over 200 bytes
  NoLower = 2,      // no a to z
  NoUpper = 3,      // no A to Z
  NoDigit = 4,      // no 0 to 9
  NoSymbol = 5,     // no byte besides ASCII letters and digits (non-ASCII bytes count as symbols)
  Predictable = 6,  // see `predictable`
};

// nullopt when acceptable. Lengths are in bytes of the UTF-8 text.
std::optional<Code> check(std::string_view password);

// Runs of four equal bytes, a repeated block, a common password (also disguised by case and
// look-alike characters), a year with few letters, or four neighbours of the alphabet, the digits
// or a keyboard row.
bool predictable(std::string_view password);

// Lower-cases ASCII letters, then maps look-alikes ("@" to "a", "0" to "o", ...); same length.
base::SecretBytes normalize(std::string_view password);

}  // namespace tolvarine_core::password_policy
