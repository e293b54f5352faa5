// Day numbers: UTC calendar dates of Unix seconds, across month, year and leap-year edges, and
// the day some days back stopping at the epoch. Known answers from Python's datetime in UTC.
#include "usage/usage_store.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolvarine_desktop::usage {
namespace {

TEST(DayNumber, IsTheUtcDateOfTheSecond) {
  struct Case {
    std::uint64_t secs;
    std::int64_t day;
  };
  const Case cases[] = {
      {0, 19700101},
      {86'399, 19700101},
      {86'400, 19700102},
      {946'684'799, 19991231},  // 1999-12-31T23:59:59
      {946'684'800, 20000101},
      {951'825'600, 20000229},    // 2000 is a leap year (divisible by 400)
      {1'709'164'800, 20240229},  // 2024-02-29T00:00:00
      {1'709'251'200, 20240301},
      {1'790'035'199, 20260921},  // 2026-09-21T23:59:59
      {1'790'035'200, 20260922},
      {4'107'542'399, 21000228},  // 2100 is not
      {4'107'542'400, 21000301},
      {253'402'300'799, 99991231},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(day_number(c.secs), c.day);
  }
  // A clock at its far end still gives a date, and a later one.
  EXPECT_GT(day_number(std::numeric_limits<std::uint64_t>::max()), 99991231);
}

TEST(DayNumber, DaysBackStopAtTheEpoch) {
  const std::uint64_t noon = 1'790'035'199 - 12 * 3600;  // 2026-09-21T11:59:59
  EXPECT_EQ(day_number_back(noon, 0), 20260921);
  EXPECT_EQ(day_number_back(noon, 21), 20260831);
  EXPECT_EQ(day_number_back(noon, 45), 20260807);
  EXPECT_EQ(day_number_back(100, 1), 19700101);
  EXPECT_EQ(day_number_back(noon, std::numeric_limits<std::uint64_t>::max()), 19700101);
}

}  // namespace
}  // namespace tolvarine_desktop::usage
