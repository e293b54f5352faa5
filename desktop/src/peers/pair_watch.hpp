// The approver's background watch for devices that want to join, so that they are noticed with
// the add-device screen closed: every cycle it prunes the parked pairing requests, keeps the
// pair browser running only while LAN sync runs unpaused (or the screen is open), shares each
// joiner the browser sees with the trusted peers (at most once per joiner every 10 s), and
// raises a desktop notification for a new joiner (at most one every 15 s, at most five joiners
// in one run of the program).
//
// Threads: "pair-watch", in the pairing slots' group, so it is stopped and joined when the
// application state goes; it waits on the group's stop between cycles. `PairWatch` is what the
// thread runs; one thread drives one instance. Nothing fails: a browser that cannot start (no
// mDNS daemon) is tried again at every cycle while the add-device screen is open, which shows
// the failure; with nobody looking it is tried again after 4 s, then after twice the wait each
// time up to one try in 5 minutes, and at once when the screen opens or a cycle finds LAN sync
// switched off, paused or stopped. The first failure of such a streak is logged.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/app_state.hpp"
#include "base/clock.hpp"

namespace tolvarine_desktop::peers {

inline constexpr std::chrono::seconds kPairWatchPeriod{2};
inline constexpr std::chrono::seconds kPairBrowserFirstRetry{4};
inline constexpr std::chrono::seconds kPairBrowserLongestRetry{300};

class PairWatch {
 public:
  explicit PairWatch(app::AppState& state) : state_(state) {}
  PairWatch(const PairWatch&) = delete;
  PairWatch& operator=(const PairWatch&) = delete;

  // One pass; times are the state's clock.
  void cycle();

 private:
  using MonoTime = tolvarine_core::base::MonoTime;

  app::AppState& state_;
  // Joiners (full service names) whose notification has been decided; only grows.
  std::set<std::string> notified_;
  // When each joiner (by fingerprint) was last shared with the peers.
  std::map<std::string, MonoTime> last_shared_;
  std::optional<MonoTime> last_notification_;
  // A browser that could not start in the background: when to try again, and the wait after
  // the next failure; none while nothing failed.
  std::optional<MonoTime> retry_at_;
  std::chrono::seconds retry_wait_ = kPairBrowserFirstRetry;
};

// Starts the "pair-watch" thread; its first cycle comes one period after the start. Call once,
// from the set-up hook. A thread that cannot be started is logged.
void start_pair_watch(app::AppState& state, std::chrono::milliseconds period = kPairWatchPeriod);

}  // namespace tolvarine_desktop::peers
