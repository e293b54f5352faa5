// Byte counts that stop at the largest value rather than wrap: a total that cannot be held
// reads as "too much", never as a small number. Pure; any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace tolvarine_core::base {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a
             ? std::numeric_limits<std::uint64_t>::max()
             : a * b;
}

}  // namespace tolvarine_core::base
