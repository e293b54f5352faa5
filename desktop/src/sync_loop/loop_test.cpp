/*
 * Checks, against tables of cases, the loop's two timing rules: which step of the wall clock
 * counts as a resume, and how long after a given tick the next poll is due.
 */
#include "sync_loop/loop.hpp"

#include <gtest/gtest.h>

namespace tolvarine_desktop::sync_loop {
namespace {

using std::chrono::milliseconds;

// The limit is inclusive, and the whole step is returned: 59,999 ms gives nothing, 60,000 ms gives
// 60,000. The times are unsigned, so a clock set back must be ruled out before subtracting, or the
// difference would wrap to a huge gap.
TEST(ResumeGap, OnlyAForwardJumpOfAMinuteOrMoreIsAResume) {
  constexpr std::uint64_t t = 1'700'000'000'000;
  const struct {
    std::uint64_t previous;
    std::uint64_t now;
    std::optional<milliseconds> gap;
  } cases[] = {
      {t, t, std::nullopt},
      {t, t + 500, std::nullopt},
      {t, t + 59'999, std::nullopt},
      {t, t + 60'000, milliseconds(60'000)},
      {t, t + 3'600'123, milliseconds(3'600'123)},
      {t + 120'000, t, std::nullopt},  // the clock went back
      {0, t, milliseconds(t)},         // a clock that read before the epoch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.previous << " -> " << c.now);
    EXPECT_EQ(resume_gap(c.previous, c.now), c.gap);
  }
}

// The tick's own 500 ms sleep is left out: after tick 3 only that sleep precedes polling tick 4,
// hence 0. Likewise 599 % 4 is 3, so it gives 0 too, while tick 4 starts again at 1500.
TEST(NextPollIn, CountsDownToTheNextFourthTick) {
  const struct {
    std::uint64_t tick;
    milliseconds in;
  } cases[] = {{0, milliseconds(1500)}, {1, milliseconds(1000)}, {2, milliseconds(500)},
               {3, milliseconds(0)},    {4, milliseconds(1500)}, {599, milliseconds(0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tick);
    EXPECT_EQ(next_poll_in(c.tick), c.in);
  }
}

}  // namespace
}  // namespace tolvarine_desktop::sync_loop
