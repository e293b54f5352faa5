// Each question here makes a responder of its own and shuts it down before it answers, so
// calls may overlap and nothing is left between them. The setup-waiting slot's lock is held
// only to copy or change the advert, never during a watch.
#include "peers/discovery_commands.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "base/strict_json.hpp"
#include "mesh/pull.hpp"
#include "peers/local_addrs.hpp"
#include "peers/pairing_slots.hpp"
#include "peers/setup_discovery.hpp"
#include "sync_control/status.hpp"

namespace tolvarine_desktop::peers {
namespace {

using tolvarine_core::base::Receiver;
namespace lan = tolvarine_core::lan;

// A browse of the mesh adverts, ended with its responder however the watch ends.
class MeshWatch {
 public:
  explicit MeshWatch(const ResponderFactory& responders) {
    auto made = responders();
    if (!made) return;
    responder_ = std::move(*made);
    if (auto events = responder_->browse(kMeshServiceType)) events_.emplace(std::move(*events));
  }
  ~MeshWatch() {
    if (responder_) responder_->shutdown();
  }
  MeshWatch(const MeshWatch&) = delete;
  MeshWatch& operator=(const MeshWatch&) = delete;

  // The next resolved advert before `deadline`; none once it passed or the browse ended.
  std::optional<mdns::Resolved> next(std::chrono::steady_clock::time_point deadline) {
    if (!events_) return std::nullopt;
    while (true) {
      auto got = events_->recv_until(deadline);
      if (!got) return std::nullopt;
      if (auto* resolved = std::get_if<mdns::Resolved>(&*got)) return std::move(*resolved);
    }
  }

 private:
  std::shared_ptr<mdns::Responder> responder_;
  std::optional<Receiver<mdns::BrowseEvent>> events_;
};

bool configured(app::AppState& state) {
  const sync_control::Status s = sync_control::status_of(state);
  return s.vault_exists || s.key_stored || s.needs_migration || s.running;
}

std::optional<vault_setup::JoinBundleInfo> probe_lan_vault(app::PairingSlotsHolder& pairing) {
  return probe_lan_vault_blocking(slots_of(pairing).responders, kVaultProbeWatch);
}

bool lan_setup_present(settings::SettingsStore& settings, app::PairingSlotsHolder& pairing) {
  const std::string own_id = settings.snapshot()->device_id;
  return lan_setup_present_blocking(slots_of(pairing).responders, own_id, kLanSetupWatch);
}

constexpr command::CommandEntry kCommands[] = {
    {"lan_own_address", command::kAsync, command::bind<&lan_own_address>},
    {"lan_setup_present", command::kAsync, command::bind<&lan_setup_present>},
    {"probe_lan_vault", command::kAsync, command::bind<&probe_lan_vault>},
    {"setup_waiting_present", command::kAsync, command::bind<&setup_waiting_present>},
    {"setup_waiting_start", command::kSync, command::bind<&setup_waiting_start>},
    {"setup_waiting_stop", command::kSync, command::bind<&setup_waiting_stop>},
};

}  // namespace

tolvarine_core::base::Json OwnLanAddress::to_json() const {
  tolvarine_core::base::Json j = tolvarine_core::base::Json::object();
  j["hosts"] = hosts;
  j["port"] = port;
  return j;
}

OwnLanAddress lan_own_address(app::SyncService& sync) {
  OwnLanAddress out;
  // The mesh listens on every interface; those another computer cannot reach, or could only
  // with a zone the user would have to add, are left out.
  for (const LocalAddr& addr : local_addrs()) {
    if (addr.kind == AddrKind::Loopback || addr.kind == AddrKind::LinkLocal ||
        addr.kind == AddrKind::Virtual) {
      continue;
    }
    out.hosts.push_back(addr.ip.to_string());
  }
  out.port = sync.with_mesh([](const std::shared_ptr<app::DesktopMesh>& mesh) {
    return mesh ? mesh->port() : std::uint16_t{0};
  });
  return out;
}

command::CmdResult<void> setup_waiting_start(app::AppState& state) {
  PairingSlots& slots = slots_of(state);
  if (configured(state)) {
    std::unique_ptr<SetupWaitingAdvert> dropped;  // withdrawn after the lock is let go
    std::lock_guard lock(slots.setup_waiting_mu);
    dropped = std::move(slots.setup_waiting);
    return {};
  }
  std::lock_guard lock(slots.setup_waiting_mu);
  if (slots.setup_waiting) return {};
  auto started = SetupWaitingAdvert::start(slots.responders, state.keys.random());
  if (!started) {
    return tolvarine_core::base::Unexpected(
        command::cmd_error("setup_waiting_start", started.error()));
  }
  slots.setup_waiting = std::move(*started);
  return {};
}

void setup_waiting_stop(app::PairingSlotsHolder& pairing) {
  PairingSlots& slots = slots_of(pairing);
  std::lock_guard lock(slots.setup_waiting_mu);
  slots.setup_waiting.reset();
}

bool setup_waiting_present(app::PairingSlotsHolder& pairing) {
  PairingSlots& slots = slots_of(pairing);
  std::string own;
  {
    std::lock_guard lock(slots.setup_waiting_mu);
    if (!slots.setup_waiting) return false;
    own = slots.setup_waiting->instance();
  }
  return setup_waiting_present_blocking(slots.responders, own, kSetupWaitingWatch);
}

std::optional<vault_setup::JoinBundleInfo> probe_lan_vault_blocking(
    const ResponderFactory& responders, std::chrono::milliseconds watch,
    const tolvarine_core::mesh::MeshTimeouts& timeouts) {
  MeshWatch adverts(responders);
  const auto deadline = std::chrono::steady_clock::now() + watch;
  // Adverts queued before the deadline are still asked, each within its own pre-auth time;
  // past this point none is, so a crowd of slow adverts cannot hold the worker either.
  const auto last_probe = deadline + timeouts.pre_auth;
  while (auto service = adverts.next(deadline)) {
    if (std::chrono::steady_clock::now() >= last_probe) break;
    if (service->port == 0 || service->addrs.empty()) continue;
    const auto& addrs = service->addrs;
    auto first = std::find_if(addrs.begin(), addrs.end(),
                              [](const mdns::ScopedAddr& a) { return a.ip.is_v4(); });
    if (first == addrs.end()) first = addrs.begin();
    const lan::SocketAddr to(first->ip, service->port, first->scope);
    auto answer = tolvarine_core::mesh::fetch_vault_meta(timeouts, to);
    if (!answer) continue;  // refused, or nobody there: another device may answer
    const auto name = txt_property(*service, "name");
    return vault_setup::join_bundle_info(
        answer->bundle.vault_id, name ? std::optional<std::string_view>(*name) : std::nullopt);
  }
  return std::nullopt;
}

bool lan_setup_present_blocking(const ResponderFactory& responders, std::string_view own_device_id,
                                std::chrono::milliseconds watch) {
  MeshWatch adverts(responders);
  const auto deadline = std::chrono::steady_clock::now() + watch;
  while (auto service = adverts.next(deadline)) {
    const auto id = txt_property(*service, "id");
    if (id && !id->empty() && *id != own_device_id) return true;
  }
  return false;
}

command::CommandList discovery_commands() {
  return kCommands;
}

}  // namespace tolvarine_desktop::peers
