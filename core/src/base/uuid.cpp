#include "base/uuid.hpp"

#include <array>

namespace tolvarine_core::base {
namespace {

std::string to_text(const std::array<std::uint8_t, 16>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

void set_version_and_variant(std::array<std::uint8_t, 16>& b, std::uint8_t version) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | (version << 4));
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
}

}  // namespace

Result<std::string> uuid_v4(RandomSource& random) {
  std::array<std::uint8_t, 16> b{};
  TVR_TRY_VOID(random.fill(b));
  set_version_and_variant(b, 4);
  return to_text(b);
}

Result<std::string> uuid_v7(std::uint64_t unix_ms, RandomSource& random) {
  std::array<std::uint8_t, 16> b{};
  TVR_TRY_VOID(random.fill(b));
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unix_ms >> (40 - 8 * i));
  set_version_and_variant(b, 7);
  return to_text(b);
}

}  // namespace tolvarine_core::base
