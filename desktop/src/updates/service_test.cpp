/*
 * Checks the arithmetic that decides when a background check is due, with no clock, host or
 * settings. One table pins the period and jitter bound of each frequency key, the other feeds
 * update_due times on both sides of the resulting threshold.
 */
#include "updates/service.hpp"

#include <gtest/gtest.h>

namespace tolvarine_desktop::updates {
namespace {

// The bound is the period divided by six: 300,000 / 6 = 50,000 ms for "5min". Keys match exactly,
// so another case or a leading space has no period.
TEST(UpdatePeriods, EachKeyHasItsPeriodAndASixthOfItAsJitterBound) {
  struct Row {
    const char* key;
    std::uint64_t period, bound;
  } rows[] = {
      {"5min", 300'000, 50'000},
      {"hourly", 3'600'000, 600'000},
      {"daily", 86'400'000, 14'400'000},
      {"weekly", 604'800'000, 100'800'000},
      {"monthly", 2'592'000'000, 432'000'000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    const auto p = period_of(row.key);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->period_ms, row.period);
    EXPECT_EQ(p->jitter_bound_ms, row.bound);
  }
  for (const char* none : {"manual", "Hourly", "biweekly", "", " daily", "startup"}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(period_of(none));
  }
}

// Times are in milliseconds, sub_ns in nanoseconds. Monthly: 999,999,999 modulo 432,000,000 is
// 135,999,999, and with the period that gives 2,727,999,999.
TEST(UpdateDue, APeriodPlusTheClocksSubSecondPartModuloTheBound) {
  constexpr std::uint64_t kLast = 1'700'000'000'000;
  struct Row {
    const char* what;
    const char* frequency;
    std::uint64_t last, now, sub_ns;
    bool due;
  } rows[] = {
      {"hourly, S a multiple of the bound", "hourly", kLast, kLast + 3'600'000, 600'000 * 7, true},
      {"hourly, S 0", "hourly", kLast, kLast + 3'600'000, 0, true},
      {"hourly, S 123456789: threshold 4056789", "hourly", kLast, kLast + 3'600'000, 123'456'789,
       false},
      {"hourly at that threshold", "hourly", kLast, kLast + 4'056'789, 123'456'789, true},
      {"hourly a millisecond short of it", "hourly", kLast, kLast + 4'056'788, 123'456'789, false},
      {"monthly at 2727999999", "monthly", kLast, kLast + 2'727'999'999, 999'999'999, true},
      {"monthly a millisecond short", "monthly", kLast, kLast + 2'727'999'998, 999'999'999, false},
      {"5min at period plus jitter", "5min", kLast, kLast + 306'789, 123'456'789, true},
      {"5min just before", "5min", kLast, kLast + 306'788, 123'456'789, false},
      {"never checked", "weekly", 0, 1'000, 0, false},
      {"never checked, a real clock", "weekly", 0, kLast, 999'999'999, true},
      {"stamp later than the clock", "5min", kLast + 10'000'000, kLast, 0, false},
      {"manual", "manual", 0, kLast, 0, false},
      {"a key in another case", "Hourly", 0, kLast, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A stamp later than the clock must not be due; a plain unsigned subtraction would wrap to a
    // huge elapsed time.
    EXPECT_EQ(update_due(row.frequency, row.last, row.now, row.sub_ns), row.due);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::updates
