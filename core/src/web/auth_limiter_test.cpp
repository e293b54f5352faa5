/*
 * Drives the limiter with made-up times instead of sleeping, and checks delays, blocks and caps at
 * the second where they change. `passed` and `refused` unwrap a verdict and report a failure when
 * it is of the other kind. Failures mostly come from `wrong_code`, which gates and settles at the
 * same moment and so skips the delay; tests about open attempts call the gate directly. Each test
 * has its own limiter, so no state carries over.
 */
#include "web/auth_limiter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvarine_core::web::auth {
namespace {

constexpr std::uint64_t kT0 = 1'700'000'000;

// Gives distinct addresses for i from 0 to 65535; 300 becomes 10.0.1.44.
std::string addr(int i) {
  return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

// The gate's attempt; fails the test when the gate refused.
Attempt passed(const Verdict& v) {
  if (const auto* a = std::get_if<Attempt>(&v)) return *a;
  ADD_FAILURE() << "refused, retry after " << std::get<Refused>(v).retry_after_s << " s";
  // ADD_FAILURE does not end the test, so something must be returned. Its id 0 matches no real
  // attempt, as ids start at 1.
  return {};
}

Refused refused(const Verdict& v) {
  if (const auto* r = std::get_if<Refused>(&v)) return *r;
  ADD_FAILURE() << "allowed after " << std::get<Attempt>(v).delay_s << " s";
  return {Limit::Blocked, 0};
}

// One wrong code from `source` at `now`, settled at once.
void wrong_code(AuthLimiter& limiter, const std::string& source, std::uint64_t now) {
  limiter.record_failure(passed(limiter.gate(source, now)), now);
}

TEST(AuthLimiter, DelaysASourceFromItsFifthFailureAndBlocksItAtTheTenth) {
  AuthLimiter limiter;
  const std::string me = "192.168.1.50";
  // Indexed by the failures before the attempt: five give 1 s, nine give 16 s.
  const std::uint64_t delays[] = {0, 0, 0, 0, 0, 1, 2, 4, 8, 16};
  std::uint64_t now = kT0;
  for (std::uint32_t n = 0; n < 10; ++n) {
    SCOPED_TRACE(n);
    const Attempt a = passed(limiter.gate(me, now));
    EXPECT_EQ(a.delay_s, delays[n]);
    now += a.delay_s;
    limiter.record_failure(a, now);
    EXPECT_EQ(limiter.failure_count(me), n + 1);
  }
  // The block runs from the moment the tenth failure is settled, not from when that attempt passed
  // the gate.
  const Refused block = refused(limiter.gate(me, now));
  EXPECT_EQ(block.limit, Limit::Blocked);
  EXPECT_EQ(block.retry_after_s, 900u);
  EXPECT_EQ(refused(limiter.gate(me, now + 899)).retry_after_s, 1u);
  EXPECT_EQ(limiter.failure_count(me), 10u) << "a refused attempt is not counted";

  // The block runs out; the next attempt waits 32 s and one more wrong code blocks again.
  now += 900;
  const Attempt after_block = passed(limiter.gate(me, now));
  // The block did not reset the count, so ten failures give 1 s doubled five times.
  EXPECT_EQ(after_block.delay_s, 32u);
  now += 32;
  limiter.record_failure(after_block, now);
  EXPECT_EQ(refused(limiter.gate(me, now)).retry_after_s, 900u);
  now += 900;
  // Eleven failures would give 64 s, which is cut to 60.
  EXPECT_EQ(passed(limiter.gate(me, now)).delay_s, 60u);
}

TEST(AuthLimiter, ARightCodeClearsTheSourceAndIsDelayedLikeAnyOther) {
  AuthLimiter limiter;
  const std::string me = "192.168.1.50";
  for (int i = 0; i < 8; ++i) wrong_code(limiter, me, kT0);
  const Attempt right = passed(limiter.gate(me, kT0));
  // Eight failures give 8 s. The gate runs before the code is compared, so a right code waits too.
  EXPECT_EQ(right.delay_s, 8u);
  limiter.record_success(right);
  EXPECT_EQ(limiter.failure_count(me), 0u);
  EXPECT_EQ(passed(limiter.gate(me, kT0 + 8)).delay_s, 0u);
}

TEST(AuthLimiter, TheHourlyCapStopsEveryoneUntilItsOldestFailureLeavesTheHour) {
  AuthLimiter limiter;
  // 50 and 50, more than ten minutes apart, so that only the hourly cap is reached.
  for (int i = 0; i < 50; ++i) wrong_code(limiter, addr(i), kT0);
  for (int i = 50; i < 100; ++i) wrong_code(limiter, addr(i), kT0 + 700);
  const std::uint64_t now = kT0 + 701;
  EXPECT_TRUE(limiter.global_hour_cap_active(now));
  EXPECT_TRUE(limiter.global_cap_active(now));
  const Refused stranger = refused(limiter.gate("172.16.0.9", now));
  EXPECT_EQ(stranger.limit, Limit::HourlyCap);
  // The hundredth newest failure is one from kT0, now 701 s old.
  EXPECT_EQ(stranger.retry_after_s, 3600u - 701u);
  EXPECT_EQ(limiter.failure_count("172.16.0.9"), 0u);

  EXPECT_TRUE(limiter.global_hour_cap_active(kT0 + 3599));
  // At 3600 s the 50 failures from kT0 leave together. The other 50 are 2900 s old, too old for
  // the ten-minute cap and too few for the hourly one.
  EXPECT_FALSE(limiter.global_cap_active(kT0 + 3600));
  passed(limiter.gate("172.16.0.9", kT0 + 3600));
}

TEST(AuthLimiter, TheShortCapStopsEveryoneForTenMinutes) {
  AuthLimiter limiter;
  for (int i = 0; i < 60; ++i) wrong_code(limiter, addr(i), kT0 + static_cast<std::uint64_t>(i));
  const std::uint64_t now = kT0 + 100;
  EXPECT_TRUE(limiter.global_cap_active(now));
  // 60 failures fill the ten-minute cap but stay below the hourly 100.
  EXPECT_FALSE(limiter.global_hour_cap_active(now));
  const Refused r = refused(limiter.gate("172.16.0.9", now));
  EXPECT_EQ(r.limit, Limit::ShortCap);
  EXPECT_EQ(r.retry_after_s, 500u);  // the 60th newest failure, at kT0, leaves at kT0 + 600
  EXPECT_EQ(refused(limiter.gate("172.16.0.9", kT0 + 599)).retry_after_s, 1u);
  // With the failure from kT0 gone, 59 are left in the window.
  passed(limiter.gate("172.16.0.9", kT0 + 600));
}

TEST(AuthLimiter, ClearingLiftsEveryBlockAndBothCaps) {
  AuthLimiter limiter;
  // These ten and the ninety below make exactly 100.
  for (int i = 0; i < 10; ++i) wrong_code(limiter, "192.168.1.50", kT0);
  // 11 s apart, so that the hourly cap is reached before the ten-minute one.
  for (int i = 0; i < 90; ++i) wrong_code(limiter, addr(i), kT0 + 100 + 11 * i);
  const std::uint64_t now = kT0 + 1100;
  ASSERT_TRUE(limiter.global_hour_cap_active(now));
  // The caps are checked before the source's own state, so the reason given is the cap.
  ASSERT_EQ(refused(limiter.gate("192.168.1.50", now)).limit, Limit::HourlyCap);
  limiter.clear();
  EXPECT_FALSE(limiter.global_cap_active(now));
  EXPECT_EQ(limiter.failure_count("192.168.1.50"), 0u);
  // Ten remembered failures would have meant a delay of 32 s.
  EXPECT_EQ(passed(limiter.gate("192.168.1.50", now)).delay_s, 0u);
}

TEST(AuthLimiter, ForgetsTheSourceWithTheOldestFailureBeyond1024) {
  AuthLimiter limiter;
  // 40 s apart: 90 an hour and 15 in ten minutes, below both caps.
  std::uint64_t now = kT0;
  for (int i = 0; i < 1024; ++i, now += 40) wrong_code(limiter, addr(i), now);
  // The oldest source fails again and so is no longer the oldest.
  wrong_code(limiter, addr(0), now);
  now += 40;
  // This is source number 1025. `addr(0)` has failed again since, so `addr(1)` now has the oldest
  // failure and is dropped, which makes its count read 0 below.
  wrong_code(limiter, "172.16.0.9", now);
  EXPECT_EQ(limiter.failure_count(addr(0)), 2u);
  EXPECT_EQ(limiter.failure_count(addr(1)), 0u);
  EXPECT_EQ(limiter.failure_count(addr(2)), 1u);
  EXPECT_EQ(limiter.failure_count("172.16.0.9"), 1u);
}

// Attempts that run at the same time all count before any of them is settled.
TEST(AuthLimiter, ParallelAttemptsCountWhenTheyPassTheGate) {
  AuthLimiter limiter;
  std::vector<Attempt> open;
  // None of these is settled, yet the 60 bookings already fill the ten-minute cap.
  for (int i = 0; i < 60; ++i) open.push_back(passed(limiter.gate(addr(i), kT0)));
  EXPECT_EQ(refused(limiter.gate("172.16.0.9", kT0)).limit, Limit::ShortCap);
  EXPECT_TRUE(limiter.global_cap_active(kT0));
  for (const auto& a : open) EXPECT_EQ(limiter.failure_count(a.source), 1u);

  // Right codes take their attempts back out of the count.
  for (const auto& a : open) limiter.record_success(a);
  EXPECT_FALSE(limiter.global_cap_active(kT0));
  for (const auto& a : open) EXPECT_EQ(limiter.failure_count(a.source), 0u);
  passed(limiter.gate("172.16.0.9", kT0));
}

TEST(AuthLimiter, OneSourceHasOneAttemptOpenAtATime) {
  AuthLimiter limiter;
  const std::string me = "192.168.1.50";
  for (int i = 0; i < 7; ++i) wrong_code(limiter, me, kT0);
  const Attempt first = passed(limiter.gate(me, kT0));
  // Seven failures give 4 s, and the gate then raises the count to 8.
  EXPECT_EQ(first.delay_s, 4u);
  const Refused second = refused(limiter.gate(me, kT0 + 1));
  EXPECT_EQ(second.limit, Limit::InProgress);
  EXPECT_EQ(second.retry_after_s, 3u) << "until the open attempt's delay is over";
  // The delay is over but the attempt is still open, so the wait is the minimum of 1 s.
  EXPECT_EQ(refused(limiter.gate(me, kT0 + 4)).retry_after_s, 1u);
  EXPECT_EQ(limiter.failure_count(me), 8u);

  // Another source is not held up.
  EXPECT_EQ(passed(limiter.gate("192.168.1.51", kT0 + 1)).delay_s, 0u);

  limiter.record_failure(first, kT0 + 4);
  // Settling does not count the failure a second time.
  EXPECT_EQ(limiter.failure_count(me), 8u);
  EXPECT_EQ(passed(limiter.gate(me, kT0 + 4)).delay_s, 8u);
}

TEST(AuthLimiter, TenParallelAttemptsOfOneSourceCannotOutrunTheBlock) {
  AuthLimiter limiter;
  const std::string me = "192.168.1.50";
  for (int i = 0; i < 9; ++i) wrong_code(limiter, me, kT0);
  const Attempt tenth = passed(limiter.gate(me, kT0));
  // Refused because the tenth attempt is open; none of these raises the count, which is still 10
  // at the end.
  for (int i = 0; i < 10; ++i) refused(limiter.gate(me, kT0));
  limiter.record_failure(tenth, kT0 + 16);
  EXPECT_EQ(refused(limiter.gate(me, kT0 + 16)).limit, Limit::Blocked);
  EXPECT_EQ(limiter.failure_count(me), 10u);
}

TEST(AuthLimiter, AnAttemptLeftOpenCountsAsAWrongCode) {
  AuthLimiter limiter;
  const std::string me = "192.168.1.50";
  for (int i = 0; i < 5; ++i) wrong_code(limiter, me, kT0);
  const Attempt abandoned = passed(limiter.gate(me, kT0));  // delay 1 s
  // The attempt falls due at kT0 + 1 + 300, so this is the last second in which it is still open.
  EXPECT_EQ(refused(limiter.gate(me, kT0 + 300)).limit, Limit::InProgress);
  // The gate first settles the abandoned attempt as a failure, then lets this one in: six failures
  // give 2 s, and the count goes to 7.
  const Attempt next = passed(limiter.gate(me, kT0 + 301));
  EXPECT_EQ(next.delay_s, 2u);
  EXPECT_EQ(limiter.failure_count(me), 7u);

  // Settling the abandoned one late changes nothing.
  limiter.record_success(abandoned);
  limiter.record_failure(abandoned, kT0 + 302);
  // The attempt now open has a different id, so neither call above touched it.
  EXPECT_EQ(limiter.failure_count(me), 7u);
}

TEST(AuthLimiter, AttemptsFromBeforeAClearAreIgnored) {
  AuthLimiter limiter;
  const Attempt old = passed(limiter.gate("192.168.1.50", kT0));
  limiter.clear();
  const Attempt fresh = passed(limiter.gate("192.168.1.50", kT0));
  limiter.record_failure(old, kT0);
  EXPECT_EQ(limiter.failure_count("192.168.1.50"), 1u) << "only the open one";
  // Had `old` settled the fresh attempt, this call would be ignored and the count would stay at 1.
  limiter.record_success(fresh);
  EXPECT_EQ(limiter.failure_count("192.168.1.50"), 0u);
}

TEST(AuthLimiter, AWallClockSetBackNeitherWrapsNorLiftsTheCaps) {
  AuthLimiter limiter;
  for (int i = 0; i < 60; ++i) wrong_code(limiter, addr(i), kT0);
  const Refused r = refused(limiter.gate("172.16.0.9", kT0 - 5000));
  EXPECT_EQ(r.limit, Limit::ShortCap);
  // The failures lie ahead of this clock and count as age 0. The wait is kT0 + 600 less kT0 -
  // 5000.
  EXPECT_EQ(r.retry_after_s, 5600u);
  EXPECT_FALSE(limiter.global_cap_active(kT0 + 600));
}

}  // namespace
}  // namespace tolvarine_core::web::auth
