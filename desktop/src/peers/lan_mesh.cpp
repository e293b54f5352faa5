/*
 * Runs the desktop's side of the mesh between devices on the local network. LanMesh::start builds
 * the hooks, starts the core, gives it the remembered and typed addresses, and then publishes an
 * mDNS advert and browses for others. Browse events reach Discovery on a thread of their own; it
 * keeps track of which adverts stand and tells the core where each device is. The remaining
 * LanMesh methods mostly pass the application's calls on to the core, and shutdown() takes effect
 * once, however often it is called.
 */
#include "peers/lan_mesh.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "command/app_handle.hpp"
#include "lan/handshake.hpp"
#include "lan/wire_checks.hpp"
#include "lan_files/progress.hpp"
#include "settings/dirs.hpp"
#include "transfers/spool.hpp"

namespace tolvarine_desktop::peers {
namespace {

namespace lan = tolvarine_core::lan;
namespace log = tolvarine_core::base::log;
using tolvarine_core::Error;
using tolvarine_core::fail;

// The first property with the key wins. A missing key and an empty value look the same to the
// caller, and resolved() turns down both for "id".
std::string txt_value(const std::vector<mdns::TxtProperty>& txt, std::string_view key) {
  for (const auto& p : txt) {
    if (p.key == key) return p.value;
  }
  return {};
}

std::vector<std::string> trusted_ids(const std::vector<settings::TrustedDevice>& devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.id);
  return ids;
}

// Without an application directory there is no book, and seeding is skipped without an error.
std::optional<std::filesystem::path> peer_book_file(const app::AppState& state) {
  auto dir = settings::app_dir(state.paths());
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

// The peer book's addresses of the trusted devices, cleaned of what has expired, so that the mesh
// dials known peers at once instead of waiting for discovery.
void seed_from_peer_book(const app::AppState& state, const app::MeshStartInputs& inputs,
                         tolvarine_core::mesh::MeshHandle& core) {
  const auto file = peer_book_file(state);
  if (!file) return;
  const std::uint64_t now = now_secs(state.clock());
  PeerBook book = load(*file, now);
  std::set<std::string, std::less<>> trusted;
  for (const auto& d : inputs.trusted) trusted.insert(d.id);
  // Both calls are made as separate statements so that both run. Joined by || in one expression, a
  // successful prune would skip the eviction and leave expired addresses among the seeds.
  const bool pruned = book.retain_trusted(trusted);
  const bool expired = book.evict_expired(now);
  if (pruned || expired) {
    // A failed save is only logged. The seeds below come from the book in memory, which is already
    // pruned, so this run does not dial what was dropped.
    if (auto saved = save_to(*file, book); !saved) {
      log::log("warn: could not prune remembered peers: " + saved.error().user_message());
    }
  }
  for (auto& seed : book.seeds()) {
    core.add_seeded_peer(seed.device_id, seed.name, std::move(seed.addrs));
  }
}

}  // namespace

std::vector<lan::IpAddr> usable_discovery_addrs(const std::vector<mdns::ScopedAddr>& addrs) {
  std::vector<lan::IpAddr> out;
  for (const auto& a : addrs) {
    if (a.ip.is_v4()) out.push_back(a.ip);
  }
  const auto less = [](const lan::IpAddr& x, const lan::IpAddr& y) {
    return x.bytes() < y.bytes();
  };
  // The sort has to come first, because std::unique removes only neighbouring duplicates.
  std::sort(out.begin(), out.end(), less);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The device id is both the instance name and the "id" property. Discovery::resolved on the other
// side reads "id" and "name" from the properties, so these keys must match there.
mdns::Service own_advert(const std::string& device_id, const std::string& name,
                         std::uint16_t port) {
  return mdns::Service{
      kServiceType, device_id, port, {{"id", device_id}, {"name", name}, {"v", "1"}}};
}

// ---- Discovery ----

Discovery::Discovery(std::string own_id, tolvarine_core::mesh::MeshHandle core,
                     std::shared_ptr<core_mesh::MeshHooks> hooks,
                     std::shared_ptr<LiveBook> peer_book)
    : own_id_(std::move(own_id)),
      core_(std::move(core)),
      hooks_(std::move(hooks)),
      peer_book_(std::move(peer_book)) {}

// Events of any other kind are ignored.
void Discovery::handle(const mdns::BrowseEvent& event) {
  if (const auto* r = std::get_if<mdns::Resolved>(&event)) {
    resolved(*r);
  } else if (const auto* g = std::get_if<mdns::Removed>(&event)) {
    removed(*g);
  }
}

// Returns a copy made under the lock, because LanMesh asks from its callers' threads while the
// browse thread may be changing the map.
std::optional<DiscoveredPeer> Discovery::discovered(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  const auto it = peers_.find(device_id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

// Takes in one advert: it checks the id, settles a change of id, offers the peer to the core, and
// records the claim only if the core took it.
void Discovery::resolved(const mdns::Resolved& advert) {
  const std::string id = txt_value(advert.txt, "id");
  // Anyone on the network can advertise: an id we could not use on the wire is not believed.
  if (id.empty() || id == own_id_ || !lan::check_wire_device_id(id)) return;
  DiscoveredPeer peer{lan::bound_wire_peer_name(txt_value(advert.txt, "name")),
                      usable_discovery_addrs(advert.addrs), advert.port};
  // An instance that now claims another id has withdrawn what it said under the old one.
  std::optional<std::string> renamed;
  {
    std::lock_guard lock(mu_);
    const auto it = adverts_.find(advert.full_name);
    // The old claim is erased before withdraw() runs, or withdraw() would find it still standing
    // and keep the old id alive.
    if (it != adverts_.end() && it->second.id != id) {
      renamed = it->second.id;
      adverts_.erase(it);
    }
  }
  // Called after the lock is released, since withdraw() locks mu_ itself.
  if (renamed) withdraw(*renamed);
  // Read before add_peer, because afterwards the state could already reflect this very advert and
  // a returning peer would not count as news.
  const auto before = core_.state().peer(id);
  const bool was_online = before && before->online;
  // The core refuses a newcomer only when made-up ids have filled its table.
  if (!core_.add_peer(id, peer.name, peer.ips, peer.port)) return;
  // A refused peer has left no entry in adverts_ or peers_, so its later goodbye is ignored by
  // removed().
  bool news = !was_online;
  {
    std::lock_guard lock(mu_);
    // Each accepted resolution takes a new, higher order, repeats included. If instances A and B
    // claim one id as 1 and 2 and A is announced again, A holds 3 and counts as the latest.
    adverts_.insert_or_assign(advert.full_name, Claim{id, peer, ++claims_});
    const auto known = peers_.find(id);
    if (known == peers_.end() || known->second != peer) {
      news = true;
      peers_.insert_or_assign(id, peer);
    }
  }
  // A resolution that repeats what was known (another interface, a re-announce) is no news.
  if (news) {
    hooks_->log("lan: discovered peer " + id + " (" + peer.name + ") on port " +
                std::to_string(peer.port));
  }
  // Runs for repeats as well, not only for news. There may be no book at all.
  if (peer_book_) peer_book_->note_present(id);
}

void Discovery::removed(const mdns::Removed& goodbye) {
  // Matched by the advert's own name, not by the id it claimed: a forger's goodbye withdraws
  // the forger's addresses, whatever device it named.
  std::string id;
  {
    std::lock_guard lock(mu_);
    const auto it = adverts_.find(goodbye.full_name);
    // Goodbyes of adverts never taken change nothing and are not worth a line.
    if (it == adverts_.end()) return;
    // Copied out before the erase, which destroys the entry that the iterator points to.
    id = it->second.id;
    adverts_.erase(it);
  }
  withdraw(id);
}

// Settles where a device is after one of its adverts has gone. The caller must have erased that
// advert and must not hold mu_. If claims 4 and 7 named the device and 7 is gone, the addresses of
// 4 go to the core; with no claim left the peer is removed.
void Discovery::withdraw(const std::string& id) {
  std::optional<DiscoveredPeer> standing;
  {
    std::lock_guard lock(mu_);
    const Claim* latest = nullptr;
    for (const auto& entry : adverts_) {
      const Claim& claim = entry.second;
      if (claim.id == id && (latest == nullptr || claim.order > latest->order)) latest = &claim;
    }
    if (latest != nullptr) {
      standing = latest->peer;
      // peers_ follows the same choice, so that discovered() and the core agree on the addresses.
      peers_.insert_or_assign(id, *standing);
    } else {
      peers_.erase(id);
    }
  }
  // Another advert for the device still stands: it alone says where the device is now.
  if (standing) {
    core_.add_peer(id, standing->name, standing->ips, standing->port);
    return;
  }
  core_.remove_peer(id);
  hooks_->log("lan: peer " + id + " went offline");
}

// ---- The running mesh ----

Result<std::shared_ptr<LanMesh>> LanMesh::start(app::AppState& state,
                                                const app::MeshStartInputs& inputs,
                                                const LanMeshOptions& options) {
  // All three are dereferenced further down. Nothing has been started yet, so there is nothing to
  // undo.
  if (inputs.auth_key == nullptr || !inputs.engine || !inputs.control) {
    return fail(Error::message("the LAN mesh was started without its engine"));
  }
  // The hooks keep references into `state` (mode_ts, clock), so the state must outlive the mesh.
  // The vault key is a clone of their own, and spool_dir works on a copy of the paths.
  DesktopHooksParts parts{
      .control = *inputs.control,
      .wakeup = inputs.wakeup,
      .mode_apply = state.shell.mode_apply(),
      .mode_ts = [&state] { return state.config.copy().sync_mode_ts; },
      .engine = inputs.engine,
      .vault_key = inputs.engine->keys().current.clone(),
      .manual_addrs = inputs.manual_peers,
      .approving = state.lan.approving(),
      .pending_pairs = state.lan.pending_pairs(),
      .joiner_sightings = state.lan.joiner_sightings(),
      .local_only = state.history.shared_registry(),
      .usage = state.usage,
      .peer_book = state.peer_book,
      .file_progress = {},
      .spool_dir = [paths = state.paths()] { return transfers::spool::dir(paths); },
      .clock = &state.clock(),
  };
  // Only with a front end to tell; a failed emit is no concern of the receive.
  if (auto app = state.shell.app()) {
    parts.file_progress = [app](core_mesh::IncomingFileProgress event) {
      app->emit(lan_files::kProgressEvent, lan_files::lan_file_progress_event(event).to_json());
    };
  }
  auto hooks = std::make_shared<DesktopHooks>(std::move(parts));

  tolvarine_core::mesh::MeshConfig config;
  config.device_id = inputs.device_id;
  config.device_name = inputs.device_name;
  config.vault_id = inputs.vault_id;
  // The port asked for. The advert, the log line and the p2p registration below use core.port(),
  // the one the core reports.
  config.port = inputs.port;
  config.bind_ip = options.bind_ip;
  config.trusted = trusted_ids(inputs.trusted);
  config.timeouts = options.timeouts;
  config.sweep_period = options.sweep_period;
  TVR_TRY(auto core, tolvarine_core::mesh::MeshHandle::start(
                         std::move(config), lan::LanAuthKey{inputs.auth_key->clone()}, hooks,
                         {state.clock(), *state.world().random, inputs.engine->counters()}));

  seed_from_peer_book(state, inputs, core);
  // Typed addresses, like the remembered ones, go in before mDNS is tried, as they do not depend
  // on it.
  for (const auto& address : inputs.manual_peers) core.add_manual_peer(address);

  auto discovery = std::make_shared<Discovery>(inputs.device_id, core, hooks, state.peer_book);
  // From here on the mesh owns a handle on the core. A return that drops the pointer runs the
  // destructor, and with it shutdown().
  std::shared_ptr<LanMesh> mesh(new LanMesh(core, discovery));

  // The options may bring a factory of their own; otherwise the default responder is used.
  auto responder = options.responder ? options.responder() : mdns::Responder::create();
  if (!responder) {
    // The start goes on from here with responder_ null and browse_ without a thread, which is why
    // shutdown() checks both.
    log::log("lan: mDNS is not available (" + responder.error().user_message() +
             "); discovery is off: typed and remembered addresses still work");
  } else {
    // The mesh gets its responder_ only after every step has succeeded, so its destructor would
    // not stop this one. It has to be shut down by hand here.
    const auto refuse = [&](const Error& e) -> Result<std::shared_ptr<LanMesh>> {
      (*responder)->shutdown();
      mesh->core_.shutdown();
      return fail(e);
    };
    // Published only after the core has started, because the advert must carry the port the core
    // reports.
    auto advert =
        (*responder)->publish(own_advert(inputs.device_id, inputs.device_name, core.port()));
    if (!advert) return refuse(advert.error());
    auto events = (*responder)->browse(kServiceType);
    if (!events) return refuse(events.error());
    // The thread holds the discovery and the receiver but not the mesh. A captured mesh pointer
    // would keep it alive as long as the thread runs, and dropping the last outside pointer would
    // no longer shut it down.
    auto browse = tolvarine_core::base::spawn_guarded(
        "lan-browse",
        [discovery, rx = std::move(*events)](const tolvarine_core::base::StopSignal& stop) mutable {
          while (auto event = rx.recv(stop)) {
            try {
              // Caught for each event, so one that throws is logged and the loop goes on to the
              // next.
              discovery->handle(*event);
            } catch (const std::exception& e) {
              log::log(std::string("error: lan: a discovery event failed: ") + e.what());
            }
          }
        });
    if (!browse) return refuse(browse.error());
    mesh->responder_ = *responder;
    mesh->browse_ = std::move(*browse);
  }
  if (mesh->responder_) {
    log::log("lan: listening on port " + std::to_string(core.port()) + ", advertising as " +
             inputs.device_id);
  }
  // Done last, when no step can fail any more, and configured before it is made active, so that it
  // is not active without its id and port.
  state.lan.p2p().configure(inputs.device_id, core.port());
  state.lan.p2p().set_active(true);
  return mesh;
}

LanMesh::~LanMesh() {
  shutdown();
}

void LanMesh::shutdown() {
  // call_once makes the explicit call and the one from the destructor harmless together. A second
  // caller arriving meanwhile waits until the first has finished.
  std::call_once(shut_, [this] {
    // Peers first: once the core is down nothing more is added. The responder is told without
    // waiting for the daemon; its closed channel then ends the browse thread, which holds all
    // it uses and which the process's thread group joins.
    core_.shutdown();
    if (responder_) responder_->shutdown();
    if (browse_.joinable()) tolvarine_core::base::process_threads().adopt(std::move(browse_));
  });
}

void LanMesh::broadcast(std::string name, sync_loop::SharedBytes sealed) {
  core_.broadcast(std::move(name), std::move(sealed));
}

void LanMesh::sync_now() {
  core_.sync_now();
}

void LanMesh::marker_event(sync_loop::MarkerEvent event) {
  // A negative time is raised to 0 before the cast, as -1 would otherwise turn into
  // 18446744073709551615 and look later than any real time.
  core_.marker_event(
      lan::MarkerEvent{std::move(event.name), std::move(event.kind),
                       static_cast<std::uint64_t>(std::max<std::int64_t>(0, event.ts))});
}

void LanMesh::marker_seed(std::vector<sync_loop::MarkerEvent> events) {
  std::vector<lan::MarkerEvent> out;
  out.reserve(events.size());
  for (auto& e : events) {
    // The same clamp as in marker_event. The strings can be moved out because `events` was taken
    // by value.
    out.push_back(lan::MarkerEvent{std::move(e.name), std::move(e.kind),
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(0, e.ts))});
  }
  core_.marker_seed(std::move(out));
}

std::optional<sync_loop::Bytes> LanMesh::fetch_clip_from_any_peer(const std::string& name) {
  return core_.fetch_clip_from_any_peer(name);
}

void LanMesh::mode_event(app::ModeEvent event) {
  core_.mode_event(std::move(event));
}

// Only devices this one trusts: anyone can advertise, and a stranger is not a connection.
std::size_t LanMesh::online_peers() const {
  const auto rows = core_.view();
  return static_cast<std::size_t>(std::count_if(
      rows.begin(), rows.end(), [](const auto& row) { return row.online && row.trusted; }));
}

std::vector<tolvarine_core::mesh::PeerView> LanMesh::view() const {
  return core_.view();
}

void LanMesh::set_trusted(std::string_view device_id, bool trusted) {
  core_.set_trusted(device_id, trusted);
}

void LanMesh::add_manual_peer(const lan::SocketAddr& address) {
  core_.add_manual_peer(address);
}

void LanMesh::add_bridged_peer(std::string_view device_id, const lan::IpAddr& ip,
                               std::uint16_t port) {
  // A device never discovered gets an empty name. The bridge address goes to the core only and not
  // into Discovery, which is what lets drop_bridge() find the discovered addresses again.
  const auto known = discovery_->discovered(std::string(device_id));
  core_.add_peer(device_id, known ? known->name : std::string(), {ip}, port);
}

void LanMesh::drop_bridge(std::string_view device_id) {
  const auto known = discovery_->discovered(std::string(device_id));
  // Goes back to the addresses from discovery. A device that was never discovered, or whose advert
  // had no IPv4 address, has nothing to go back to and is removed.
  if (known && !known->ips.empty()) {
    core_.add_peer(device_id, known->name, known->ips, known->port);
  } else {
    core_.remove_peer(device_id);
  }
}

app::MeshStarter lan_mesh_starter(LanMeshOptions options) {
  // The starter keeps its own copy of the options and passes it by const reference, so it can
  // start a mesh more than once.
  return [options = std::move(options)](
             app::AppState& state,
             const app::MeshStartInputs& in) -> Result<std::shared_ptr<app::DesktopMesh>> {
    TVR_TRY(auto mesh, LanMesh::start(state, in, options));
    return std::shared_ptr<app::DesktopMesh>(std::move(mesh));
  };
}

bool pair_socket_alive(const lan::TcpStream& stream) {
  return stream.peer_alive();
}

}  // namespace tolvarine_desktop::peers
