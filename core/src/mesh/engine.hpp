// The running device mesh. `MeshHandle::start` opens the LAN listener, builds the shared state
// and starts four long-lived threads: the accept loop (one handler per connection, at most 32 at
// once, 8 per remote address, and 8 of the 32 only for addresses that have authenticated
// before), the sweep timer (every 22.5 to 30 s: pending clips, then a catch-up visit of every
// online trusted peer), the fast-sync timer (a clip catch-up every second) and the command loop
// (broadcasts, probes, flushes, event pushes). Work on the network runs on workers, never on
// those four. Copies of a handle drive the same engine; `shutdown` (also when the last copy
// goes) stops and joins every mesh thread, cutting the connections still open. Any thread; only
// `start` fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "filesend/lan_spool.hpp"
#include "foundation/crypto.hpp"
#include "foundation/relstats.hpp"
#include "lan/handshake.hpp"
#include "lan/ip_addr.hpp"
#include "lan/records.hpp"
#include "lan/socket.hpp"
#include "mesh/context.hpp"
#include "mesh/hooks.hpp"
#include "mesh/mesh_state.hpp"

namespace tolvarine_core::mesh {

inline constexpr std::uint16_t kDefaultLanPort = 41952;
inline constexpr std::size_t kInboundMax = 32;
// No single remote address may hold more of the inbound slots than this.
inline constexpr std::size_t kInboundPerAddressMax = 8;
// Of the slots, these are kept for addresses that have authenticated before: connections that
// never finish a handshake, from however many addresses, cannot lock out the devices of the vault.
inline constexpr std::size_t kInboundKept = 8;

struct MeshConfig {
  std::string device_id;
  std::string device_name;
  std::uint16_t port = kDefaultLanPort;
  // Every interface by default; tests bind a loopback address so nothing else can reach them.
  lan::IpAddr bind_ip = lan::IpAddr::v4({0, 0, 0, 0});
  std::vector<std::string> trusted;  // device ids
  // The vault this mesh syncs, told (the id alone) to whoever probes for it before a
  // handshake, so a device being set up can name the vault it found; none refuses the probe.
  std::optional<std::string> vault_id;
  lan::HandshakeOptions handshake;
  MeshTimeouts timeouts;
  std::chrono::milliseconds sweep_period{30'000};  // jittered down by up to a quarter
  std::chrono::milliseconds fast_sync_period{1'000};
};

// What the engine reads time and randomness from and raises its counters on; outlives it.
struct MeshWorld {
  base::Clock& clock;
  base::RandomSource& random;
  relstats::Counters& counters;
};

class MeshHandle {
 public:
  // Falls back to a port the system picks when `config.port` is taken. Fails (`Io`) only when
  // no port at all can be bound; nothing keeps running then and the key is wiped.
  static Result<MeshHandle> start(MeshConfig config, lan::LanAuthKey key,
                                  std::shared_ptr<MeshHooks> hooks, MeshWorld world);

  // Queued for the command loop; never blocks, dropped once the engine has stopped.
  void broadcast(std::string name, lan::Bytes bytes);
  // The same, keeping the caller's buffer as the recent cache's (null: an empty clip).
  void broadcast(std::string name, SharedBytes bytes);
  void add_manual_peer(const lan::SocketAddr& address);
  void sync_now();
  void marker_event(lan::MarkerEvent event);
  void marker_seed(std::vector<lan::MarkerEvent> events);
  void mode_event(lan::ModeEvent event);
  void share_joiner_sighting(lan::JoinerSeen sighting);

  // Blocks while it asks up to 3 online trusted peers in turn: the clip's bytes, or nothing.
  std::optional<lan::Bytes> fetch_clip_from_any_peer(std::string_view name) const;

  // Files for one trusted peer, sealed under `key` (the vault key), on the caller's thread:
  // bytes in one offer and one pass over its addresses; a file from a path as a resumable
  // session, up to three passes (pauses of 1 and 2 s) while the failures are worth retrying.
  Result<void> send_file(std::string_view peer_id, const crypto::Key& key, std::string name,
                         std::string mime, std::string from_name,
                         std::span<const std::uint8_t> bytes) const;
  Result<void> send_file_from_path_with_progress(
      std::string_view peer_id, const crypto::Key& key, std::string name, std::string mime,
      std::string from_name, const std::filesystem::path& path,
      const std::function<void(std::uint64_t done, std::uint64_t total)>& progress) const;
  // The offers peers sent that wait for the application, oldest first; the queue is left
  // empty and the caller owns them. Those it could not save go back with `put_back`.
  std::vector<filesend::LanFileOffer> take_incoming_files() const;
  void put_back_incoming_files(std::vector<filesend::LanFileOffer> offers) const;

  // At once, on the caller's thread.
  void set_trusted(std::string_view device_id, bool trusted);
  std::vector<PeerView> view() const;
  // Discovery, the peer book's seeds and goodbyes. A trusted device that comes online is
  // flushed what it is owed. False when the table refused an untrusted newcomer.
  bool add_peer(std::string_view device_id, std::string name, std::vector<lan::IpAddr> addrs,
                std::uint16_t port);
  void add_seeded_peer(std::string_view device_id, std::string_view name,
                       std::vector<lan::SocketAddr> seeds);
  void remove_peer(std::string_view device_id);

  // Stops and joins every mesh thread; later calls (from any copy) do nothing.
  void shutdown();

  std::uint16_t port() const;
  const std::string& device_id() const;
  MeshState& state() const;
  // Inbound connection handlers running now.
  std::size_t inbound_in_flight() const;

 private:
  struct Core;
  explicit MeshHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace tolvarine_core::mesh
