// What the LAN side of the application keeps between engine starts: the pairing requests parked
// for the user, the joining devices that peers reported, whether the user has the approval view
// open, and the peer-to-peer link window's holders. The mesh hooks of each engine start add to
// the queue and the map; the pairing side answers and removes entries. Any thread: each part has
// its own lock or is atomic, and no call holds two.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/p2p_link.hpp"
#include "base/clock.hpp"
#include "lan/ip_addr.hpp"
#include "lan/records.hpp"
#include "lan/socket.hpp"

namespace tolvarine_desktop::app {

// One pairing request waiting for the user; dropping it closes its connection.
struct PendingPairRequest {
  std::string id;  // "req-{count}-{unix ms}"
  tolvarine_core::lan::PairRequest request;
  tolvarine_core::lan::TcpStream stream;
  tolvarine_core::lan::IpAddr peer_ip;
  tolvarine_core::base::MonoTime received_at{};
};

inline constexpr std::size_t kPendingPairsMax = 4;

struct PendingPairs {
  std::mutex mu;
  std::deque<PendingPairRequest> entries;  // oldest first
};

inline constexpr std::size_t kJoinerSightingsMax = 32;
inline constexpr std::chrono::seconds kJoinerSightingMaxAge{60};

struct JoinerSightings {
  struct Entry {
    tolvarine_core::lan::JoinerSeen sighting;
    tolvarine_core::base::MonoTime received_at{};
  };
  std::mutex mu;
  std::map<std::string, Entry> by_fingerprint;
};

class LanSlots {
 public:
  LanSlots()
      : approving_(std::make_shared<std::atomic<bool>>(false)),
        pending_pairs_(std::make_shared<PendingPairs>()),
        joiner_sightings_(std::make_shared<JoinerSightings>()) {}

  const std::shared_ptr<std::atomic<bool>>& approving() const { return approving_; }
  const std::shared_ptr<PendingPairs>& pending_pairs() const { return pending_pairs_; }
  const std::shared_ptr<JoinerSightings>& joiner_sightings() const { return joiner_sightings_; }

  // The radio driver's handle: idle in this build.
  p2p::Handle& p2p() { return p2p_; }
  // Whether the page holds the link window open, and how many hold it (the page at most once,
  // plus each directed LAN file send under way).
  std::atomic<bool>& p2p_window_open() { return p2p_window_open_; }
  std::atomic<std::uint64_t>& p2p_window_users() { return p2p_window_users_; }
  // One holder more: the first opens the window. One less: the last closes it; a release
  // without a holder changes nothing.
  void hold_p2p_window() {
    if (p2p_window_users_.fetch_add(1) == 0) p2p_.open_window();
  }
  void release_p2p_window() {
    std::uint64_t now = p2p_window_users_.load();
    while (now > 0 && !p2p_window_users_.compare_exchange_weak(now, now - 1)) {
    }
    if (now == 1) p2p_.close_window();
  }

 private:
  std::shared_ptr<std::atomic<bool>> approving_;
  std::shared_ptr<PendingPairs> pending_pairs_;
  std::shared_ptr<JoinerSightings> joiner_sightings_;
  p2p::Handle p2p_;
  std::atomic<bool> p2p_window_open_{false};
  std::atomic<std::uint64_t> p2p_window_users_{0};
};

}  // namespace tolvarine_desktop::app
