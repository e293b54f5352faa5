/*
 * Turns raw bytes into lower-case hex, high nibble first, through one shared helper that appends
 * two characters per byte.
 */
#include "base/hex.hpp"

namespace tolvarine_core::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void put(std::string& out, std::uint8_t b) {
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0f]);
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) put(out, b);
  return out;
}

std::string uuid_hex(std::span<const std::uint8_t, 16> bytes) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10: 32 digits and 4 dashes fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    put(out, bytes[i]);
  }
  return out;
}

}  // namespace tolvarine_core::base
