#include "base/wakeup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_clock.hpp"

namespace tolvarine_core::base {
namespace {

using namespace std::chrono_literals;

// The deadlines are an hour away: a sleep that is not cut short would hang the test.
TEST(Wakeup, ANotifyCutsTheSleepShortWhetherItCameBeforeOrDuring) {
  Clock& clock = system_clock();
  Wakeup w;
  w.notify();
  EXPECT_TRUE(w.sleep_until(clock, clock.monotonic() + 1h));
  std::thread notifier([&] { w.notify(); });
  EXPECT_TRUE(w.sleep_until(clock, clock.monotonic() + 1h));
  notifier.join();
  // Taken once: the next sleep runs to its deadline.
  EXPECT_FALSE(w.sleep_until(clock, clock.monotonic() + 1ms));
}

TEST(Wakeup, UnderAnotherClockTheSleepRunsToItsEnd) {
  tolvarine_test::FakeClock clock;
  Wakeup w;
  w.notify();
  std::thread sleeper([&] { EXPECT_FALSE(w.sleep_until(clock, clock.monotonic() + 500ms)); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(500ms);
  sleeper.join();
}

}  // namespace
}  // namespace tolvarine_core::base
