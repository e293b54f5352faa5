/*
 * Turns failure counts into poll pauses, keeps the log to a few notes per streak, and applies a
 * poll's control messages to both the waiting and the new offers. The caller supplies the clock
 * values, so the results depend only on the arguments and the streak's own state.
 */
#include "transfers/offer_poll.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

namespace tolvarine_desktop::transfers {

using tolvarine_core::filesend::IncomingControl;
using tolvarine_core::filesend::IncomingOffer;

std::uint64_t poll_pause_ms(std::uint32_t failures) {
  if (failures == 0) return kPollBaseMs;
  const std::uint32_t n = std::min<std::uint32_t>(failures, 63);
  // Beyond six doublings the cap holds whatever the shift would give.
  if (n >= 6) return kPollLongestMs;
  // At most five doublings get here: 5,000 << 5 is 160,000 ms. A sixth would give 320,000, over
  // the cap.
  return std::min(kPollBaseMs << n, kPollLongestMs);
}

std::uint64_t poll_wait_ms(std::uint64_t pause_ms, std::uint64_t subsec_ns) {
  // For 5,000 ms the fifth is 1,000, so the wait is 4,500 to 5,499 ms. Under 10 ms the spread is
  // left out, which also avoids a modulo by zero.
  const std::uint64_t fifth = pause_ms / 5;
  return pause_ms - pause_ms / 10 + (fifth < 2 ? 0 : subsec_ns % fifth);
}

void PollStreak::fail(std::string_view why, std::uint64_t now_ms) {
  // The count stops at its maximum; wrapping to 0 would look like no streak.
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  if (failures_ == 1) {
    since_ms_ = now_ms;
    notes_({StreakNote::Kind::Unreachable,
            fmt::format("filesend poll: unreachable: {} (backing off up to 5 min)", why)});
  } else if (failures_ % kStillUnreachableEvery == 0) {
    notes_({StreakNote::Kind::StillUnreachable,
            fmt::format("filesend poll: still unreachable after {} attempts, last error: {}",
                        failures_, why)});
  }
}

void PollStreak::ok(std::uint64_t now_ms) {
  if (failures_ == 0) return;
  // A clock set back gives 0 minutes instead of a huge unsigned difference.
  const std::uint64_t minutes = (now_ms > since_ms_ ? now_ms - since_ms_ : 0) / 60'000;
  notes_({StreakNote::Kind::ReachableAgain,
          fmt::format("filesend poll: reachable again after {} failed attempts, {} minutes",
                      failures_, minutes)});
  reset();
}

void PollStreak::reset() {
  failures_ = 0;
  since_ms_ = 0;
}

PolledOffers apply_poll_messages(std::vector<IncomingOffer>& waiting,
                                 const std::vector<IncomingControl>& controls,
                                 std::vector<IncomingOffer> fresh) {
  PolledOffers out;
  std::set<std::string, std::less<>> gone;
  for (const IncomingControl& control : controls) {
    // The id is kept even if no waiting offer has it, because its offer may be among this poll's
    // new ones.
    gone.insert(control.transfer_id);
    const auto before = waiting.size();
    std::erase_if(waiting,
                  [&](const IncomingOffer& o) { return o.transfer_id == control.transfer_id; });
    if (waiting.size() == before) continue;
    // A cancelled transfer takes its offer away too: nobody could still accept it.
    (control.kind == IncomingControl::Kind::OfferRevoked ? out.revoked : out.cancelled)
        .push_back(control.transfer_id);
  }
  std::erase_if(fresh, [&](const IncomingOffer& o) { return gone.contains(o.transfer_id); });
  out.fresh = std::move(fresh);
  return out;
}

}  // namespace tolvarine_desktop::transfers
