// The LAN mesh as the application runs it: the core mesh together with an mDNS advert of this
// device's listener and a browser that turns other devices' adverts into mesh peers. Discovery
// only proposes peers; trust and dialing are the core mesh's. Without an mDNS responder the mesh
// still runs, with discovery off: manual addresses and the peer book's seeds still reach peers.
// Any thread; `start` blocks only while it binds and registers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/sync_service.hpp"
#include "base/thread.hpp"
#include "lan/ip_addr.hpp"
#include "mesh/engine.hpp"
#include "peers/desktop_hooks.hpp"
#include "platform/mdns.hpp"

namespace tolvarine_desktop::peers {

namespace mdns = platform::mdns;
using tolvarine_core::Result;

inline constexpr const char* kServiceType = "_tolvarine._tcp";

// What the last resolution of one device's advert said.
struct DiscoveredPeer {
  std::string name;
  std::vector<tolvarine_core::lan::IpAddr> ips;
  std::uint16_t port = 0;
  bool operator==(const DiscoveredPeer&) const = default;
};

// The IPv4 addresses of one resolved advert, ascending, without duplicates. IPv6 ones (and with
// them every scope) are left out.
std::vector<tolvarine_core::lan::IpAddr> usable_discovery_addrs(
    const std::vector<mdns::ScopedAddr>& addrs);

// This device's advert: instance and TXT "id" its device id, then "name" and "v" = "1".
mdns::Service own_advert(const std::string& device_id, const std::string& name, std::uint16_t port);

// What the browse thread does with each event; its own type so that tests can feed it. Each
// advert is kept by its own name, so that its goodbye takes back what it said, whichever id it
// claimed; the newest advert still standing for an id is what the device is known by.
class Discovery {
 public:
  Discovery(std::string own_id, tolvarine_core::mesh::MeshHandle core,
            std::shared_ptr<core_mesh::MeshHooks> hooks, std::shared_ptr<LiveBook> peer_book);

  void handle(const mdns::BrowseEvent& event);
  std::optional<DiscoveredPeer> discovered(const std::string& device_id) const;

 private:
  struct Claim {
    std::string id;
    DiscoveredPeer peer;
    std::uint64_t order = 0;  // of resolution: the newest standing advert speaks for its id
  };
  void resolved(const mdns::Resolved& advert);
  void removed(const mdns::Removed& goodbye);
  // One advert claiming `id` is gone: the newest left speaks for it, or the device goes.
  void withdraw(const std::string& id);

  const std::string own_id_;
  tolvarine_core::mesh::MeshHandle core_;
  std::shared_ptr<core_mesh::MeshHooks> hooks_;
  std::shared_ptr<LiveBook> peer_book_;
  mutable std::mutex mu_;
  std::map<std::string, DiscoveredPeer, std::less<>> peers_;  // by device id
  std::map<std::string, Claim, std::less<>> adverts_;         // by the advert's full name
  std::uint64_t claims_ = 0;
};

// How a start reaches the world; the defaults are the application's.
struct LanMeshOptions {
  // Empty: the system's avahi-daemon.
  std::function<Result<std::shared_ptr<mdns::Responder>>()> responder;
  tolvarine_core::lan::IpAddr bind_ip = tolvarine_core::lan::IpAddr::v4({0, 0, 0, 0});
  tolvarine_core::mesh::MeshTimeouts timeouts{};
  std::chrono::milliseconds sweep_period{30'000};
};

class LanMesh final : public sync_loop::DesktopMesh {
 public:
  // Starts the core mesh, hands it the seeds of the peer book and the manual addresses, then
  // advertises and browses. No responder: discovery is off, logged once. A responder that
  // answers but refuses the advert or the browse fails the start, with the core mesh stopped
  // first, so that nothing answers peers for an engine that believes it has no mesh.
  static Result<std::shared_ptr<LanMesh>> start(app::AppState& state,
                                                const app::MeshStartInputs& inputs,
                                                const LanMeshOptions& options = {});
  ~LanMesh() override;

  // The clip traffic.
  void broadcast(std::string name, sync_loop::SharedBytes sealed) override;
  void sync_now() override;
  void marker_event(sync_loop::MarkerEvent event) override;
  void marker_seed(std::vector<sync_loop::MarkerEvent> events) override;
  std::optional<sync_loop::Bytes> fetch_clip_from_any_peer(const std::string& name) override;

  // The peers.
  void shutdown() override;
  void mode_event(app::ModeEvent event) override;
  std::size_t online_peers() const override;
  std::vector<tolvarine_core::mesh::PeerView> view() const override;
  void set_trusted(std::string_view device_id, bool trusted) override;
  void add_manual_peer(const tolvarine_core::lan::SocketAddr& address) override;
  bool discovery_on() const override { return responder_ != nullptr; }
  std::uint16_t port() const override { return core_.port(); }
  void add_bridged_peer(std::string_view device_id, const tolvarine_core::lan::IpAddr& ip,
                        std::uint16_t port) override;
  void drop_bridge(std::string_view device_id) override;
  void share_joiner_sighting(tolvarine_core::lan::JoinerSeen sighting) override {
    core_.share_joiner_sighting(std::move(sighting));
  }

  const tolvarine_core::mesh::MeshHandle* core_handle() const override { return &core_; }
  tolvarine_core::mesh::MeshHandle& core() { return core_; }
  const Discovery& discovery() const { return *discovery_; }

 private:
  LanMesh(tolvarine_core::mesh::MeshHandle core, std::shared_ptr<Discovery> discovery)
      : core_(std::move(core)), discovery_(std::move(discovery)) {}

  tolvarine_core::mesh::MeshHandle core_;
  std::shared_ptr<Discovery> discovery_;
  std::shared_ptr<mdns::Responder> responder_;  // none: discovery is off
  tolvarine_core::base::ThreadHandle browse_;
  std::once_flag shut_;
};

// The application's starter: `LanMesh::start` with the system's responder.
app::MeshStarter lan_mesh_starter(LanMeshOptions options = {});

// Whether a parked pairing connection is still open (peeks without consuming, never blocks).
bool pair_socket_alive(const tolvarine_core::lan::TcpStream& stream);

}  // namespace tolvarine_desktop::peers
