/*
 * Checks the offer poll's arithmetic and bookkeeping without a network or a real clock: times,
 * random draws and messages are all passed in as plain values, so each expectation is exact. The
 * pause and wait functions are called directly, the streak reports through a callback that
 * collects its notes, and one poll's messages are sorted against a prepared waiting list.
 */
#include "transfers/offer_poll.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvarine_desktop::transfers {
namespace {

using tolvarine_core::filesend::IncomingControl;
using tolvarine_core::filesend::IncomingOffer;
using tolvarine_core::filesend::SealedBlob;

IncomingOffer offer(std::string id) {
  return IncomingOffer{std::move(id), "acct", "from@example.org", SealedBlob{{1}}, std::nullopt};
}
std::vector<std::string> ids(const std::vector<IncomingOffer>& offers) {
  std::vector<std::string> out;
  for (const auto& o : offers) out.push_back(o.transfer_id);
  return out;
}

TEST(PollPause, DoublesFromFiveSecondsToFiveMinutesAndSpreadsByATenth) {
  // The pause is 5'000 doubled once per failure: 5 failures give 160'000, and 6 would give 320'000
  // but stop at the cap of 300'000. The counts 63 and 4'294'967'295 pin that a very long streak
  // neither overflows nor wraps back to a short pause.
  const std::pair<std::uint32_t, std::uint64_t> pauses[] = {
      {0, 5'000},   {1, 10'000},   {2, 20'000},
      {3, 40'000},  {5, 160'000},  {6, 300'000},
      {7, 300'000}, {63, 300'000}, {4'294'967'295u, 300'000}};
  for (const auto& [failures, pause] : pauses) {
    EXPECT_EQ(poll_pause_ms(failures), pause) << failures << " failures";
  }
  for (const std::uint64_t pause : {5'000ull, 40'000ull, 300'000ull}) {
    SCOPED_TRACE(pause);
    // The draw is taken modulo a fifth of the pause and added to nine tenths of it. For 5'000 a
    // draw of 0 waits 4'500, and 999 waits 5'499, the longest wait possible.
    EXPECT_EQ(poll_wait_ms(pause, 0), pause * 9 / 10);
    EXPECT_EQ(poll_wait_ms(pause, pause / 5 - 1), pause * 11 / 10 - 1);
    EXPECT_EQ(poll_wait_ms(pause, 999'999'999), pause * 9 / 10 + 999'999'999 % (pause / 5));
  }
}

TEST(PollStreakNotes, TheFirstFailureEveryHundredthAndTheRecoveryAreNoted) {
  std::vector<StreakNote> notes;
  PollStreak streak([&](const StreakNote& n) { notes.push_back(n); });
  streak.ok(1);
  EXPECT_TRUE(notes.empty()) << "no streak, nothing to recover from";
  // The failures fall at 1'000 to 1'099, yet leave just two notes, the first and the hundredth.
  for (int i = 0; i < 100; ++i) streak.fail("timed out", 1'000 + static_cast<std::uint64_t>(i));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0],
            (StreakNote{StreakNote::Kind::Unreachable,
                        "filesend poll: unreachable: timed out (backing off up to 5 min)"}));
  EXPECT_EQ(
      notes[1],
      (StreakNote{StreakNote::Kind::StillUnreachable,
                  "filesend poll: still unreachable after 100 attempts, last error: timed out"}));
  EXPECT_EQ(streak.since_ms(), 1'000u);
  // The 125 seconds count from the first failure, not the last, and are told as 2 minutes.
  streak.ok(1'000 + 125'000);
  EXPECT_EQ(notes.back(),
            (StreakNote{StreakNote::Kind::ReachableAgain,
                        "filesend poll: reachable again after 100 failed attempts, 2 minutes"}));
  EXPECT_EQ(streak.failures(), 0u);
  EXPECT_EQ(streak.since_ms(), 0u);

  // This failure starts a new streak and adds the fourth note, so the count of 4 below shows that
  // the reset added none.
  streak.fail("x", 5);
  streak.reset();
  EXPECT_EQ(streak.failures(), 0u);
  EXPECT_EQ(notes.size(), 4u) << "a reset without an account notes nothing";
}

TEST(PollMessages, RevokedAndCancelledOffersLeaveTheWaitingListAndAreNeverShown) {
  std::vector<IncomingOffer> waiting = {offer("w1"), offer("w2"), offer("w3")};
  const std::vector<IncomingControl> controls = {
      {IncomingControl::Kind::OfferRevoked, "w1"},
      {IncomingControl::Kind::OfferRevoked, "n2"},  // new in this poll, revoked in it
      {IncomingControl::Kind::TransferCancelled, "w3"},
      {IncomingControl::Kind::OfferRevoked, "unknown"}};
  const PolledOffers got =
      apply_poll_messages(waiting, controls, {offer("n1"), offer("n2"), offer("n3")});
  EXPECT_EQ(ids(waiting), std::vector<std::string>{"w2"});
  EXPECT_EQ(ids(got.fresh), (std::vector<std::string>{"n1", "n3"}));
  EXPECT_EQ(got.revoked, std::vector<std::string>{"w1"}) << "only what was waiting is told";
  EXPECT_EQ(got.cancelled, std::vector<std::string>{"w3"});
}

}  // namespace
}  // namespace tolvarine_desktop::transfers
