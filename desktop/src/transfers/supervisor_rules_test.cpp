/*
 * Checks the retry timings, the sorting of errors and the test for a reachable recipient. Times
 * are plain numbers passed in, so the tests step through minutes of schedule without waiting. Many
 * checks sit exactly on a limit or one millisecond before it, because the rules count the limit
 * itself as reached.
 */
#include "transfers/supervisor_rules.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvarine_desktop::transfers {
namespace {

using tolvarine_core::Error;
using tolvarine_core::account::DirectoryDevice;
using tolvarine_core::account::LookupOutcome;
using tolvarine_core::error::Case;

constexpr std::uint64_t kS = 1'000;

TEST(RetrySchedule, FiveFailuresAreTriedAfter30Then60120300And300SecondsThenGivenUp) {
  RetrySchedule schedule;
  const std::uint64_t t0 = 1'000'000;
  schedule.note_interrupted("t", t0);
  schedule.note_interrupted("t", t0 + 10 * kS);  // seen again: the first sight counts
  // One millisecond early is not due; the first pass of the loop checks the exact moment.
  EXPECT_FALSE(schedule.due("t", t0 + 30 * kS - 1));
  std::uint64_t now = t0 + 30 * kS;
  // Each pass fails the transfer at the very moment it falls due, so the four passes are failures
  // one to four.
  for (const std::uint64_t pause : {60u, 120u, 300u, 300u}) {
    ASSERT_TRUE(schedule.due("t", now));
    const auto next = schedule.failed("t", now);
    ASSERT_TRUE(std::holds_alternative<RetrySchedule::RetryIn>(next));
    EXPECT_EQ(std::get<RetrySchedule::RetryIn>(next).pause_ms, pause * kS);
    EXPECT_FALSE(schedule.due("t", now + pause * kS - 1));
    now += pause * kS;
  }
  // 30 + 60 + 120 + 300 + 300 = 810 s, still inside the 900 s window, so the give-up that follows
  // comes from the fifth failure and not from age.
  EXPECT_EQ(now - t0, 810 * kS);
  EXPECT_TRUE(std::holds_alternative<RetrySchedule::GiveUp>(schedule.failed("t", now)));
  EXPECT_EQ(schedule.entry("t"), std::nullopt);
}

TEST(RetrySchedule, FifteenMinutesAfterTheFirstTryAFailureGivesUpAndAskingStartsAfresh) {
  RetrySchedule schedule;
  schedule.note_interrupted("t", 0);
  ASSERT_TRUE(std::holds_alternative<RetrySchedule::RetryIn>(schedule.failed("t", 30 * kS)));
  // This is only the second failure, so age alone decides, and exactly 900 s is already enough.
  EXPECT_TRUE(std::holds_alternative<RetrySchedule::GiveUp>(schedule.failed("t", 900 * kS)));

  schedule.note_interrupted("u", 0);
  static_cast<void>(schedule.failed("u", 30 * kS));
  schedule.request_now("u", 800 * kS);
  EXPECT_TRUE(schedule.due("u", 800 * kS));
  EXPECT_EQ(schedule.entry("u"), (RetrySchedule::Entry{0, 0, 800 * kS}));
  // 200 s after the request this is a retry; counted from the first sight at 0 it would be 1'000 s
  // and a give-up.
  ASSERT_TRUE(std::holds_alternative<RetrySchedule::RetryIn>(schedule.failed("u", 1'000 * kS)));

  schedule.note_interrupted("v", 0);
  // "v" has a fresh entry but is not in the set of transfers still interrupted, so it must go.
  schedule.keep_only({"u"});
  EXPECT_TRUE(schedule.entry("u"));
  EXPECT_FALSE(schedule.entry("v"));
}

TEST(ResumeErrors, EachCaseHasItsClassAndDetail) {
  struct Row {
    Error error;
    ResumeClass cls;
    std::string_view detail;
  };
  // Class and detail are checked side by side because neither follows from the other: Api and
  // Transport are both retryable, but only Transport reads "network".
  const Row rows[] = {
      {Error::io_errno(ECONNRESET, "read"), ResumeClass::Retryable, "network"},
      {Error(Case::Api, "x"), ResumeClass::Retryable, "internal"},
      {Error(Case::RelayFull), ResumeClass::Retryable, "internal"},
      {Error(Case::Transport, "x"), ResumeClass::Retryable, "network"},
      {Error(Case::TransferTruncated), ResumeClass::Retryable, "internal"},
      {Error(Case::SignalingTimeout), ResumeClass::Retryable, "internal"},
      {Error(Case::Cancelled), ResumeClass::Cancelled, "internal"},
      {Error(Case::ReceiveStalled), ResumeClass::Failed, "internal"},
      {Error(Case::HashMismatch), ResumeClass::Failed, "internal"},
      {Error(Case::CancelledByPeer), ResumeClass::Failed, "internal"},
      {Error(Case::PeerNotAvailable), ResumeClass::Failed, "peer_gone"},
      {Error(Case::LanProtocol, "x"), ResumeClass::Failed, "network"},
  };
  for (const Row& r : rows) {
    // Names the row in the output when one of the two checks fails.
    SCOPED_TRACE(r.error.user_message());
    EXPECT_EQ(resume_class(r.error), r.cls);
    EXPECT_EQ(xfer_failed_detail(r.error), r.detail);
  }
}

TEST(OutboxRecipients, ReachableWhenADeviceIsOnlineOrNoneSays) {
  // Builds a successful lookup with one device per value; nullopt stands for a device that does
  // not tell whether it is online.
  const auto devices = [](std::vector<std::optional<bool>> online) {
    LookupOutcome out{LookupOutcome::Kind::Devices, {}};
    for (const auto o : online) out.devices.push_back(DirectoryDevice{"d", "k", "f", o, {}, {}});
    return tolvarine_core::Result<LookupOutcome>(out);
  };
  EXPECT_TRUE(recipient_reachable(devices({})));
  EXPECT_TRUE(recipient_reachable(devices({std::nullopt, std::nullopt})));
  EXPECT_TRUE(recipient_reachable(devices({false, true})));
  // One device that says it is offline outweighs the silent one: somebody speaks, and nobody is
  // online.
  EXPECT_FALSE(recipient_reachable(devices({false, std::nullopt})));
  EXPECT_FALSE(recipient_reachable(
      tolvarine_core::Result<LookupOutcome>(LookupOutcome{LookupOutcome::Kind::Unavailable, {}})));
  EXPECT_FALSE(recipient_reachable(
      tolvarine_core::Result<LookupOutcome>(LookupOutcome{LookupOutcome::Kind::NoDevice, {}})));
  EXPECT_FALSE(recipient_reachable(
      tolvarine_core::Result<LookupOutcome>(tolvarine_core::fail(Error(Case::Transport, "x")))));
  // An age equal to the life counts as old; the next line is one millisecond younger and does not.
  EXPECT_TRUE(older_than(0, kOutboxEntryLifeMs, kOutboxEntryLifeMs));
  EXPECT_FALSE(older_than(1, kOutboxEntryLifeMs, kOutboxEntryLifeMs));
  EXPECT_FALSE(older_than(5, 1, kOutboxEntryLifeMs)) << "a time in the future is no age";
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
