// A clock that stands still until the test moves it. A thread in `sleep_until` stays blocked
// until another thread advances the clock to its point, so a 60 s wait passes in microseconds
// and nothing depends on how fast the machine is. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "base/clock.hpp"

namespace tolvarine_test {

class FakeClock final : public tolvarine_core::base::Clock {
 public:
  using MonoTime = tolvarine_core::base::MonoTime;
  static constexpr std::uint64_t kStartMs = 1'700'000'000'000;  // 2023-11-14

  explicit FakeClock(std::uint64_t start_ms = kStartMs) : wall_ms_(start_ms) {}

  std::uint64_t now_ms() const override {
    std::lock_guard lock(mu_);
    return wall_ms_;
  }
  MonoTime monotonic() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  void sleep_until(MonoTime t) override {
    std::unique_lock lock(mu_);
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return mono_ >= t; });
    --sleepers_;
    changed_.notify_all();
  }

  // Moves wall and monotonic time forward together and wakes every sleeper whose point is
  // reached. Time never goes back: a negative step is a bug in the test and aborts.
  void advance(std::chrono::nanoseconds step) {
    if (step.count() < 0) std::abort();
    {
      std::lock_guard lock(mu_);
      mono_ += step;
      const std::int64_t ns = sub_ms_ns_ + step.count() % 1'000'000;
      wall_ms_ += static_cast<std::uint64_t>(step.count() / 1'000'000 + ns / 1'000'000);
      sub_ms_ns_ = ns % 1'000'000;
    }
    changed_.notify_all();
  }

  // Wall time alone, as when the user sets the system clock; monotonic time and sleepers stay.
  void set_now_ms(std::uint64_t ms) {
    std::lock_guard lock(mu_);
    wall_ms_ = ms;
    sub_ms_ns_ = 0;
  }

  // Threads blocked in `sleep_until` now.
  std::size_t sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_;
  }

  // Waits, in real time up to `timeout`, until exactly `n` threads sleep: the point at which a
  // test may advance knowing the workers have reached their sleep.
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return sleepers_ == n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // time moved, or a sleeper came or went
  std::uint64_t wall_ms_;
  std::int64_t sub_ms_ns_ = 0;  // wall time below the millisecond, so small steps add up
  // Fake monotonic points are not real steady-clock points: keep them away from channel deadlines.
  MonoTime mono_{std::chrono::hours(1)};
  std::size_t sleepers_ = 0;
};

}  // namespace tolvarine_test
