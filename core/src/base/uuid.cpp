/*
 * Fills 16 bytes from the random source, overwrites the fixed fields and formats the result as
 * text.
 */
#include "base/uuid.hpp"

#include <array>

#include "base/hex.hpp"

namespace tolvarine_core::base {
namespace {

void set_version_and_variant(std::array<std::uint8_t, 16>& b, std::uint8_t version) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | (version << 4));
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
}

}  // namespace

Result<std::string> uuid_v4(RandomSource& random) {
  std::array<std::uint8_t, 16> b{};
  TVR_TRY_VOID(random.fill(b));
  set_version_and_variant(b, 4);
  return uuid_hex(b);
}

Result<std::string> uuid_v7(std::uint64_t unix_ms, RandomSource& random) {
  std::array<std::uint8_t, 16> b{};
  TVR_TRY_VOID(random.fill(b));
  // Most significant byte first, so text order follows time. Only the low 48 bits of unix_ms are
  // kept; bytes 6 to 15 stay random until the version and variant are set.
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unix_ms >> (40 - 8 * i));
  set_version_and_variant(b, 7);
  return uuid_hex(b);
}

}  // namespace tolvarine_core::base
