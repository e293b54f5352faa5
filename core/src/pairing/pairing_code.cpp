/*
 * Turns a typed code into SPAKE2 password bytes, and draws new codes digit by digit from random
 * bytes, wiping its working buffers along the way.
 */
#include "pairing/pairing_code.hpp"

#include <array>
#include <cstdint>

#include "vault/pairing_v3.hpp"

namespace tolvarine_core::pairing {
namespace {

constexpr std::size_t kDrawLen = 16;
// 250 is the largest multiple of 10 a byte holds: below it every digit is equally likely.
constexpr std::uint8_t kFirstSkipped = 250;

}  // namespace

base::SecretBytes code_password(std::string_view typed) {
  std::string normalized = pairing_v3::normalize_code(typed);
  base::SecretBytes out{std::string_view(normalized)};
  // Wiped only after `out` has been built from it.
  base::wipe(normalized.data(), normalized.size());
  return out;
}

Result<std::string> generate_pairing_code(base::RandomSource& random) {
  std::array<char, kCodeDigits> digits{};
  std::size_t have = 0;
  // One draw of 16 bytes is enough unless more than eight are skipped; then another is made and
  // the digits found so far are kept.
  while (have < kCodeDigits) {
    std::array<std::uint8_t, kDrawLen> bytes{};
    if (auto filled = random.fill(bytes); !filled) {
      base::wipe(bytes);
      base::wipe(digits.data(), digits.size());
      return fail(std::move(filled).error());
    }
    for (std::size_t i = 0; i < bytes.size() && have < kCodeDigits; ++i) {
      // 249 gives 9 and 253 is skipped. Without this, 0 to 5 would each come from 26 byte values
      // and 6 to 9 from 25.
      if (bytes[i] >= kFirstSkipped) continue;
      digits[have++] = static_cast<char>('0' + bytes[i] % 10);
    }
    base::wipe(bytes);
  }
  std::string code;
  code.reserve(kCodeDigits + 1);
  code.append(digits.data(), 4);
  code.push_back('-');
  code.append(digits.data() + 4, 4);
  base::wipe(digits.data(), digits.size());
  return code;
}

Result<std::string> generate_pairing_code() {
  return generate_pairing_code(base::system_random());
}

}  // namespace tolvarine_core::pairing
