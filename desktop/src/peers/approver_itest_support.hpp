// Shared set-up of the approver tests: an application state on a fake clock with a private
// HOME and an in-memory keychain, pairing requests parked the way the mesh parks them (a real
// loopback connection whose joiner end the test holds), and a running mesh that shows a peer
// list and keeps the sightings it was asked to share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "lan/frame.hpp"
#include "lan/ip_addr.hpp"
#include "lan/records.hpp"
#include "lan/socket.hpp"
#include "peers/approver_commands.hpp"
#include "support/desktop/app_world.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/memory_vault.hpp"
#include "support/temp_home.hpp"

namespace tolvarine_desktop::peers::itest {

namespace lan = tolvarine_core::lan;

// The mesh as the pairing side meets it: the peers it shows, the sightings it was handed.
class SharingMesh final : public app::DesktopMesh {
 public:
  void broadcast(std::string, sync_loop::SharedBytes) override {}
  void sync_now() override {}
  void marker_event(sync_loop::MarkerEvent) override {}
  void marker_seed(std::vector<sync_loop::MarkerEvent>) override {}
  std::optional<sync_loop::Bytes> fetch_clip_from_any_peer(const std::string&) override {
    return std::nullopt;
  }
  void shutdown() override {}
  void mode_event(app::ModeEvent) override {}
  std::size_t online_peers() const override { return 0; }
  std::vector<tolvarine_core::mesh::PeerView> view() const override {
    std::lock_guard lock(mu_);
    return peers_;
  }
  void share_joiner_sighting(lan::JoinerSeen sighting) override {
    std::lock_guard lock(mu_);
    shared_.push_back(std::move(sighting));
  }

  void add_peer(std::string id, std::string name, bool online, bool trusted) {
    tolvarine_core::mesh::PeerView p;
    p.device_id = std::move(id);
    p.name = std::move(name);
    p.online = online;
    p.trusted = trusted;
    std::lock_guard lock(mu_);
    peers_.push_back(std::move(p));
  }
  std::vector<lan::JoinerSeen> shared() const {
    std::lock_guard lock(mu_);
    return shared_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<tolvarine_core::mesh::PeerView> peers_;
  std::vector<lan::JoinerSeen> shared_;
};

// A connected loopback pair: what the mesh holds and what the joiner holds. When one cannot
// be made the test has failed already, and both ends are closed streams.
struct LoopbackPair {
  lan::TcpStream held{-1};
  lan::TcpStream joiner{-1};
};

inline LoopbackPair loopback_pair() {
  LoopbackPair pair;
  auto listener = lan::TcpListener::bind(lan::SocketAddr::loopback_v4(0));
  EXPECT_TRUE(listener) << listener.error();
  if (!listener) return pair;
  auto joiner = lan::TcpStream::connect(
      lan::SocketAddr::loopback_v4(listener->local_addr()->port()), std::chrono::seconds(5));
  EXPECT_TRUE(joiner) << joiner.error();
  if (!joiner) return pair;
  auto held = listener->accept();
  EXPECT_TRUE(held) << held.error();
  if (!held) return pair;
  pair.held = std::move(*held);
  pair.joiner = std::move(*joiner);
  return pair;
}

// Parks a request the way the mesh's listener does, arrived now; `stream` is its connection.
inline void park(app::AppState& state, std::string id, lan::PairRequest request,
                 lan::TcpStream stream) {
  EXPECT_TRUE(stream.set_read_timeout(std::chrono::milliseconds{120'000}));
  EXPECT_TRUE(stream.set_write_timeout(std::chrono::milliseconds{5'000}));
  app::PendingPairRequest parked{std::move(id), std::move(request), std::move(stream),
                                 *lan::IpAddr::parse("127.0.0.1"), state.clock().monotonic()};
  auto& queue = *state.lan.pending_pairs();
  std::lock_guard lock(queue.mu);
  queue.entries.push_back(std::move(parked));
}

// Parks a request from a joiner that only connected; its end is returned to the test.
inline lan::TcpStream park_request(app::AppState& state, std::string id, std::string name,
                                   std::string fingerprint, std::uint32_t pv = 5) {
  auto pair = loopback_pair();
  park(state, std::move(id),
       lan::PairRequest::make(pv, std::move(name), "", std::move(fingerprint)),
       std::move(pair.held));
  return std::move(pair.joiner);
}

inline std::vector<std::string> queued_ids(app::AppState& state) {
  auto& queue = *state.lan.pending_pairs();
  std::lock_guard lock(queue.mu);
  std::vector<std::string> ids;
  for (const auto& r : queue.entries) ids.push_back(r.id);
  return ids;
}

// The services a delivery and an accept take, from a whole device.
inline DeliverServices deliver_services_of(app::AppState& state) {
  return DeliverServices{state.config, state.paths(), state.keys,
                         state.sync,   state.clock(), state.pairing};
}
inline AcceptServices accept_services_of(app::AppState& state) {
  return AcceptServices{state.config, state.paths(), state.keys,         state.clock(),
                        state.lan,    state.pairing, state.pairing_slots};
}

// True once the other end has closed the connection.
inline bool closed_by_peer(lan::TcpStream& s) {
  if (!s.set_read_timeout(std::chrono::milliseconds{10'000})) return false;
  std::array<std::uint8_t, 1> byte{};
  const auto got = s.read_some(byte);
  return !got || *got == 0;
}

// A state of a device with no vault, on a fake clock, with the desktop notifications it shows
// kept for the test.
class BareState {
 public:
  BareState() {
    app::AppWorld world = tolvarine_test::app_world(keychain_, clock_);
    world.notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard lock(notes_mu_);
      notes_.push_back(title + ": " + body);
    };
    settings::AppConfig config;
    config.device_id = "a1a1a1a1";
    state_ = std::make_unique<app::AppState>(std::move(config), std::move(world));
  }

  app::AppState& state() { return *state_; }
  tolvarine_test::FakeClock& clock() { return clock_; }
  std::vector<std::string> notes() {
    std::lock_guard lock(notes_mu_);
    return notes_;
  }
  // The state goes now, its threads joined.
  void reset() { state_.reset(); }

 private:
  tolvarine_test::TempHome home_;
  tolvarine_test::MemoryVault keychain_;
  tolvarine_test::FakeClock clock_;
  std::mutex notes_mu_;
  std::vector<std::string> notes_;
  std::unique_ptr<app::AppState> state_;  // last: it goes first
};

}  // namespace tolvarine_desktop::peers::itest
