// Everything the mesh needs of the application and everything it tells it, in one interface:
// what arrived from peers, this device's own data, and the mesh's side effects (log lines, usage,
// peer-book facts). The mesh holds one shared instance for its life. Every operation may be called
// from any mesh thread at any time, concurrently; none may block on the network, and none is
// called with a lock of the mesh held. Nothing here reports failure: an implementation drops what
// it cannot take.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto.hpp"
#include "foundation/version_vector.hpp"
#include "lan/ip_addr.hpp"
#include "lan/records.hpp"
#include "lan/socket.hpp"
#include "lan/stream.hpp"

namespace tolvarine_core::mesh {

using SharedBytes = std::shared_ptr<const lan::Bytes>;

// One clip this device lacks: its author, its sequence number and its file name.
struct MissingClip {
  std::string device_id;
  std::uint64_t seq = 0;
  std::string name;
  bool operator==(const MissingClip&) const = default;
};

// What a receive of a file offered over the mesh reports, as it goes.
struct IncomingFileProgress {
  enum class Kind : std::uint8_t { Start, Progress, Error };
  Kind kind = Kind::Start;
  std::string transfer_id;
  std::string file_name;       // start
  std::string mime;            // start
  std::string sender_name;     // start
  std::uint64_t size = 0;      // start: the whole file
  std::uint64_t received = 0;  // progress
  std::uint64_t total = 0;     // progress
  std::string message;         // error
  bool operator==(const IncomingFileProgress&) const = default;
};

class MeshHooks {
 public:
  virtual ~MeshHooks() = default;

  // Reports from the mesh.
  // A clip from a peer, already in the mesh's recent cache: the cache's own read-only buffer,
  // so that a 64 MiB clip is not copied on its way in.
  virtual void on_clip(std::string name, SharedBytes bytes) = 0;
  // Never called with an empty list.
  virtual void on_markers(std::vector<lan::MarkerEvent> markers) = 0;
  // Only for an event newer than `applied_mode_ts`; applied elsewhere, never on this thread.
  virtual void on_mode(std::string peer_id, std::string peer_name, lan::ModeEvent event) = 0;
  // A sighting that passed its checks and the rate limit.
  virtual void on_joiner_seen(lan::JoinerSeen sighting) = 0;
  // Takes the open connection (read timeout 120 s, write 5 s already set) and answers on it later.
  virtual void on_pair_request(lan::TcpStream stream, lan::PairRequest request,
                               lan::IpAddr peer_ip) = 0;
  virtual bool pair_requests_open() = 0;

  // This device's own data.
  // The stored clip file of that name, never a local-only one; none when unknown or deleted.
  virtual std::optional<lan::Bytes> own_clip_bytes(std::string_view name) = 0;
  // This device's stored clips in those ranges, local-only clips left out.
  virtual std::vector<std::string> own_names_for(
      const std::vector<version_vector::MissingRange>& ranges) = 0;
  // None when there is no clip store.
  virtual std::optional<version_vector::VersionVector> own_version_vector() = 0;
  // The names the engine knows for clips in those ranges that this device lacks.
  virtual std::vector<MissingClip> resolve_missing_clip_names(
      const std::vector<version_vector::MissingRange>& ranges) = 0;
  // The raw payload of a usage frame from the trusted peer `peer_id`, as it authenticated.
  virtual void apply_usage_rows(std::string_view peer_id, lan::Bytes payload) = 0;
  // This device's usage rows of the last 45 days as JSON; none to skip.
  virtual std::optional<std::string> own_usage_rows() = 0;
  // The `ts` of the latest sync-method change the application applied.
  virtual std::uint64_t applied_mode_ts() = 0;
  // For file offers: the vault key (none when none can be had), the folder offers are spooled
  // to (none: held in memory), and a receive's progress. A mesh without file offers never asks.
  virtual std::optional<crypto::Key> vault_key_bytes() { return std::nullopt; }
  virtual std::optional<std::filesystem::path> spool_dir() { return std::nullopt; }
  virtual void on_file_progress(IncomingFileProgress /*event*/) {}

  // Side effects.
  virtual void log(std::string_view line) = 0;
  virtual void record_usage(std::string_view category, std::string_view transport,
                            std::string_view direction, std::uint64_t bytes) = 0;
  // A trusted peer proved its identity (an incoming handshake or a manual probe).
  virtual void on_peer_present(std::string_view device_id) = 0;
  // A trusted peer answered at this address after a successful dial.
  virtual void on_address_reached(std::string_view device_id, std::string_view name,
                                  const lan::SocketAddr& address) = 0;
  // The address answered as another device and no longer belongs to this one.
  virtual void on_address_moved(std::string_view device_id, const lan::SocketAddr& address) = 0;
};

}  // namespace tolvarine_core::mesh
