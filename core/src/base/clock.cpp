/*
 * Supplies the real wall and steady clocks behind the Clock interface, plus the two conversions
 * between clock or floating-point values and integer time.
 */
#include "base/clock.hpp"

#include <cmath>
#include <thread>

namespace tolvarine_core::base {
namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return unix_ms(std::chrono::system_clock::now()); }
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
  void sleep_until(MonoTime t) override { std::this_thread::sleep_until(t); }
};

}  // namespace

Clock& system_clock() {
  // Built on the first call, which C++ makes thread-safe.
  static SystemClock clock;
  return clock;
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Checked before the cast, which would wrap -1000 ms to a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::optional<std::chrono::nanoseconds> duration_from_secs(double secs) {
  if (!std::isfinite(secs) || secs < 0) return std::nullopt;
  // 1e300 overflows to infinity here, and the range check below rejects it.
  const double ns = std::round(secs * 1e9);
  // 2^63 is exactly representable; anything at or above it does not fit the 64-bit count.
  if (ns >= 9223372036854775808.0) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace tolvarine_core::base
