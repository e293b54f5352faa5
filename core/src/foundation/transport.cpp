/*
 * Turns four random bytes into a fraction below 1 and shortens a delay by up to a quarter of it.
 */
#include "foundation/transport.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tolvarine_core::transport {

double jitter_fraction(std::uint32_t raw) {
  // Exact, as a double holds any 32-bit integer and the divisor is a power of two.
  return static_cast<double>(raw) / 4294967296.0;
}

double jitter_unit(base::RandomSource& random) {
  std::array<std::uint8_t, 4> b{};
  if (!random.fill(b)) return 0.0;
  const std::uint32_t raw =
      static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
      static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  return jitter_fraction(raw);
}

std::chrono::nanoseconds jittered(std::chrono::nanoseconds delay, double u) {
  // NaN is tested first because clamping would let it through.
  const double factor = std::isnan(u) ? 1.0 : 1.0 - 0.25 * std::clamp(u, 0.0, 1.0);
  const std::chrono::duration<double> seconds = delay;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(seconds * factor);
}

}  // namespace tolvarine_core::transport
