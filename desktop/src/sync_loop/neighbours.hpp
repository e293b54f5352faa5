// The faces of the subsystems the sync loop talks to (the device mesh, the usage figures):
// interfaces, so the loop runs without them and tests record what it asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/ip_addr.hpp"
#include "lan/records.hpp"
#include "lan/socket.hpp"
#include "mesh/mesh_state.hpp"
#include "sync_loop/control.hpp"

namespace tolvarine_core::mesh {
class MeshHandle;
}

namespace tolvarine_desktop::sync_loop {

// The running LAN mesh: the one face the desktop reaches it by. The sync thread uses the clip
// traffic; the engine's owner and the commands use the rest. Calls return at once except
// `fetch_clip_from_any_peer`. The peer operations do nothing by default, so a test fake of the
// loop's side implements only the traffic.
class DesktopMesh {
 public:
  virtual ~DesktopMesh() = default;

  // Pushes a clip to the online trusted peers in the background; the buffer is kept as it is,
  // not copied.
  virtual void broadcast(std::string name, SharedBytes sealed) = 0;
  virtual void sync_now() = 0;
  virtual void marker_event(MarkerEvent event) = 0;
  virtual void marker_seed(std::vector<MarkerEvent> events) = 0;
  // Blocks while it asks up to three online peers in turn; the sealed bytes, or nothing.
  virtual std::optional<Bytes> fetch_clip_from_any_peer(const std::string& name) = 0;

  virtual void shutdown() {}
  // Announces this device's switch of sync method.
  virtual void mode_event(tolvarine_core::lan::ModeEvent /*event*/) {}
  virtual std::size_t online_peers() const { return 0; }
  // The peer list, sorted by device id.
  virtual std::vector<tolvarine_core::mesh::PeerView> view() const { return {}; }
  virtual void set_trusted(std::string_view /*device_id*/, bool /*trusted*/) {}
  // Queues a probe of a typed address.
  virtual void add_manual_peer(const tolvarine_core::lan::SocketAddr& /*address*/) {}
  // Whether mDNS finds peers (false when no responder answered at the start).
  virtual bool discovery_on() const { return false; }
  virtual std::uint16_t port() const { return 0; }
  // A peer-to-peer radio bridge came up or went (from the radio driver's reports).
  virtual void add_bridged_peer(std::string_view /*device_id*/,
                                const tolvarine_core::lan::IpAddr& /*ip*/, std::uint16_t /*port*/) {
  }
  virtual void drop_bridge(std::string_view /*device_id*/) {}
  // Passes a joiner this device hears to the online trusted peers.
  virtual void share_joiner_sighting(tolvarine_core::lan::JoinerSeen /*sighting*/) {}
  // The core mesh, for the files sent straight to one device; null for a mesh without one.
  // Valid while this mesh is.
  virtual const tolvarine_core::mesh::MeshHandle* core_handle() const { return nullptr; }
};

// The usage figures: bytes moved per category, transport and direction.
class UsageRecorder {
 public:
  virtual ~UsageRecorder() = default;
  virtual void record(std::string_view category, std::string_view transport,
                      std::string_view direction, std::uint64_t bytes) = 0;
};

}  // namespace tolvarine_desktop::sync_loop
