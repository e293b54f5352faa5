// Time as the rest of the code reads it: wall time in Unix milliseconds, a monotonic time for
// intervals and deadlines, and sleeping until a monotonic point. Code takes a `Clock&` from its
// owner, so tests drive ticks, back-offs and windows with a fake instead of sleeping. Any thread;
// only `duration_from_secs` refuses, a number that is no duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tolvarine_core::base {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // Milliseconds since the Unix epoch; 0 while the wall clock reads before it.
  virtual std::uint64_t now_ms() const = 0;
  // Never goes back; meaningful only against other points of the same clock.
  virtual MonoTime monotonic() const = 0;
  // Returns once `monotonic()` has reached `t`, at once for a point already passed. A sleep is
  // not cut short: a loop that must stop promptly waits on its channel with a deadline instead.
  virtual void sleep_until(MonoTime t) = 0;

  void sleep_for(std::chrono::nanoseconds d) { sleep_until(monotonic() + d); }
};

// The real clocks (system and steady). Stateless; lives as long as the process.
Clock& system_clock();

// Whole milliseconds from the Unix epoch to `t`; 0 for any time before the epoch.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

// `secs` as a duration, to the nearest nanosecond; none for a negative, non-finite or
// unrepresentably long value.
std::optional<std::chrono::nanoseconds> duration_from_secs(double secs);

}  // namespace tolvarine_core::base
