// The rhythm and the bookkeeping of the offer poll: the pause before each poll (5 s while the
// service answers, doubling to 5 minutes while it does not, spread by ±10 % so that devices do
// not poll in step), the failure streak and the notes it logs, and what one poll's messages do
// to the offers that wait for the user. Pure values; one poll loop owns a streak.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "filesend/offer.hpp"

namespace tolvarine_desktop::transfers {

inline constexpr std::uint64_t kPollBaseMs = 5'000;
inline constexpr std::uint64_t kPollLongestMs = 300'000;
inline constexpr std::uint32_t kStillUnreachableEvery = 100;

// 5 s with no failure, else 5 s × 2^failures up to 300 s.
std::uint64_t poll_pause_ms(std::uint32_t failures);
// The pause less a tenth plus `subsec_ns` modulo a fifth: 90 % to just under 110 % of it,
// taken from the clock's sub-second nanoseconds.
std::uint64_t poll_wait_ms(std::uint64_t pause_ms, std::uint64_t subsec_ns);

struct StreakNote {
  enum class Kind : std::uint8_t { Unreachable, StillUnreachable, ReachableAgain };
  Kind kind = Kind::Unreachable;
  std::string message;
  bool operator==(const StreakNote&) const = default;
};

class PollStreak {
 public:
  explicit PollStreak(std::function<void(const StreakNote&)> notes) : notes_(std::move(notes)) {}
  // The first failure of a streak and every 100th are noted.
  void fail(std::string_view why, std::uint64_t now_ms);
  // The first success after failures is noted with their count and the whole minutes since.
  void ok(std::uint64_t now_ms);
  // No account to poll for: the streak ends without a note.
  void reset();
  std::uint32_t failures() const { return failures_; }
  std::uint64_t since_ms() const { return failures_ == 0 ? 0 : since_ms_; }

 private:
  std::function<void(const StreakNote&)> notes_;
  std::uint64_t since_ms_ = 0;
  std::uint32_t failures_ = 0;
};

// What one poll's messages did to the offers waiting for the user.
struct PolledOffers {
  std::vector<tolvarine_core::filesend::IncomingOffer> fresh;  // to answer by the policy
  std::vector<std::string> revoked;    // ids taken out of the waiting list: answered elsewhere
  std::vector<std::string> cancelled;  // ids taken out of it: the sender gave up
};

// Offers revoked or cancelled in this poll are dropped from `waiting` and from the new ones;
// the new ones keep their order.
PolledOffers apply_poll_messages(
    std::vector<tolvarine_core::filesend::IncomingOffer>& waiting,
    const std::vector<tolvarine_core::filesend::IncomingControl>& controls,
    std::vector<tolvarine_core::filesend::IncomingOffer> fresh);

}  // namespace tolvarine_desktop::transfers
