/*
 * Checks the time conversions and the real clock, then the fake clock that other tests rely on.
 * The fake-clock tests park real threads in a sleep, wait until the clock counts them as sleepers,
 * and only then advance it, so the outcome does not depend on thread scheduling.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/wait.hpp"

namespace tolvarine_core::base {
namespace {

using namespace std::chrono_literals;
using tolvarine_test::FakeClock;
using tolvarine_test::wait_until;

TEST(Clock, UnixMsTruncatesAndIsZeroBeforeTheEpoch) {
  using Sys = std::chrono::system_clock;
  // Each row holds a label for the failure trace, the input and the expected count. The last row
  // drops 999'999 ns rather than rounding up to 124.
  struct Case {
    const char* what;
    Sys::time_point t;
    std::uint64_t ms;
  } cases[] = {
      {"the epoch", Sys::time_point{}, 0},
      {"a second before", Sys::time_point{} - 1s, 0},
      {"far before", Sys::time_point::min(), 0},
      {"just short of a millisecond", Sys::time_point{} + 999us, 0},
      {"a later instant", Sys::time_point{} + std::chrono::nanoseconds(1'700'000'000'123'999'999),
       1'700'000'000'123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unix_ms(c.t), c.ms);
  }
}

TEST(Clock, SystemClockReadsTheRealClocks) {
  Clock& clock = system_clock();
  // Readings taken on either side bracket the wall value, so no exact time has to be known.
  const auto wall_before = unix_ms(std::chrono::system_clock::now());
  const auto mono_before = std::chrono::steady_clock::now();
  const auto wall = clock.now_ms();
  const auto mono = clock.monotonic();
  EXPECT_GE(wall, wall_before);
  EXPECT_LE(wall, unix_ms(std::chrono::system_clock::now()));
  EXPECT_GE(mono, mono_before);
  clock.sleep_until(mono_before - 1h);  // a passed point returns at once
  clock.sleep_for(1ms);
  // sleep_for takes its start after `mono` was read, so the sum is a true lower bound.
  EXPECT_GE(clock.monotonic(), mono + 1ms);
}

TEST(Clock, DurationFromSecs) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double secs;
    std::optional<std::chrono::nanoseconds> expected;
  } cases[] = {
      {0.0, 0ns},
      {-0.0, 0ns},
      {1.5, 1500ms},
      {300.0, 300s},
      {0.4e-9, 0ns},
      {0.6e-9, 1ns},
      {-1e-9, std::nullopt},
      {kInf, std::nullopt},
      {-kInf, std::nullopt},
      {std::nan(""), std::nullopt},
      {1e300, std::nullopt},
      {9.3e9, std::nullopt},  // beyond 2^63 ns
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(duration_from_secs(c.secs), c.expected);
  }
}

// The sleeper reads the clock when it wakes: had it woken before its point, it would see less.
TEST(FakeClock, SixtySecondSleepEndsOnlyWhenTheClockReachesIt) {
  FakeClock clock;
  const MonoTime start = clock.monotonic();
  const MonoTime point = start + 60s;
  std::atomic<bool> woke{false};
  MonoTime seen{};
  std::thread sleeper([&] {
    clock.sleep_until(point);
    seen = clock.monotonic();
    woke = true;
  });
  // Without this wait the clock could pass the point before the thread sleeps, and no waking would
  // be tested.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Together 59.999 s, one millisecond short of the point.
  clock.advance(59s);
  clock.advance(999ms);
  // Gives a wrongly woken thread 50 ms of real time to show itself.
  EXPECT_FALSE(wait_until([&] { return woke.load(); }, 50ms)) << "woke before its point";
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1ms);
  EXPECT_TRUE(clock.wait_for_sleepers(0));
  // `seen` is a plain variable; the join makes reading it here free of a race.
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(seen, point);
}

TEST(FakeClock, SleepersWakeInTheOrderOfTheirPoints) {
  FakeClock clock;
  const MonoTime start = clock.monotonic();
  std::atomic<int> woke_near{0}, woke_far{0};
  std::thread near([&] {
    clock.sleep_until(start + 10s);
    woke_near = 1;
  });
  std::thread far([&] {
    clock.sleep_for(30s);
    woke_far = 1;
  });
  // The far thread counts its 30 s from the moment it calls. Had the clock advanced 20 s first,
  // its point would be start + 50 s and the join below would hang.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  // Passes the point at 10 s but not the one at 30 s.
  clock.advance(20s);
  EXPECT_TRUE(wait_until([&] { return woke_near.load() == 1; }));
  EXPECT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(woke_far, 0);
  clock.advance(10s);
  near.join();
  far.join();
  EXPECT_EQ(woke_far, 1);

  clock.sleep_until(start);  // passed: no advance needed
  clock.sleep_for(0s);
}

TEST(FakeClock, WallTimeFollowsAdvancesAndCanBeSet) {
  FakeClock clock(1'000);
  const MonoTime mono = clock.monotonic();
  clock.advance(1500ms);
  EXPECT_EQ(clock.now_ms(), 2'500u);
  // The clock stands at 2'500.999 ms, and now_ms() drops the fraction.
  clock.advance(999us);
  EXPECT_EQ(clock.now_ms(), 2'500u);
  clock.advance(999us);  // the fractions add up
  EXPECT_EQ(clock.now_ms(), 2'501u);
  EXPECT_EQ(clock.monotonic(), mono + 1500ms + 1998us);

  clock.set_now_ms(5);  // the user moves the system clock back: monotonic time does not follow
  EXPECT_EQ(clock.now_ms(), 5u);
  EXPECT_EQ(clock.monotonic(), mono + 1500ms + 1998us);
  clock.advance(3ms);
  EXPECT_EQ(clock.now_ms(), 8u);
}

}  // namespace
}  // namespace tolvarine_core::base
